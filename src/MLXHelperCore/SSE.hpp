// Server-sent event framing of the Engine API: one "data: " line per event,
// an empty line after it, and the done line that ends every stream.
#pragma once

#include <string>
#include <string_view>

#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore::SSE {

inline constexpr std::string_view done = "data: [DONE]\n\n";

// Throws EncodingError when the record holds a number that is not finite.
template <typename T>
std::string event(const T& record) {
  return "data: " + sharedJSONEncoder.encode(record) + "\n\n";
}

}  // namespace MLXHelperCore::SSE
