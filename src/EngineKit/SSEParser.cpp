/*
 * Bytes collect in a buffer until a line feed ends the line, which then goes to handleLine. Data
 * and event fields are stored there, and a blank line makes takeEvent build the event and reset
 * both. The partial line, data lines and name persist between feed calls, so chunk borders may
 * fall anywhere.
 */
#include "EngineKit/SSEParser.hpp"

#include <textcoding/UTF8.hpp>

namespace EngineKit {

std::vector<SSEParser::Event> SSEParser::feed(std::string_view bytes) {
  std::vector<Event> events;
  for (char c : bytes) {
    if (c != '\n') {
      buffer_.push_back(c);
      continue;
    }
    if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
    // Decoding waits for the whole line, so a character split between two chunks is joined before
    // invalid bytes are replaced.
    std::string line = textcoding::toValidUTF8(buffer_);
    buffer_.clear();  // keeps its storage for the next line
    if (auto e = handleLine(line)) events.push_back(std::move(*e));
  }
  return events;
}

std::vector<SSEParser::Event> SSEParser::finish() {
  std::vector<Event> events;
  if (!buffer_.empty()) {
    std::string line = textcoding::toValidUTF8(buffer_);
    buffer_.clear();
    if (auto e = handleLine(line)) events.push_back(std::move(*e));
  }
  if (auto e = takeEvent()) events.push_back(std::move(*e));
  return events;
}

std::optional<SSEParser::Event> SSEParser::takeEvent() {
  std::optional<Event> event;
  // Without data lines there is no event, yet a stored name is still dropped. An empty data field
  // does count as a line.
  if (!dataLines_.empty()) {
    std::string data;
    for (std::size_t i = 0; i < dataLines_.size(); ++i) {
      if (i) data += '\n';
      data += dataLines_[i];
    }
    event = Event{eventName_, std::move(data)};
  }
  dataLines_.clear();
  eventName_.reset();
  return event;
}

std::optional<SSEParser::Event> SSEParser::handleLine(const std::string& line) {
  if (line.empty()) return takeEvent();
  if (line.front() == ':') return std::nullopt;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string::npos) {
    field = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    // Only one space goes: a value of two spaces and "x" keeps one.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    dataLines_.emplace_back(value);
  } else if (field == "event") {
    eventName_ = std::string(value);
  }
  return std::nullopt;
}

}  // namespace EngineKit
