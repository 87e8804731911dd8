// A JSON number read as a whole count: an integer inside the signed 64-bit
// range, or a floating-point number without fraction inside it.
#pragma once

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <cstdint>
#include <optional>

namespace EngineKit {
class JSONValue;
}

namespace APIServerKit {

std::optional<std::int64_t> wholeCount(const OrvaneCore::JSON& value);
std::optional<std::int64_t> wholeCount(const EngineKit::JSONValue& value);

}  // namespace APIServerKit
