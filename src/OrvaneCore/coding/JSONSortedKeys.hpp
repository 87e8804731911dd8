// Every object of a JSON tree with its keys sorted by code point, exactly as
// an encoder with sortedKeys writes its text; for callers that sort part of a
// tree and leave the rest in the order it was built.
#pragma once

#include <OrvaneCore/coding/JSONCoding.hpp>

namespace OrvaneCore {

JSON sortedKeysTree(const JSON& tree);

}  // namespace OrvaneCore
