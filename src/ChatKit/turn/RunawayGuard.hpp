// Watches streamed text piece by piece and reports a runaway as soon as it
// shows: the text ending in one short stretch repeated over and over, or in a
// long run of blank space. The chat turn keeps one over the reasoning and one
// over the reply; the coding agent's turn loop uses it the same way. Lengths
// are UTF-8 bytes throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ChatKit {

struct RunawayGuard {
  struct Kind {
    enum class Case { repeated, blank };
    Case kindCase = Case::blank;
    std::int64_t period = 0;  // repeated only

    static Kind repeated(std::int64_t period) { return {Case::repeated, period}; }
    static Kind blank() { return {Case::blank, 0}; }
    bool operator==(const Kind&) const = default;
  };

  // Blank bytes (space, tab, line feed, carriage return) that end the text.
  static constexpr std::size_t blankRun = 512;
  // The length of the repeating stretch that counts as a loop.
  static constexpr std::size_t window = 1200;
  // The longest period tried.
  static constexpr std::size_t maxPeriod = 200;
  // A check runs once at least this many new bytes have arrived.
  static constexpr std::int64_t checkEvery = 32;
  // Past this the tail is cut back to its last tailKeep bytes.
  static constexpr std::size_t tailLimit = 8192;
  static constexpr std::size_t tailKeep = 4096;

  std::vector<std::uint8_t> tail;
  std::int64_t unchecked = 0;
  // Set for good once a runaway is found.
  std::optional<Kind> found;

  // Takes the next piece; true when a runaway has been found, now or before.
  // Once found, nothing more is taken.
  bool feed(std::string_view piece);

  // What the bytes end in: a blank run first, then the smallest period up to
  // maxPeriod that repeats over the last `window` bytes; nothing otherwise.
  static std::optional<Kind> detect(const std::vector<std::uint8_t>& bytes);

  // The text without its runaway end (the whole repeating run, its first
  // copy included), decoded with U+FFFD for a character cut in two, and
  // trimmed of white space and line breaks. A blank kind, or a period not
  // shorter than the text, only decodes and trims.
  static std::string trimmed(std::string_view text, const Kind& kind);
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::RunawayGuard::Kind> {
  std::size_t operator()(const ChatKit::RunawayGuard::Kind& k) const {
    return std::hash<std::int64_t>()(k.period) * 31 + static_cast<std::size_t>(k.kindCase);
  }
};
