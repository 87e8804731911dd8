// JSON allows "\/" for "/", and some of the files and replies the system
// writes have always used it.
#pragma once

#include <string>
#include <string_view>

namespace OrvaneCore {

// `json` with every "/" written as "\/". Outside strings JSON text holds no
// "/" (punctuation, numbers and literals never do), so escaping every one is
// exact.
std::string escapingSlashes(std::string_view json);

}  // namespace OrvaneCore
