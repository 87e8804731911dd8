/*
 * Decides from the end of a stream whether the text has run away, and cuts that end off. feed()
 * collects pieces in tail and runs detect() on it at intervals; the Kind it stores in found is
 * what trimmed() needs to remove the repetition.
 */
#include <ChatKit/turn/RunawayGuard.hpp>

#include <algorithm>

#include <OrvaneCore/text/TextUnits.hpp>
#include <textcoding/UTF8.hpp>

namespace ChatKit {

namespace {

bool isBlankByte(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

bool RunawayGuard::feed(std::string_view piece) {
  if (found) return true;
  tail.insert(tail.end(), piece.begin(), piece.end());
  // The 4096 bytes kept exceed the 1400 that detect() can look back over (window plus maxPeriod),
  // so the cut hides no loop from it.
  if (tail.size() > tailLimit) tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(tailKeep));
  unchecked += static_cast<std::int64_t>(piece.size());
  if (unchecked < checkEvery) return false;
  unchecked = 0;
  found = detect(tail);
  return found.has_value();
}

std::optional<RunawayGuard::Kind> RunawayGuard::detect(const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return std::nullopt;

  std::size_t blanks = 0;
  for (std::size_t k = n; k > 0 && isBlankByte(bytes[k - 1]) && blanks < blankRun; --k) ++blanks;
  if (blanks >= blankRun) return Kind::blank();

  if (n <= window) return std::nullopt;
  const std::size_t periods = std::min(maxPeriod, n - window);
  for (std::size_t p = 1; p <= periods; ++p) {
    bool repeats = true;
    for (std::size_t k = n - 1; k + window >= n; --k) {
      if (bytes[k] != bytes[k - p]) {
        repeats = false;
        break;
      }
    }
    if (repeats) return Kind::repeated(static_cast<std::int64_t>(p));
  }
  return std::nullopt;
}

std::string RunawayGuard::trimmed(std::string_view text, const Kind& kind) {
  std::string_view kept = text;
  const std::size_t n = text.size();
  if (kind.kindCase == Kind::Case::repeated && kind.period > 0 && static_cast<std::size_t>(kind.period) < n) {
    const auto p = static_cast<std::size_t>(kind.period);
    // For "Hi abababab" with period 2, s stops at 5, just after the first "ab"; taking off one
    // more period leaves "Hi ", so that copy goes too.
    std::size_t s = n;
    while (s >= 1 + p && text[s - 1] == text[s - 1 - p]) --s;
    kept = text.substr(0, s >= p ? s - p : 0);
  }
  const std::string decoded = textcoding::toValidUTF8(kept);
  return std::string(OrvaneCore::TextUnits::trimmed(decoded));
}

}  // namespace ChatKit
