/*
 * Turns HTML into text by a chain of passes, each taking the whole string and returning a new one.
 * No tree is built: tags are recognised where a "<" stands, and text() fixes the order in which
 * kinds of tags are replaced. The small helpers for decoding, spaces and word boundaries serve all
 * passes and work on byte positions in UTF-8. Most passes go through replaceTags, which copies
 * what lies between the matches. A last loop tidies the lines, trimming each and keeping at most
 * one blank line in a row.
 */
#include <ChatKit/documents/HTMLText.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <utf8proc.h>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::HTMLText {

namespace {

// The replacements below are the case-insensitive regular expressions
//   <!--[\s\S]*?-->                         -> ""
//   <(script|style|head|svg)\b[\s\S]*?</\1\s*>  -> ""
//   \s+                                     -> " "
//   <br\s*/?>                               -> "\n"
//   </(p|div|h[1-6]|li|tr|blockquote|section|article|title|dt|dd|pre|table|ul|ol)\s*>  -> "\n\n"
//   <(li)\b[^>]*>                           -> "- "
//   </(td|th)\s*>                           -> "\t"
//   <[^>]+>                                 -> ""
// each written as a forward scan that never rescans text, so an unclosed
// comment or script costs one search rather than one per opening.

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The word must be given in lower case, as only the text is folded. The position is checked before
// the subtraction, which would otherwise wrap around when it lies past the end.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The code point at `at` and its length in bytes (an invalid byte counts alone).
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return {c, 1};
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  // An invalid byte is reported as U+FFFD with length 1, so a scan moves forward on any input. The
  // position itself must lie inside the text.
  if (n <= 0 || cp < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// White space as the regular expressions count it: tab, line feed, form feed,
// carriage return and the separators (Z).
bool isSpace(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') return true;
  if (c < 0x80) return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Returns 0 both for a character that is no space and for the end of the text, so callers can loop
// on it without a bounds check.
std::size_t spaceLength(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  auto [c, n] = decodeAt(text, at);
  return isSpace(c) ? n : 0;
}

std::size_t skipSpaces(std::string_view text, std::size_t at) {
  while (std::size_t n = spaceLength(text, at)) at += n;
  return at;
}

// A word character for \b: letters, marks, digits and connector punctuation.
bool isWordAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  auto [c, n] = decodeAt(text, at);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  // The zero-width non-joiner and joiner are format characters by category, but they occur inside
  // words, so they are accepted before the category test.
  if (c == 0x200C || c == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC: return true;
    default: return false;
  }
}

// "</" name \s* ">" at `at`: the end of the match, or nothing.
std::optional<std::size_t> closingTag(std::string_view text, std::size_t at, std::string_view name) {
  // The name must be followed by spaces or ">", so "</p >" matches "p" while "</pre>" does not.
  // That lets callers try names in any order.
  if (!startsWithNoCase(text, at, "</") || !startsWithNoCase(text, at + 2, name)) return std::nullopt;
  std::size_t end = skipSpaces(text, at + 2 + name.size());
  if (end < text.size() && text[end] == '>') return end + 1;
  return std::nullopt;
}

std::string dropComments(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = text.find("<!--", at);
    if (open == std::string_view::npos) break;
    // The search begins after the four characters of the opening, so the dashes of "<!-->" can't
    // serve as its own close.
    std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) break;  // no later comment can close either
    out.append(text, at, open - at);
    at = close + 3;
  }
  // After an unclosed comment, the text from its opening onwards is kept as it is.
  out.append(text, at);
  return out;
}

// Removes four kinds of elements together with their content, from the opening name to the first
// closing tag of the same name. An opening without a close stays, and its tag is left to a later
// pass.
std::string dropHiddenElements(std::string_view text) {
  static constexpr std::array<std::string_view, 4> names{"script", "style", "head", "svg"};
  // Per name, the last search for a closing tag: where it began and what it found.
  struct Search {
    // The largest value marks a name not yet searched for. With "from" set and "start" empty, a
    // search has run and found nothing.
    std::size_t from = std::string_view::npos;
    std::optional<std::size_t> start, end;
  };
  std::array<Search, 4> searches;
  auto findClose = [&](std::size_t which, std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
    Search& s = searches[which];
    // An earlier search that began at or before this point still answers if its find lies at or
    // after it. With openings at 0 and 50 and the close at 90, the second opening reuses the 90.
    // The scan for a name thus never covers the same stretch twice.
    if (s.from != std::string_view::npos && s.from <= from) {
      if (!s.start) return std::nullopt;  // none from an earlier point, so none from here
      if (*s.start >= from) return std::pair{*s.start, *s.end};
    }
    s.from = from;
    for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
      if (auto end = closingTag(text, at, names[which])) {
        s.start = at;
        s.end = end;
        return std::pair{at, *end};
      }
    }
    // A failed search must clear the old find, so that later calls see there is nothing further
    // on.
    s.start.reset();
    return std::nullopt;
  };

  std::string out;
  std::size_t copied = 0;
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    std::optional<std::size_t> matchEnd;
    for (std::size_t which = 0; which < names.size() && !matchEnd; ++which) {
      const std::string_view name = names[which];
      // A word character after the name means a longer name: "<header>" begins with "head" but
      // goes on with "e", so it is kept.
      if (!startsWithNoCase(text, at + 1, name) || isWordAt(text, at + 1 + name.size())) continue;
      if (auto close = findClose(which, at + 1 + name.size())) matchEnd = close->second;
    }
    if (matchEnd) {
      out.append(text, copied, at - copied);
      copied = *matchEnd;
      // The scan resumes behind the removed element, so openings inside it are not considered.
      at = text.find('<', copied);
    } else {
      at = text.find('<', at + 1);
    }
  }
  out.append(text, copied);
  return out;
}

std::string collapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (std::size_t n = spaceLength(text, at)) {
      out += ' ';
      at = skipSpaces(text, at + n);
    } else {
      // Bytes are copied singly. The later bytes of a multi-byte character decode as invalid,
      // which is not white space, so they follow their first byte unchanged.
      out += text[at++];
    }
  }
  return out;
}

// Replaces tags that `match` recognises at a "<"; match returns the end of
// the tag and its replacement, or nothing.
template <typename Match>
std::string replaceTags(std::string_view text, Match match) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Matches are tested against the input alone. Text put in by a replacement is not scanned again
  // in the same pass.
  for (std::size_t at = text.find('<'); at != std::string_view::npos;) {
    if (auto hit = match(at)) {
      out.append(text, copied, at - copied);
      out.append(hit->second);
      copied = hit->first;
      // The end of a hit must lie beyond its "<", or the loop would not advance.
      at = text.find('<', copied);
    } else {
      at = text.find('<', at + 1);
    }
  }
  out.append(text, copied);
  return out;
}

using Hit = std::optional<std::pair<std::size_t, std::string_view>>;

std::string breaks(std::string_view text) {
  return replaceTags(text, [&](std::size_t at) -> Hit {
    if (!startsWithNoCase(text, at + 1, "br")) return std::nullopt;
    // The position at + 3 lies just behind "<br". Spaces, then one optional slash, then ">" must
    // follow.
    std::size_t end = skipSpaces(text, at + 3);
    if (end < text.size() && text[end] == '/') ++end;
    if (end < text.size() && text[end] == '>') return std::pair{end + 1, std::string_view("\n")};
    return std::nullopt;
  });
}

// "</" name \s* ">" for any of `names`: the name runs to the first space or ">".
template <std::size_t N>
std::string closings(std::string_view text, const std::array<std::string_view, N>& names, std::string_view by) {
  return replaceTags(text, [&](std::size_t at) -> Hit {
    // A cheap test that rejects opening tags before the list of names is tried.
    if (at + 1 >= text.size() || text[at + 1] != '/') return std::nullopt;
    for (std::string_view name : names) {
      if (auto end = closingTag(text, at, name)) return std::pair{*end, by};
    }
    return std::nullopt;
  });
}

std::string listItems(std::string_view text) {
  // Once a search finds no ">", no later one can either; the flag saves a scan to the end for each
  // further "<".
  bool noMoreCloses = false;
  return replaceTags(text, [&](std::size_t at) -> Hit {
    // The boundary test keeps "<link>" from being taken for a list item.
    if (noMoreCloses || !startsWithNoCase(text, at + 1, "li") || isWordAt(text, at + 3)) return std::nullopt;
    std::size_t close = text.find('>', at + 3);
    if (close == std::string_view::npos) {
      noMoreCloses = true;
      return std::nullopt;
    }
    return std::pair{close + 1, std::string_view("- ")};
  });
}

std::string remainingTags(std::string_view text) {
  bool noMoreCloses = false;
  return replaceTags(text, [&](std::size_t at) -> Hit {
    // A tag needs at least one character between its brackets, so "<>" stays in the text, as does
    // a "<" with no ">" anywhere after it.
    if (noMoreCloses || at + 1 >= text.size() || text[at + 1] == '>') return std::nullopt;
    std::size_t close = text.find('>', at + 1);
    if (close == std::string_view::npos) {
      noMoreCloses = true;
      return std::nullopt;
    }
    return std::pair{close + 1, std::string_view()};
  });
}

// Narrower than isSpace: line feeds and the line and paragraph separators don't count, so trimming
// a line can't remove a break.
bool isLineSpace(char32_t c) {
  return c == '\t' ||
         (c >= 0x80 ? utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS : c == ' ');
}

// Trims tabs and space separators (not line breaks) from both ends.
std::string_view trimLine(std::string_view line) {
  while (!line.empty()) {
    auto [c, n] = decodeAt(line, 0);
    if (!isLineSpace(c)) break;
    line.remove_prefix(n);
  }
  while (!line.empty()) {
    // To read the last character, step back over continuation bytes (10xxxxxx) to its first byte.
    std::size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = decodeAt(line, start);
    // The decoded character has to reach exactly to the end. With stray bytes at the tail it would
    // not, and removing n bytes would cut in the wrong place.
    if (!isLineSpace(c) || start + n != line.size()) break;
    line.remove_suffix(n);
  }
  return line;
}

// The caller must pass a valid code point; decodeEntities checks that first. Four bytes hold the
// longest UTF-8 sequence.
void appendUTF8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Parses all the digits or gives nothing. One leading plus is accepted, and an empty text is
// refused.
std::optional<std::uint32_t> parseNumber(std::string_view digits, int base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after every digit: a value of at most 32 bits times 16 plus 15 fits easily in 64
    // bits, so the sum can't overflow before the test.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Names are matched with their case. For "shy" the answer is an empty string, which removes the
// reference, whereas an unknown name gives no value and stays as written.
std::optional<std::string_view> namedEntity(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> table{{
      {"amp", "&"},
      {"lt", "<"},
      {"gt", ">"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", " "},
      {"mdash", "\u2014"},
      {"ndash", "\u2013"},
      {"hellip", "\u2026"},
      {"lsquo", "\u2018"},
      {"rsquo", "\u2019"},
      {"ldquo", "\u201C"},
      {"rdquo", "\u201D"},
      {"copy", "\u00A9"},
      {"reg", "\u00AE"},
      {"shy", ""},
  }};
  for (auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string decodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text, at, amp - at);
    // Look for ";" among the next 12 characters.
    std::size_t semi = std::string_view::npos;
    // The limit counts characters, not bytes, and keeps a lone "&" from searching far ahead. In
    // "&hellip;" the ";" is the seventh character after the "&".
    std::size_t pos = amp + 1;
    for (int seen = 0; seen < 12 && pos < text.size(); ++seen) {
      if (text[pos] == ';') {
        semi = pos;
        break;
      }
      pos += decodeAt(text, pos).second;
    }
    std::optional<std::string> replacement;
    if (semi != std::string_view::npos) {
      std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (name.starts_with("#x") || name.starts_with("#X") || name.starts_with("#")) {
        // Either form ends in the same parser: "#x41" is read as 41 in base 16 and "#65" as 65 in
        // base 10, both giving "A".
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        auto code = parseNumber(name.substr(hex ? 2 : 1), hex ? 16 : 10);
        // Values beyond the Unicode range and surrogates have no UTF-8 form, so such references
        // remain as text.
        if (code && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF)) {
          replacement.emplace();
          appendUTF8(*replacement, *code);
        }
      } else if (auto named = namedEntity(name)) {
        replacement = std::string(*named);
      }
    }
    if (replacement) {
      out += *replacement;
      // Continuing behind the ";" means a replacement is not decoded again: "&amp;lt;" gives
      // "&lt;", not "<".
      at = semi + 1;
    } else {
      out += '&';
      // Just the "&" is consumed, so a reference starting inside the rejected stretch is still
      // found: "&&amp;" gives "&&".
      at = amp + 1;
    }
  }
  out.append(text, at);
  return out;
}

std::string text(std::string_view html) {
  static constexpr std::array<std::string_view, 20> blocks{
      "p",          "div",     "h1",      "h2",    "h3", "h4", "h5",  "h6",    "li", "tr",
      "blockquote", "section", "article", "title", "dt", "dd", "pre", "table", "ul", "ol"};
  static constexpr std::array<std::string_view, 2> cells{"td", "th"};

  // The order matters. Comments and hidden elements go first, so that tags inside them have no
  // effect.
  std::string s = dropComments(html);
  s = dropHiddenElements(s);
  // Has to come before any pass that inserts line feeds or tabs, since it would turn those into
  // spaces as well. After it, the line feeds in the text are those put in for tags.
  s = collapseSpaces(s);
  s = breaks(s);
  s = closings(s, blocks, "\n\n");
  s = listItems(s);
  s = closings(s, cells, "\t");
  // Removes every tag still standing, so it must follow the passes that give some tags a meaning.
  s = remainingTags(s);
  // Comes last so that "&lt;b&gt;" ends up as the visible text "<b>"; decoded earlier, it would be
  // removed as a tag.
  s = decodeEntities(s);

  std::string out;
  // Starting as true drops blank lines at the top.
  bool previousEmpty = true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line = trimLine(std::string_view(s).substr(start, end - start));
    // Nested blocks closing together leave several line feeds: "</p></div>" becomes four. Only the
    // first of the empty lines is kept, so paragraphs end up one blank line apart.
    if (!(line.empty() && previousEmpty)) {
      out.append(line);
      out += '\n';
    }
    previousEmpty = line.empty();
    start = end + 1;
  }
  return std::string(OrvaneCore::TextUnits::trimmed(out));
}

}  // namespace ChatKit::HTMLText
