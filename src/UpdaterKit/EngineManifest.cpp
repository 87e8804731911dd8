/*
 * Turns the text of an engines manifest into plain values and answers lookups on the result.
 * Decoding runs from the outside in: the root, then each known engine, its releases in order, and
 * each release's archive. One decoder is passed down through all levels, so keys are matched the
 * same way at every depth. A failure at any level is thrown out of the whole decode, so a caller
 * gets either a complete manifest or none.
 */
#include "UpdaterKit/EngineManifest.hpp"

#include <EngineKit/EngineJSON.hpp>
#include <OrvaneCore/net/URLParts.hpp>

namespace UpdaterKit {

using EngineKit::optionalMember;
using EngineKit::requiredMember;
using OrvaneCore::DecodingError;
using OrvaneCore::JSON;
using OrvaneCore::JSONDecoder;

// The comparison is exact, so "Beta" accepts just {"Beta"} and an unknown channel such as
// "nightly" just {"nightly"}.
std::set<std::string> EngineManifest::Channel::acceptedChannels() const {
  if (rawValue == "beta") return {"stable", "beta"};
  return {rawValue};
}

// Null means the manifest has no entry for this engine. Otherwise the pointer leads into the
// engines map and is valid only while this manifest lives and keeps that entry.
const EngineManifest::Engine* EngineManifest::engine(OrvaneCore::EngineID id) const {
  const auto it = engines.find(std::string(OrvaneCore::rawValue(id)));
  return it == engines.end() ? nullptr : &it->second;
}

namespace {

EngineManifest::Archive decodeArchive(const JSONDecoder& d, const JSON& j) {
  if (!j.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  EngineManifest::Archive archive;
  archive.url = requiredMember<std::string>(d, j, "url");
  // The parsed parts are dropped: parsing serves only as a check, and the archive keeps the URL
  // text as it was written.
  if (!OrvaneCore::URLParts::parse(archive.url))
    throw EngineKit::KeyedDecodingError(DecodingError::dataCorrupted("Invalid URL string."), {"url"});
  archive.sizeBytes = requiredMember<std::uint64_t>(d, j, "sizeBytes");
  archive.sha256 = requiredMember<std::string>(d, j, "sha256");
  return archive;
}

EngineManifest::Release decodeRelease(const JSONDecoder& d, const JSON& j) {
  if (!j.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  EngineManifest::Release r;
  r.version = requiredMember<OrvaneCore::EngineVersion>(d, j, "version");
  r.releasedAt = optionalMember<std::string>(d, j, "releasedAt");
  r.minAppVersion = optionalMember<OrvaneCore::SemanticVersion>(d, j, "minAppVersion");
  r.minMacOS = optionalMember<OrvaneCore::SemanticVersion>(d, j, "minMacOS");
  r.channel.rawValue = requiredMember<std::string>(d, j, "channel");
  auto [archive, archiveKey] = EngineKit::lookupMember(d, j, "archive");
  // A missing archive and an explicit null are reported as different errors; both must be ruled
  // out before the pointer is dereferenced below.
  if (archive == nullptr) throw DecodingError::keyNotFound("archive");
  if (archive->is_null()) throw DecodingError::valueNotFound("archive");
  r.archive = EngineKit::atKey(archiveKey, [&] { return decodeArchive(d, *archive); });
  r.executable = optionalMember<std::string>(d, j, "executable");
  r.notes = optionalMember<std::string>(d, j, "notes");
  r.supportsArchitectures = optionalMember<std::vector<std::string>>(d, j, "supportsArchitectures");
  return r;
}

EngineManifest::Engine decodeEngine(const JSONDecoder& d, const JSON& j) {
  if (!j.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  EngineManifest::Engine e;
  e.displayName = requiredMember<std::string>(d, j, "displayName");
  e.engineAPI = requiredMember<std::int64_t>(d, j, "engineAPI");
  auto [releases, releasesKey] = EngineKit::lookupMember(d, j, "releases");
  if (releases == nullptr) throw DecodingError::keyNotFound("releases");
  // A null value also ends here, since null is not an array. An empty array passes and gives an
  // engine with no releases.
  if (!releases->is_array())
    throw EngineKit::KeyedDecodingError(DecodingError::typeMismatch("Expected an array."), {std::string(releasesKey)});
  for (std::size_t i = 0; i < releases->size(); ++i) {
    e.releases.push_back(EngineKit::atKey(releasesKey, [&] {
      // The index serves as a key inside the releases key, so the third release is decoded under
      // "2".
      return EngineKit::atKey(std::to_string(i), [&] { return decodeRelease(d, (*releases)[i]); });
    }));
  }
  return e;
}

}  // namespace

EngineManifest EngineManifest::decode(std::string_view json) {
  const JSONDecoder d = OrvaneCore::makeSnakeCaseJSONDecoder();
  const JSON root = JSONDecoder::parse(json);
  if (!root.is_object()) throw DecodingError::typeMismatch("Expected a JSON object.");
  EngineManifest manifest;
  manifest.schemaVersion = requiredMember<std::int64_t>(d, root, "schemaVersion");
  manifest.generatedAt = requiredMember<OrvaneCore::Date>(d, root, "generatedAt");
  auto [engines, enginesKey] = EngineKit::lookupMember(d, root, "engines");
  if (engines == nullptr) throw DecodingError::keyNotFound("engines");
  if (!engines->is_object())
    throw EngineKit::KeyedDecodingError(DecodingError::typeMismatch("Expected an object."), {std::string(enginesKey)});
  // The JSON key is stored unchanged as the map key, which is what the lookup by an engine's raw
  // value relies on.
  for (auto it = engines->begin(); it != engines->end(); ++it) {
    // Engines this application does not know are skipped without reading
    // their value, so a malformed one does not fail the document.
    if (it.key() != "llama.cpp" && it.key() != "mlx") continue;
    auto engine = EngineKit::atKey(
        enginesKey, [&] { return EngineKit::atKey(it.key(), [&] { return decodeEngine(d, it.value()); }); });
    manifest.engines[it.key()] = std::move(engine);
  }
  return manifest;
}

}  // namespace UpdaterKit
