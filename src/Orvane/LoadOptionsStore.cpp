/*
 * Converts load options to and from a JSON object holding one "options" map. decode() throws on
 * text of another shape, read() turns such a failure into an empty store, and save() writes the
 * text from encoded().
 */
#include "Orvane/LoadOptionsStore.hpp"

#include <OrvaneCore/JSONCoding.hpp>
#include <OrvaneCore/JSONSlashes.hpp>
#include <sys/FileUtil.hpp>

namespace Orvane {

LoadOptionsStore LoadOptionsStore::decode(std::string_view text) {
  OrvaneCore::JSONDecoder decoder;
  const auto json = OrvaneCore::JSONDecoder::parse(text);
  if (!json.is_object())
    throw OrvaneCore::DecodingError::typeMismatch("Expected to decode LoadOptionsStore from an object.");
  LoadOptionsStore store;
  store.options = decoder.field<std::map<std::string, LoadOptions>>(json, "options");
  return store;
}

LoadOptionsStore LoadOptionsStore::read(const std::filesystem::path& file) {
  // A missing file skips decode() and reaches the same empty return as a caught exception.
  try {
    if (auto text = sys::readFileIfExists(file)) return decode(*text);
  } catch (const std::exception&) {}
  return {};
}

std::string LoadOptionsStore::encoded() const {
  OrvaneCore::JSONEncoder encoder;
  encoder.sortedKeys = true;
  encoder.prettyPrinted = true;
  OrvaneCore::JSON root = OrvaneCore::JSON::object();
  root["options"] = encoder.value(options);
  // The file has always written "/" as "\/".
  return OrvaneCore::escapingSlashes(encoder.text(root));
}

void LoadOptionsStore::save(const std::filesystem::path& file) const {
  // Encoding comes first, so a throw there leaves the folder and any existing file untouched.
  const auto text = encoded();
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  sys::writeFileAtomically(file, text);
}

}  // namespace Orvane
