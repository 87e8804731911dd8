/*
 * Turns a chat title into a proposed file name: "a/b: c" becomes "a-b- c".
 */
#include <Orvane/desktop/SafeFileName.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

std::string safeFileName(std::string_view title) {
  std::string name(title);
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  if (name.empty()) return "Chat";
  // Cuts by whole characters, so a multi-byte one is not split.
  return std::string(OrvaneCore::TextUnits::leadingCharacters(name, maxSafeFileNameCharacters));
}

}  // namespace Orvane
