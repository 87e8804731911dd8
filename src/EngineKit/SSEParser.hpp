// Splits a server-sent-event byte stream, delivered in chunks of any size,
// into whole events (name and joined data lines). It only splits and
// collects; what an event's data means is the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

class SSEParser {
 public:
  struct Event {
    std::optional<std::string> event;
    std::string data;
    bool operator==(const Event&) const = default;
  };

  SSEParser() = default;

  // The events that these bytes complete, in order.
  std::vector<Event> feed(std::string_view bytes);
  // The events still held at the end of the stream; leaves the parser empty.
  std::vector<Event> finish();

 private:
  std::optional<Event> handleLine(const std::string& line);
  std::optional<Event> takeEvent();

  std::string buffer_;
  std::vector<std::string> dataLines_;
  std::optional<std::string> eventName_;
};

}  // namespace EngineKit
