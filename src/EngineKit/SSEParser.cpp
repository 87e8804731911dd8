#include "EngineKit/SSEParser.hpp"

namespace EngineKit {

std::string decodeUTF8Lossy(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a broken sequence becomes one replacement.
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      unsigned char b = byte(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += replacement;
    }
    i += k;
  }
  return out;
}

std::vector<SSEParser::Event> SSEParser::feed(std::string_view bytes) {
  std::vector<Event> events;
  for (char c : bytes) {
    if (c != '\n') {
      buffer_.push_back(c);
      continue;
    }
    if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
    std::string line = decodeUTF8Lossy(buffer_);
    buffer_.clear();  // keeps its storage for the next line
    if (auto e = handleLine(line)) events.push_back(std::move(*e));
  }
  return events;
}

std::vector<SSEParser::Event> SSEParser::finish() {
  std::vector<Event> events;
  if (!buffer_.empty()) {
    std::string line = decodeUTF8Lossy(buffer_);
    buffer_.clear();
    if (auto e = handleLine(line)) events.push_back(std::move(*e));
  }
  if (auto e = takeEvent()) events.push_back(std::move(*e));
  return events;
}

std::optional<SSEParser::Event> SSEParser::takeEvent() {
  std::optional<Event> event;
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
