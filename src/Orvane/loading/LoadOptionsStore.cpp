/*
 * Turns the remembered load options into JSON text and back, and carries that text to and from
 * disk. Reading hands `decode` to the shared store file reader, and a missing or unreadable file
 * gives an empty store. Saving writes the whole map at once, so the caller must change the store
 * it read rather than save a partial one.
 */
#include "Orvane/loading/LoadOptionsStore.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/JSONSlashes.hpp>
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

LoadOptionsStore LoadOptionsStore::read(const std::filesystem::path& file, const sys::StoreFileReporting& reporting) {
  try {
    return sys::readStoreFile(
               file, [](const std::string& text) { return decode(text); }, reporting)
        .value_or(LoadOptionsStore{});
  } catch (const std::system_error&) {
    return {};  // unreadable: left where it is
  }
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
  // Encoded before the disk is touched, so a failure here leaves both folder and file alone.
  const auto text = encoded();
  // A bare file name has no folder to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  sys::writeFileAtomically(file, text);
}

}  // namespace Orvane
