// Random identifiers of replies and tool calls: a prefix and the first 24
// hexadecimal digits, lower case, of a random version-4 UUID.
#pragma once

#include <string>
#include <string_view>

namespace MLXHelperCore {

// A random version-4 UUID in its canonical 36-character upper-case form.
std::string randomUUIDText();

// prefix + first 24 lower-case hexadecimal digits of a random UUID.
std::string makeIdentifier(std::string_view prefix);

}  // namespace MLXHelperCore
