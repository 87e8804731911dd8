/*
 * Copies byte by byte in one pass; an already escaped slash gains another backslash.
 */
#include "OrvaneCore/coding/JSONSlashes.hpp"

namespace OrvaneCore {

std::string escapingSlashes(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  for (char c : json) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace OrvaneCore
