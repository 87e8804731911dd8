/*
 * Parses, prints, orders and hashes versions, and holds the number reader and label comparison
 * they rely on. Parsing cuts the label off at the first hyphen, splits the rest at dots and reads
 * each piece as a number, leaving missing pieces at 0. Ordering turns to the labels only when all
 * three numbers tie.
 */
#include "OrvaneCore/ids/SemanticVersion.hpp"

#include <charconv>
#include <vector>

namespace OrvaneCore {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares two runs of digits by value without converting them, so runs of
// any length compare correctly.
int compareDigitRuns(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone the longer run is the larger number, and runs of equal length compare
  // correctly as text: "010" against "9" becomes "10" against "9" and gives 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

namespace versioning {

std::optional<std::int64_t> parseNonNegative(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // The sign is taken off here because from_chars does not accept a leading plus.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!isAsciiDigit(c)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;  // overflow
  // "-0" passes as 0, while "-5" is refused.
  if (negative && value != 0) return std::nullopt;
  return value;
}

int compareNumeric(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isAsciiDigit(a[ei])) ++ei;
      while (ej < b.size() && isAsciiDigit(b[ej])) ++ej;
      if (int c = compareDigitRuns(a.substr(i, ei - i), b.substr(j, ej - j))) return c;
      // Runs of equal value may differ in length, as "01" and "1" do, so each index moves past its
      // own run.
      i = ei;
      j = ej;
      continue;
    }
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII; UTF-8 byte order then
    // agrees with code point order.
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // Everything up to here was equal, so the text with something left over is the greater: "rc"
  // comes before "rc1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace versioning

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  text = trimSpacesAndTabs(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);

  SemanticVersion v;
  std::string_view core = text;
  // Done before the split at dots because a label may hold dots itself: "2.0.0-rc.1" gives the
  // core "2.0.0" and the label "rc.1". A hyphen with nothing after it leaves the version
  // unlabelled.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view label = text.substr(dash + 1);
    if (!label.empty()) v.prerelease = std::string(label);
  }

  // Empty pieces are kept, so "1..2", "1." and an empty text are refused by the number reader
  // below.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto dot = core.find('.', start);
    pieces.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() > 3) return std::nullopt;

  std::int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    auto n = versioning::parseNonNegative(pieces[k]);
    if (!n) return std::nullopt;
    *fields[k] = *n;
  }
  return v;
}

std::string SemanticVersion::description() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (prerelease) {
    s += '-';
    s += *prerelease;
  }
  return s;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  // Also covers two unlabelled versions, which are equal and so not less.
  if (!a.prerelease) return false;
  if (!b.prerelease) return true;
  return versioning::compareNumeric(*a.prerelease, *b.prerelease) < 0;
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::SemanticVersion>::operator()(const OrvaneCore::SemanticVersion& v) const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(v.major);
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(v.minor));
  mix(std::hash<std::int64_t>{}(v.patch));
  mix(v.prerelease ? std::hash<std::string>{}(*v.prerelease) : 0x51ed27ULL);
  return h;
}
