#include <APIServerKit/core/WireJSON.hpp>

namespace APIServerKit {

std::string wireText(const OrvaneCore::JSON& tree) {
  OrvaneCore::JSONEncoder encoder;
  encoder.sortedKeys = true;
  std::string compact = encoder.text(tree);
  // In compact JSON a "/" can only stand inside a string (punctuation,
  // numbers and literals never hold one), so escaping every one is exact.
  std::string out;
  out.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace APIServerKit
