/*
 * Reads Ollama's manifests, finds the weights and the optional projector each one names by digest,
 * and hands a record for them to the library under the path of the existing blob. A single walk,
 * listAll(), feeds list(), entries() and importModels(), so they agree on names, order and
 * refusals. A digest is text from a file that ends up in a path, so it becomes a file name only
 * after its characters have been checked.
 */
#include <StorageKit/OllamaImporter.hpp>

#include <jsontext/Parse.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/HashCombine.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <StorageKit/RegistrationContext.hpp>
#include <sys/FileUtil.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view refusedDigest =
    "the manifest names a file by a digest that is not an algorithm and hexadecimal digits, so it could point "
    "outside Ollama\u2019s blobs folder; it was not read";
constexpr std::string_view missingBlob = "the model file Ollama lists is missing";

// Keeps the name beside either outcome, so entries and refusals can be sorted together.
struct Listed {
  std::string name;
  std::variant<OllamaImporter::Entry, OllamaImporter::Refusal> item;
};

std::vector<std::string> pathComponents(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) out.push_back(part.string());
  return out;
}

// The first layer of the type wins. The pointer leads into `m`, so the manifest must outlive it.
const OllamaImporter::Manifest::Layer* firstLayer(const OllamaImporter::Manifest& m, std::string_view mediaType) {
  for (const auto& layer : m.layers)
    if (layer.mediaType == mediaType) return &layer;
  return nullptr;
}

std::vector<Listed> listAll(const fs::path& root) {
  const fs::path manifests = fs::path(standardizedPath((root / "manifests").string()));
  const fs::path blobs = fs::path(standardizedPath((root / "blobs").string()));
  // Counts the components of the manifests folder, so the same number can be cut from each file's
  // path. "/o/manifests" has three ("/", "o", "manifests"), and "/o/manifests/r/n/m/t" leaves "r",
  // "n", "m", "t".
  const std::size_t depth = pathComponents(manifests).size();

  std::vector<Listed> out;
  walkDirectory(manifests, true, [&](const WalkItem& item) {
    if (!item.isRegularFile()) return true;
    OllamaImporter::Manifest manifest;
    try {
      auto text = sys::readFileIfExists(item.path);
      if (!text) return true;
      manifest = OllamaImporter::Manifest::decode(*text);
    } catch (const std::exception&) {
      return true;  // unreadable or not a manifest: not a model
    }
    const auto* model = firstLayer(manifest, OllamaImporter::modelMediaType);
    // A manifest without a weights layer is passed over silently; it is neither an entry nor a
    // refusal.
    if (model == nullptr) return true;
    const auto* projector = firstLayer(manifest, OllamaImporter::projectorMediaType);

    const fs::path file(standardizedPath(item.path.string()));
    const auto parts = pathComponents(file);
    const std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(std::min(depth, parts.size())),
                                         parts.end());
    const std::string name = OllamaImporter::displayName(below);

    const auto modelFile = OllamaImporter::blobFileName(model->digest);
    const auto projectorFile = projector ? OllamaImporter::blobFileName(projector->digest) : std::nullopt;
    // A bad projector digest refuses the whole model, instead of listing it without its projector.
    if (!modelFile || (projector && !projectorFile)) {
      out.push_back({name, OllamaImporter::Refusal{name, file, std::string(refusedDigest)}});
      return true;
    }
    OllamaImporter::Entry entry{name, blobs / *modelFile, std::nullopt};
    if (projectorFile) entry.projectorBlob = blobs / *projectorFile;
    out.push_back({name, std::move(entry)});
    return true;
  });
  // The order matters beyond display: importModels() keeps the first of several names for the same
  // blob. Being stable, the sort leaves equal names in the order of the walk.
  std::stable_sort(out.begin(), out.end(),
                   [](const Listed& a, const Listed& b) { return precedesByText(a.name, b.name); });
  return out;
}

// Follows links, so a link whose target is gone counts as missing, and so does a path that cannot
// be examined.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Strict on purpose of one rule: a single malformed layer throws, and listAll() then treats the
// whole file as no model. Other keys are ignored, and a missing or null "size" is accepted.
OllamaImporter::Manifest OllamaImporter::Manifest::decode(const std::string& text) {
  const auto json = jsontext::parse(text);
  if (!json.is_object()) throw std::invalid_argument("a manifest is a JSON object");
  const auto layers = json.find("layers");
  if (layers == json.end() || !layers->is_array()) throw std::invalid_argument("a manifest needs \"layers\"");
  Manifest manifest;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) throw std::invalid_argument("a layer is a JSON object");
    const auto mediaType = layer.find("mediaType");
    const auto digest = layer.find("digest");
    if (mediaType == layer.end() || !mediaType->is_string() || digest == layer.end() || !digest->is_string())
      throw std::invalid_argument("a layer needs \"mediaType\" and \"digest\"");
    Layer out{mediaType->get<std::string>(), digest->get<std::string>(), std::nullopt};
    if (auto size = layer.find("size"); size != layer.end() && !size->is_null()) {
      // Accepts 0 and 12 but not -1, 1.5 or "12".
      if (!size->is_number_unsigned()) throw std::invalid_argument("a layer's \"size\" is an unsigned integer");
      out.size = size->get<std::uint64_t>();
    }
    manifest.layers.push_back(std::move(out));
  }
  return manifest;
}

fs::path OllamaImporter::defaultRoot(const fs::path& home) { return home / ".ollama" / "models"; }

// Turns "sha256:ab12" into "sha256-ab12". Neither side of the colon may be empty. Since only
// letters and digits pass, no "/" or "." can get into the name, and a second colon fails the
// hexadecimal test, so the result is always a single component below the blobs folder.
std::optional<std::string> OllamaImporter::blobFileName(const std::string& digest) {
  const auto colon = digest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == digest.size()) return std::nullopt;
  const auto isAlgorithm = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (!std::all_of(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(colon), isAlgorithm))
    return std::nullopt;
  if (!std::all_of(digest.begin() + static_cast<std::ptrdiff_t>(colon) + 1, digest.end(), isHex)) return std::nullopt;
  std::string name = digest;
  name[colon] = '-';
  return name;
}

// The last part is the tag. The default registry folder followed by "library", "m", "7b" gives
// "m:7b", and with "me" in place of "library" it gives "me/m:7b". Another registry stays in the
// name, and so does a "library" after it: "host/library/m:7b". Fewer than two parts are returned
// without a tag.
std::string OllamaImporter::displayName(const std::vector<std::string>& parts) {
  const auto joined = [](auto begin, auto end) {
    std::string out;
    for (auto it = begin; it != end; ++it) out += (it == begin ? "" : "/") + *it;
    return out;
  };
  if (parts.size() < 2) return joined(parts.begin(), parts.end());
  auto begin = parts.begin();
  const auto end = parts.end() - 1;  // the tag
  if (begin != end && *begin == defaultRegistryFolder) ++begin;
  if (begin != end && *begin == "library") ++begin;
  return joined(begin, end) + ":" + parts.back();
}

OllamaImporter::Listing OllamaImporter::list(const fs::path& root) {
  Listing listing;
  for (auto& listed : listAll(root)) {
    if (auto* entry = std::get_if<Entry>(&listed.item))
      listing.entries.push_back(std::move(*entry));
    else
      listing.refusals.push_back(std::get<Refusal>(std::move(listed.item)));
  }
  return listing;
}

std::vector<OllamaImporter::Entry> OllamaImporter::entries(const fs::path& root) { return list(root).entries; }

// Refusals and missing weights are reported as skipped and the loop goes on, so one bad model does
// not hold up the others.
ImportReport OllamaImporter::importModels(const fs::path& root, ModelLibrary& library) {
  ImportReport report;
  std::set<std::string> seen;
  for (const auto& listed : listAll(root)) {
    if (const auto* refusal = std::get_if<Refusal>(&listed.item)) {
      report.skipped.push_back({refusal->manifest.string(), refusal->reason});
      continue;
    }
    const auto& entry = std::get<Entry>(listed.item);
    const std::string blob = standardizedPath(entry.modelBlob.string());
    // Noted before the existence check, so a missing blob shared by several tags is reported once.
    if (!seen.insert(blob).second) continue;  // another tag of the same weights
    if (!fileExists(blob)) {
      report.skipped.push_back({blob, std::string(missingBlob)});
      continue;
    }
    report.add(blob, [&] {
      const auto info = GGUFInspector::inspect(blob);
      RegistrationContext context;
      context.displayName = entry.name;
      auto record = LocalModel::fromGGUF(info, LibrarySource::importOllama, context, std::chrono::system_clock::now(),
                                         library.environment());
      // A missing projector does not stop the import; the model is then registered without one.
      if (entry.projectorBlob && fileExists(*entry.projectorBlob)) {
        record.mmprojPath = standardizedPath(entry.projectorBlob->string());
        // The size covers both files: 4,000 bytes of weights and a projector of 600 give 4,600.
        record.sizeBytes = info.weightsBytes + GGUFInspector::fileSize(*entry.projectorBlob);
        record.capabilities.vision = true;
      }
      return library.registerModel(std::move(record));
    });
  }
  return report;
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::OllamaImporter::Entry>::operator()(
    const StorageKit::OllamaImporter::Entry& e) const noexcept {
  // The presence flag goes in either way, and the projector's path only when there is one to read.
  std::size_t seed = StorageKit::detail::hashAll(e.name, e.modelBlob.string(), e.projectorBlob.has_value());
  if (e.projectorBlob) StorageKit::detail::hashInto(seed, e.projectorBlob->string());
  return seed;
}
