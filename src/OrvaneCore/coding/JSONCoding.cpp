/*
 * Converts between records' member names, dates and JSON trees on one side and JSON text on the
 * other. When encoding, names pass through key() as a record is built, and text() then prints the
 * tree, sorting a copy if asked. When decoding, parse() checks nesting before it builds a tree,
 * and find() looks members up under the same converted names. The date functions and the tree sort
 * are free functions that the coders call.
 */
#include "OrvaneCore/coding/JSONCoding.hpp"
#include "OrvaneCore/coding/JSONSortedKeys.hpp"

#include <jsontext/Parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace OrvaneCore {

namespace {

// These three know ASCII only and ignore the locale; bytes of non-ASCII characters are neither
// upper nor lower and pass through unchanged.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads exactly count digits. Both pos and out change only on success, so a failed read leaves the
// caller's position where it was.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Sorted copies of every object in the tree, keys by code point (UTF-8 byte
// order is code point order).
JSON sortedKeysTree(const JSON& tree) {
  if (tree.is_array()) {
    JSON out = JSON::array();
    // Array elements keep their order, which carries meaning in JSON; only objects inside them are
    // sorted.
    for (const auto& e : tree) out.push_back(sortedKeysTree(e));
    return out;
  }
  if (!tree.is_object()) return tree;
  std::vector<const std::string*> keys;
  keys.reserve(tree.size());
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  // JSON is an ordered_json, which keeps insertion order, so adding the keys in sorted order is
  // what makes the output sorted.
  JSON out = JSON::object();
  for (const auto* k : keys) out[*k] = sortedKeysTree(tree.at(*k));
  return out;
}

std::string snakeCaseKey(std::string_view name) {
  if (name.empty()) return {};
  // Word boundaries: before a capital that follows a non-capital, and
  // before the last capital of a run when a lowercase letter follows.
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i > 0 && isUpper(c)) {
      bool prevUpper = isUpper(name[i - 1]);
      bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
      if (!prevUpper || nextLower) out.push_back('_');
    }
    out.push_back(lower(c));
  }
  return out;
}

std::string iso8601Text(Date date) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so times before 1970 work too: half a second before the epoch
  // prints as 1969-12-31T23:59:59Z. Flooring the days likewise keeps the time of day from going
  // negative.
  auto secs = floor<seconds>(date);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<Date> parseISO8601(std::string_view t) {
  using namespace std::chrono;
  std::size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!readDigits(t, p, 4, y) || !expect(t, p, '-') || !readDigits(t, p, 2, mo) || !expect(t, p, '-') ||
      !readDigits(t, p, 2, d) || !expect(t, p, 'T') || !readDigits(t, p, 2, h) || !expect(t, p, ':') ||
      !readDigits(t, p, 2, mi) || !expect(t, p, ':') || !readDigits(t, p, 2, s))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum below, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  nanoseconds fraction{0};
  if (p < t.size() && t[p] == '.') {
    ++p;
    std::size_t start = p;
    // The first digit is worth 100,000,000 ns and each later one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits scale is 0, so further digits are consumed
    // without effect.
    std::int64_t scale = 100'000'000, ns = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      ns += (t[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
    fraction = nanoseconds{ns};
  }

  minutes offset{0};
  if (p < t.size() && (t[p] == 'Z' || t[p] == 'z')) {
    ++p;
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    int sign = t[p] == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0;
    if (!readDigits(t, p, 2, oh)) return std::nullopt;
    if (p < t.size() && t[p] == ':') ++p;
    if (!readDigits(t, p, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign applies to hours and minutes together, so "-05:30" is -330 minutes.
    offset = minutes{sign * (oh * 60 + om)};
  } else {
    // A time without a zone is refused, not taken as UTC.
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;

  auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  // The offset is subtracted to reach UTC: 12:30+02:00 becomes 10:30. The cast drops digits finer
  // than the clock's tick.
  return time_point_cast<Date::duration>(local - offset + fraction);
}

std::string JSONEncoder::key(std::string_view memberName) const {
  return keyStyle == JSONKeyStyle::snakeCase ? snakeCaseKey(memberName) : std::string(memberName);
}

std::string JSONEncoder::text(const JSON& tree) const {
  // Invalid UTF-8 in a text is replaced rather than making the whole
  // record unwritable.
  const int indent = prettyPrinted ? 2 : -1;
  // Sorting works on a copy, so the caller's tree keeps its own order. The false argument leaves
  // non-ASCII characters unescaped.
  if (sortedKeys) return sortedKeysTree(tree).dump(indent, ' ', false, JSON::error_handler_t::replace);
  return tree.dump(indent, ' ', false, JSON::error_handler_t::replace);
}

std::string JSONDecoder::key(std::string_view memberName) const {
  // Must convert exactly as JSONEncoder::key does, or records could not be read back.
  return keyStyle == JSONKeyStyle::snakeCase ? snakeCaseKey(memberName) : std::string(memberName);
}

const JSON* JSONDecoder::find(const JSON& object, std::string_view memberName) const {
  if (!object.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  auto it = object.find(key(memberName));
  // The pointer refers into object and is valid only while that lives unchanged. A member that is
  // present but null gives a pointer to a null value, which lets field() tell it from a missing
  // key.
  return it == object.end() ? nullptr : &*it;
}

// Stops the build if the parser's own depth limit and the one published here drift apart.
static_assert(JSONDecoder::maxNestingDepth == jsontext::maximumDepth);

JSON JSONDecoder::parse(std::string_view text) {
  // Documents come from outside (servers, files, the database); nesting is
  // bounded before a tree is built so that the recursive walks over it
  // cannot exhaust the stack.
  if (jsontext::nestsDeeperThan(text, maxNestingDepth))
    throw DecodingError::dataCorrupted("The given data is nested too deeply.");
  try {
    return jsontext::parseOrdered(text);
  } catch (const nlohmann::json::exception&) {
    // Translates the library's exception so that callers see malformed text as a DecodingError.
    throw DecodingError::dataCorrupted("The given data was not valid JSON.");
  }
}

// Sorted keys make the text independent of the order in which members were put. The decoder below
// needs no such setting because it looks members up by name.
JSONEncoder makeSnakeCaseJSONEncoder() {
  JSONEncoder e;
  e.keyStyle = JSONKeyStyle::snakeCase;
  e.sortedKeys = true;
  return e;
}

JSONDecoder makeSnakeCaseJSONDecoder() {
  JSONDecoder d;
  d.keyStyle = JSONKeyStyle::snakeCase;
  return d;
}

}  // namespace OrvaneCore
