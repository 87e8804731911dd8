// A server-sent event that carries a name as well as JSON data, and its one
// framing: "event: NAME", "data: " + compact JSON, an empty line.
#pragma once

#include <EngineKit/JSONValue.hpp>

#include <string>

namespace APIServerKit {

struct NamedEvent {
  std::string name;
  EngineKit::JSONValue data;

  // Data that is not an object, or cannot be written as JSON (a number that
  // is not finite), goes out as "{}". "/" is written unescaped.
  std::string encodedFrame() const;

  bool operator==(const NamedEvent&) const = default;
};

}  // namespace APIServerKit
