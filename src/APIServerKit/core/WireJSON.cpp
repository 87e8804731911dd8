/*
 * Encodes first and escapes afterwards, which works because JSON text has slashes only inside
 * strings.
 */
#include <APIServerKit/core/WireJSON.hpp>

#include <OrvaneCore/coding/JSONSlashes.hpp>

namespace APIServerKit {

std::string wireText(const OrvaneCore::JSON& tree) {
  OrvaneCore::JSONEncoder encoder;
  encoder.sortedKeys = true;
  return OrvaneCore::escapingSlashes(encoder.text(tree));
}

}  // namespace APIServerKit
