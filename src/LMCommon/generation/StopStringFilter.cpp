/*
 * Splits text into grapheme clusters, each kept both as received and in NFC form, and searches the
 * NFC forms for stop strings. Each feed() joins the new text to the tail held from the call
 * before, then either ends at the earliest match or emits what can no longer begin a stop string
 * and holds the rest. Once a match was found the filter stays stopped; flush() hands out the held
 * tail at the end of the stream.
 */
#include <LMCommon/generation/StopStringFilter.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace LMCommon {

namespace {
std::string normalized(const std::string& cluster) {
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(cluster.c_str()));
  if (!out) return cluster;  // invalid UTF-8 compares by its bytes
  std::string result(reinterpret_cast<char*>(out));
  // utf8proc_NFC allocates its result with malloc, so the caller frees it.
  std::free(out);
  return result;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string result;
  for (std::size_t i = from; i < to; ++i) result += parts[i];
  return result;
}
}  // namespace

StopStringFilter::Characters StopStringFilter::split(const std::string& text) {
  Characters chars;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto length = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t position = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::string current;
  while (position < length) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t size = utf8proc_iterate(bytes + position, length - position, &codepoint);
    if (size <= 0) {
      // A byte that starts no valid sequence stands alone as one character.
      size = 1;
      codepoint = -1;
    }
    // previous is -1 before the first character and -2 after an invalid byte; both force a
    // boundary, so the stateful break test only sees pairs of valid code points.
    bool boundary = previous == -1 || codepoint == -1 || previous == -2 ||
                    utf8proc_grapheme_break_stateful(previous, codepoint, &state);
    if (boundary && !current.empty()) {
      chars.text.push_back(std::move(current));
      current.clear();
    }
    if (codepoint == -1) state = 0;
    current.append(text, static_cast<std::size_t>(position), static_cast<std::size_t>(size));
    previous = codepoint == -1 ? -2 : codepoint;
    position += size;
  }
  if (!current.empty()) chars.text.push_back(std::move(current));
  chars.keys.reserve(chars.text.size());
  for (const auto& c : chars.text) chars.keys.push_back(normalized(c));
  return chars;
}

StopStringFilter::StopStringFilter(std::vector<std::string> stopStrings) : stopStrings_(std::move(stopStrings)) {
  for (const auto& s : stopStrings_) stopCharacters_.push_back(split(s));
}

std::pair<std::optional<std::string>, bool> StopStringFilter::feed(const std::string& text) {
  if (stopped_) return {std::nullopt, true};
  if (stopStrings_.empty()) return {text.empty() ? std::nullopt : std::optional(text), false};

  buffer_ += text;
  // The whole buffer is split again, so a stop string spread over several calls is matched in one
  // piece.
  Characters chars = split(buffer_);
  const auto& keys = chars.keys;

  // Earliest match over all stop strings; on equal starts the earlier one in
  // the list wins, which makes no difference to the output.
  std::optional<std::size_t> matchStart;
  for (const auto& stop : stopCharacters_) {
    // An empty stop string would match at once and end every stream.
    if (stop.keys.empty() || stop.keys.size() > keys.size()) continue;
    auto found = std::search(keys.begin(), keys.end(), stop.keys.begin(), stop.keys.end());
    if (found == keys.end()) continue;
    auto start = static_cast<std::size_t>(found - keys.begin());
    if (!matchStart || start < *matchStart) matchStart = start;
  }
  if (matchStart) {
    std::string emitted = joined(chars.text, 0, *matchStart);
    // Text after the match is dropped along with the stop string.
    buffer_.clear();
    stopped_ = true;
    return {emitted.empty() ? std::nullopt : std::optional(std::move(emitted)), true};
  }

  // The longest tail of the buffer that is a proper beginning of a stop string.
  std::size_t hold = 0;
  for (const auto& stop : stopCharacters_) {
    if (stop.keys.empty()) continue;
    // A full match was ruled out above, so one character less than the stop string is the most to
    // hold for it. For stop string END and buffer "the EN" the hold is 2: "the " is emitted and
    // "EN" stays.
    std::size_t longest = std::min(stop.keys.size() - 1, keys.size());
    for (std::size_t l = longest; l > hold; --l) {
      if (std::equal(keys.end() - static_cast<std::ptrdiff_t>(l), keys.end(), stop.keys.begin())) {
        hold = l;
        break;
      }
    }
  }
  std::size_t emitCount = keys.size() - hold;
  std::string emitted = joined(chars.text, 0, emitCount);
  buffer_ = joined(chars.text, emitCount, chars.text.size());
  return {emitted.empty() ? std::nullopt : std::optional(std::move(emitted)), false};
}

std::optional<std::string> StopStringFilter::flush() {
  if (stopStrings_.empty() || stopped_ || buffer_.empty()) return std::nullopt;
  std::string held = std::move(buffer_);
  buffer_.clear();
  return held;
}

}  // namespace LMCommon
