// The server's exact JSON text: compact, the members of every object in
// ascending order of their names, and "/" written as "\/" inside strings.
// Error bodies and the usage file are written with it.
#pragma once

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <string>

namespace APIServerKit {

std::string wireText(const OrvaneCore::JSON& tree);

}  // namespace APIServerKit
