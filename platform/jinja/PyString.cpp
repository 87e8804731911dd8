/*
 * Implements string operations on UTF-8 text held in std::string. Splitting, searching and
 * replacing work on bytes, while code point offsets are computed where a position or a single
 * character matters. The case functions run on mapCodePoints, which decodes, maps and re-encodes
 * one code point at a time; title, capitalize and hasCased keep their state in the lambda they
 * pass to it. No state survives between calls, and inputs are left unchanged. A null separator or
 * character set selects whitespace mode, and a negative limit means no limit.
 */
#include <jinja/PyString.hpp>

#include <cctype>

#include <utf8proc.h>

namespace jinja::py {

// Bytes from 0x80 up never match, so testing UTF-8 text byte by byte cannot cut a multi-byte
// character in two.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

std::vector<std::size_t> codePointOffsets(const std::string& s) {
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size() + 1);
  // UTF-8 continuation bytes have the form 10xxxxxx, so any byte outside that form starts a code
  // point.
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) offsets.push_back(i);
  // With this last entry, character i always spans off[i] to off[i + 1]. "aé" gives 0, 1, 3, and
  // an empty string gives just 0.
  offsets.push_back(s.size());
  return offsets;
}

std::size_t codePointCount(const std::string& s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

namespace {

bool inSet(const std::string& s, std::size_t cpStart, std::size_t cpEnd, const std::string* chars) {
  // The whitespace that isSpace knows is one byte long, so a longer code point is rejected by its
  // length alone.
  if (!chars) return cpEnd - cpStart == 1 && isSpace(static_cast<unsigned char>(s[cpStart]));
  const std::string cp = s.substr(cpStart, cpEnd - cpStart);
  // The set is cut into whole code points, so a match cannot rest on part of a multi-byte
  // character.
  const auto set = codePointOffsets(*chars);
  for (std::size_t i = 0; i + 1 < set.size(); ++i)
    if (chars->compare(set[i], set[i + 1] - set[i], cp) == 0) return true;
  return false;
}

}  // namespace

std::string strip(const std::string& s, const std::string* chars, bool left, bool right) {
  const auto off = codePointOffsets(s);
  // The offsets are never empty, so the subtraction cannot wrap. Both loops test b against e, so
  // text made only of strippable characters ends with b == e and gives an empty string.
  std::size_t b = 0, e = off.size() - 1;  // code point indexes
  if (left)
    while (b < e && inSet(s, off[b], off[b + 1], chars)) ++b;
  if (right)
    while (e > b && inSet(s, off[e - 1], off[e], chars)) --e;
  return s.substr(off[b], off[e] - off[b]);
}

std::vector<std::string> split(const std::string& s, const std::string* sep, std::int64_t maxSplit) {
  std::vector<std::string> parts;
  if (sep) {
    std::size_t start = 0;
    while (maxSplit < 0 || static_cast<std::int64_t>(parts.size()) < maxSplit) {
      const std::size_t at = s.find(*sep, start);
      if (at == std::string::npos) break;
      parts.push_back(s.substr(start, at - start));
      start = at + sep->size();
    }
    // The tail is kept even when empty: "a,,b," split on "," gives "a", "", "b", "". An empty
    // input gives one empty part.
    parts.push_back(s.substr(start));
    return parts;
  }
  // Without a separator, a run of whitespace counts as one break and leading or trailing runs
  // produce no empty parts.
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    if (maxSplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxSplit) {
      std::size_t e = s.size();
      while (e > i && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
      parts.push_back(s.substr(i, e - i));
      break;
    }
    std::size_t j = i;
    while (j < s.size() && !isSpace(static_cast<unsigned char>(s[j]))) ++j;
    parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::vector<std::string> rsplit(const std::string& s, const std::string* sep, std::int64_t maxSplit) {
  if (maxSplit < 0) return split(s, sep, maxSplit);
  std::vector<std::string> parts;
  if (sep) {
    std::size_t end = s.size();
    // Testing end against the separator's size first keeps the unsigned subtraction below from
    // wrapping.
    while (static_cast<std::int64_t>(parts.size()) < maxSplit && end >= sep->size()) {
      // The second argument of rfind is the last place a match may start, so a match ends at or
      // before end and cannot overlap the one taken before it.
      const std::size_t at = s.rfind(*sep, end - sep->size());
      if (at == std::string::npos) break;
      // Parts are found from right to left and inserted at the front, which keeps text order:
      // "a.b.c" with maxSplit 1 gives "a.b", "c".
      parts.insert(parts.begin(), s.substr(at + sep->size(), end - at - sep->size()));
      end = at;
    }
    parts.insert(parts.begin(), s.substr(0, end));
    return parts;
  }
  std::size_t e = s.size();
  while (true) {
    while (e > 0 && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    if (e == 0) break;
    if (static_cast<std::int64_t>(parts.size()) == maxSplit) {
      std::size_t b = 0;
      while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
      parts.insert(parts.begin(), s.substr(b, e - b));
      break;
    }
    std::size_t b = e;
    while (b > 0 && !isSpace(static_cast<unsigned char>(s[b - 1]))) --b;
    parts.insert(parts.begin(), s.substr(b, e - b));
    e = b;
  }
  return parts;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(start, i - start));
      // A carriage return followed by a newline is one line break, so the newline is skipped here.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Text after the last break is a line only if there is some: "a\n" gives one line and an empty
  // string gives none.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

namespace {

// Applies a per-code-point mapping; invalid UTF-8 bytes pass through.
template <typename Map>
std::string mapCodePoints(const std::string& s, Map map) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A failed decode uses up one byte, so decoding resumes at the next byte and the loop always
    // ends.
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence. A mapped character may differ in length from its
    // source, so the result is appended, not written in place.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool isCased(utf8proc_int32_t cp) {
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

}  // namespace

std::string upper(const std::string& s) { return mapCodePoints(s, utf8proc_toupper); }

std::string lower(const std::string& s) { return mapCodePoints(s, utf8proc_tolower); }

std::string title(const std::string& s) {
  // A cased letter is lowered after another cased letter and title-cased otherwise, so "they're
  // 2nd" becomes "They'Re 2Nd".
  bool prevCased = false;
  return mapCodePoints(s, [&](utf8proc_int32_t cp) {
    const bool cased = isCased(cp);
    const utf8proc_int32_t mapped = cased ? (prevCased ? utf8proc_tolower(cp) : utf8proc_totitle(cp)) : cp;
    prevCased = cased;
    return mapped;
  });
}

std::string capitalize(const std::string& s) {
  // Only the first code point can be title-cased, whatever it is: "1ABC" becomes "1abc".
  bool first = true;
  return mapCodePoints(s, [&](utf8proc_int32_t cp) {
    const utf8proc_int32_t mapped = first ? utf8proc_totitle(cp) : utf8proc_tolower(cp);
    first = false;
    return mapped;
  });
}

std::string replace(const std::string& s, const std::string& from, const std::string& to, std::int64_t count) {
  std::string out;
  if (from.empty()) {
    // Python inserts the replacement around every code point.
    const auto off = codePointOffsets(s);
    std::int64_t done = 0;
    for (std::size_t i = 0; i + 1 < off.size(); ++i) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      out += s.substr(off[i], off[i + 1] - off[i]);
    }
    // The position after the last character counts toward the limit too: "ab" with "-" gives
    // "-a-b-" without a limit and "-a-b" with a count of 2.
    if (count < 0 || done < count) out += to;
    return out;
  }
  std::size_t start = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    const std::size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out += to;
    // The search resumes in the source after the match, so inserted text is never searched again.
    start = at + from.size();
    ++done;
  }
  out.append(s, start, std::string::npos);
  return out;
}

std::int64_t find(const std::string& s, const std::string& sub, bool reverse) {
  const std::size_t at = reverse ? s.rfind(sub) : s.find(sub);
  if (at == std::string::npos) return -1;
  // The byte offset becomes a character index by counting the code points before it: "a" in "éa"
  // is at byte 2 but index 1.
  return static_cast<std::int64_t>(codePointCount(s.substr(0, at)));
}

std::int64_t count(const std::string& s, const std::string& sub) {
  // An empty substring matches before every code point and once at the end, so "ab" gives 3.
  if (sub.empty()) return static_cast<std::int64_t>(codePointCount(s)) + 1;
  std::int64_t n = 0;
  // Each search starts after the previous match, so matches do not overlap: "aaa" contains "aa"
  // once.
  for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

bool hasCased(const std::string& s, bool wantUpper) {
  bool any = false;
  bool wrong = false;
  // mapCodePoints serves only as a decoder here, and its result is dropped. Bytes that fail to
  // decode never reach the lambda.
  mapCodePoints(s, [&](utf8proc_int32_t cp) {
    const auto cat = utf8proc_category(cp);
    if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LT) {
      wrong = wrong || !wantUpper;
      any = true;
    } else if (cat == UTF8PROC_CATEGORY_LL) {
      wrong = wrong || wantUpper;
      any = true;
    }
    return cp;
  });
  // Text without cased letters fails both ways: "A1" passes as upper, while "12" passes as
  // neither.
  return any && !wrong;
}

std::int64_t wordCount(const std::string& s) {
  // Runs of word characters, as the regex \w+ finds them; any non-ASCII
  // byte counts as part of a word.
  std::int64_t n = 0;
  bool inWord = false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && !inWord) ++n;
    inWord = word;
  }
  return n;
}

}  // namespace jinja::py
