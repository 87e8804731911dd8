/*
 * Splits reply text into Markdown, math, diagram, chart and artifact segments. segments() goes
 * through the lines: a fenced block becomes a rich segment or stays Markdown code, while the lines
 * between blocks gather in a buffer that splitMath() scans for formulas, so fenced code never
 * reaches the math scan. Inline formulas stay inside the Markdown as image links whose address
 * mathURL() writes and parseMathURL() reads back; display formulas alone on their lines become
 * segments of their own. Equality and hash go by the segment's kind.
 */
#include "OrvaneCore/richtext/RichText.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include <textcoding/Base64.hpp>
#include <textcoding/UTF8.hpp>

#include "OrvaneCore/richtext/ArtifactPage.hpp"
#include "OrvaneCore/coding/Hashing.hpp"
#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore {

// Compares only the fields listed for the kind, so values left in the others don't matter. The
// hash at the end of the file must keep to these fields, or equal segments could hash differently.
bool RichTextSegment::operator==(const RichTextSegment& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::markdown:
    case Kind::math:
    case Kind::mermaid: return text == other.text;
    case Kind::artifact: return artifactKind == other.artifactKind && text == other.text && code == other.code;
    case Kind::chart: return chart == other.chart && text == other.text && code == other.code;
  }
  return false;
}

namespace RichText {

namespace {

using Characters = std::vector<std::string_view>;

// Lines cut at every line feed that is a character of its own (a CR LF pair
// is one character and no line feed); empty lines are kept.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    lines.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

char32_t first(std::string_view character) { return TextUnits::firstCodePoint(character); }
bool isWhiteSpace(std::string_view character) { return TextUnits::isWhiteSpace(first(character)); }
bool isLetterOrNumber(std::string_view character) {
  const auto c = first(character);
  return TextUnits::isLetter(c) || TextUnits::isNumeric(c);
}
bool isSpaceOrTab(std::string_view character) { return character == " " || character == "\t"; }

std::string joined(const Characters& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// Where `delimiter` next stands from `i`: on this line only, or across lines
// up to a blank line. A backslash skips the character after it.
std::optional<std::size_t> findClosing(const Characters& chars, std::size_t i,
                                       std::span<const std::string_view> delimiter, bool singleLine) {
  const std::size_t n = chars.size();
  const std::size_t d = delimiter.size();
  while (i + d <= n) {
    if (chars[i] == "\n") {
      if (singleLine) return std::nullopt;
      std::size_t j = i + 1;
      while (j < n && isSpaceOrTab(chars[j])) ++j;
      if (j < n && chars[j] == "\n") return std::nullopt;
    }
    // Tested before the backslash rule below, because the closers "\)" and "\]" themselves begin
    // with a backslash.
    if (std::equal(delimiter.begin(), delimiter.end(), chars.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    i += chars[i] == "\\" ? 2 : 1;
  }
  return std::nullopt;
}

// Only spaces and tabs between the line's start and `at`.
bool startsLine(const Characters& chars, std::size_t at) {
  while (at > 0) {
    const auto c = chars[--at];
    if (c == "\n") return true;
    if (!isSpaceOrTab(c)) return false;
  }
  return true;
}

// Only spaces, tabs, carriage returns and ".,;" from `at` to the line's end.
bool endsLine(const Characters& chars, std::size_t at) {
  for (; at < chars.size(); ++at) {
    const auto c = chars[at];
    if (c == "\n") return true;
    if (!isSpaceOrTab(c) && c != "\r" && c != "." && c != "," && c != ";") return false;
  }
  return true;
}

// The segment list with the merging rule for Markdown pieces.
class SegmentList {
 public:
  // Joins the text to a Markdown segment at the end of the list, so no two neighbours are both
  // Markdown; an empty text adds no segment.
  void addMarkdown(std::string text) {
    if (!list_.empty() && list_.back().kind == RichTextSegment::Kind::markdown) {
      list_.back().text += text;
    } else if (!text.empty()) {
      list_.push_back(RichTextSegment::markdown(std::move(text)));
    }
  }
  void add(RichTextSegment segment) {
    if (segment.kind == RichTextSegment::Kind::markdown) return addMarkdown(std::move(segment.text));
    list_.push_back(std::move(segment));
  }
  std::vector<RichTextSegment> take() { return std::move(list_); }

 private:
  std::vector<RichTextSegment> list_;
};

// Text holding none of these is returned as one Markdown segment without being split. A new block
// language or math delimiter needs a marker here that its text is bound to contain, or it goes
// unnoticed in texts without the others.
constexpr std::array<std::string_view, 6> fastPathMarkers{"$", "\\(", "\\[", "mermaid", "<", "vega"};

std::string joinLines(std::span<const std::string_view> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Reads a line as the start of a fenced block: at most three spaces, then three or more equal
// markers. "~~~~ Mermaid x" gives marker ~, length 4 and language "mermaid".
std::optional<Fence> openingFence(std::string_view line) {
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  if (indent > 3 || indent == line.size()) return std::nullopt;
  const char marker = line[indent];
  if (marker != '`' && marker != '~') return std::nullopt;
  std::size_t end = indent;
  while (end < line.size() && line[end] == marker) ++end;
  const std::size_t length = end - indent;
  if (length < 3) return std::nullopt;
  auto info = line.substr(end);
  while (!info.empty() && (info.front() == ' ' || info.front() == '\t')) info.remove_prefix(1);
  while (!info.empty() && (info.back() == ' ' || info.back() == '\t')) info.remove_suffix(1);
  // Backticks later on the line mean inline code such as "```a```", not a block.
  if (marker == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  const auto word = info.substr(0, info.find(' '));
  return Fence{marker, length, TextUnits::lowercased(word)};
}

// The run may be longer than the opener's but not shorter, so a block opened with four backticks
// can show a line of three. No language may follow.
bool isClosingFence(std::string_view line, char marker, std::size_t length) {
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  if (indent > 3) return false;
  std::size_t end = indent;
  while (end < line.size() && line[end] == marker) ++end;
  if (end - indent < length) return false;
  return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(end), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// One pass over the characters with p as the read position. out gathers Markdown; a display
// formula ends that run and begins a new one. Each branch moves p forward, also when a delimiter
// turns out to be plain text, so the loop ends.
std::vector<RichTextSegment> splitMath(std::string_view text) {
  const auto chars = TextUnits::characters(text);
  const std::size_t n = chars.size();
  std::vector<RichTextSegment> result;
  std::string out;
  const auto emitInline = [&](std::string_view latex, bool display) {
    out += "![math](";
    out += mathURL(latex, display);
    out += ')';
  };
  const auto emitDisplay = [&](std::string_view latex) {
    if (!out.empty()) result.push_back(RichTextSegment::markdown(std::exchange(out, {})));
    result.push_back(RichTextSegment::math(std::string(latex)));
  };
  std::size_t p = 0;
  while (p < n) {
    const auto c = chars[p];
    if (c == "`") {
      // A code span is copied untouched, so a dollar sign inside it is no formula. It ends at a
      // run of exactly k backticks: in "``a`b``" k is 2, the single one is stepped over and the
      // last two close it. Without such a run only the opening backticks are copied, and scanning
      // goes on right after them.
      std::size_t k = 0;
      while (p + k < n && chars[p + k] == "`") ++k;
      std::optional<std::size_t> end;
      for (std::size_t j = p + k; j < n && !end;) {
        if (chars[j] != "`") {
          ++j;
          continue;
        }
        std::size_t m = 0;
        while (j + m < n && chars[j + m] == "`") ++m;
        if (m == k) end = j + m;
        j += m;
      }
      const std::size_t to = end.value_or(p + k);
      out += joined(chars, p, to);
      p = to;
    } else if (c == "\\" && p + 1 < n && (chars[p + 1] == "(" || chars[p + 1] == "[")) {
      const bool square = chars[p + 1] == "[";
      const std::array<std::string_view, 2> closing{"\\", square ? "]" : ")"};
      const auto r = findClosing(chars, p + 2, closing, false);
      const std::string content = r ? joined(chars, p + 2, *r) : std::string();
      const auto latex = TextUnits::trimmed(content);
      // With no closer, or nothing but white space inside, the delimiter stays as text and what
      // follows is scanned anew.
      if (!r || latex.empty()) {
        out += joined(chars, p, p + 2);
        p += 2;
        continue;
      }
      // Within a sentence the square form stays inline but keeps its display flag. *r + 2 is just
      // past the two closing characters.
      if (square && startsLine(chars, p) && endsLine(chars, *r + 2))
        emitDisplay(latex);
      else
        emitInline(latex, square);
      p = *r + 2;
    } else if (c == "\\") {
      // Copies the escaped character along, so "\$" opens no formula; min covers a backslash at
      // the very end.
      out += joined(chars, p, std::min(p + 2, n));
      p += 2;
    } else if (c == "$" && p + 1 < n && chars[p + 1] == "$") {
      static constexpr std::array<std::string_view, 2> closing{"$", "$"};
      const auto r = findClosing(chars, p + 2, closing, false);
      const std::string content = r ? joined(chars, p + 2, *r) : std::string();
      const auto latex = TextUnits::trimmed(content);
      if (!r || latex.empty()) {
        out += "$$";
        p += 2;
        continue;
      }
      if (startsLine(chars, p) && endsLine(chars, *r + 2))
        emitDisplay(latex);
      else
        emitInline(latex, true);
      p = *r + 2;
    } else if (c == "$") {
      const std::string_view before = p > 0 ? chars[p - 1] : std::string_view(" ");
      std::optional<std::size_t> g;
      // A single dollar sign is often money, so the rules are strict: no white space just inside
      // either sign, no letter or digit before the first and no digit after the second. In "costs
      // $5 and $10" the second sign has a space before it and a digit after it, so both stay text.
      if (p + 1 < n && !isWhiteSpace(chars[p + 1]) && !isLetterOrNumber(before)) {
        static constexpr std::array<std::string_view, 1> closing{"$"};
        g = findClosing(chars, p + 1, closing, true);
        if (g &&
            (*g == p + 1 || isWhiteSpace(chars[*g - 1]) || (*g + 1 < n && TextUnits::isNumeric(first(chars[*g + 1])))))
          g.reset();
      }
      if (!g) {
        out += '$';
        p += 1;
        continue;
      }
      const std::string content = joined(chars, p + 1, *g);
      emitInline(TextUnits::trimmed(content), false);
      p = *g + 1;
    } else {
      out += c;
      p += 1;
    }
  }
  if (!out.empty()) result.push_back(RichTextSegment::markdown(std::move(out)));
  return result;
}

std::vector<RichTextSegment> segments(std::string_view text, bool richBlocks) {
  const bool anyMarker = std::any_of(fastPathMarkers.begin(), fastPathMarkers.end(), [&](std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
  });
  if (!anyMarker) {
    if (text.empty()) return {};
    return {RichTextSegment::markdown(std::string(text))};
  }
  const auto lines = splitLines(text);
  const std::size_t n = lines.size();
  SegmentList list;
  std::string pending;
  // Runs splitMath on the gathered lines as one text, so a formula may span lines. Must be called
  // before a block is added, or the text before the block would land after it.
  const auto flush = [&] {
    if (pending.empty()) return;
    for (auto& piece : splitMath(pending)) list.add(std::move(piece));
    pending.clear();
  };
  std::size_t j = 0;
  while (j < n) {
    const auto fence = openingFence(lines[j]);
    if (!fence) {
      pending += lines[j];
      // The last line had no line feed to put back.
      if (j != n - 1) pending += '\n';
      ++j;
      continue;
    }
    std::optional<std::size_t> close;
    for (std::size_t b = j + 1; b < n && !close; ++b)
      if (isClosingFence(lines[b], fence->marker, fence->length)) close = b;

    // Without richBlocks a fenced block stays code, though math in the text between blocks is
    // still split out.
    if (close && richBlocks) {
      const std::span<const std::string_view> all(lines);
      const std::string inner = joinLines(all.subspan(j + 1, *close - j - 1));
      const std::string whole = joinLines(all.subspan(j, *close - j + 1));
      std::optional<RichTextSegment> rich;
      if (fence->language == "mermaid") {
        const auto source = TextUnits::trimmed(inner);
        // A blank diagram leaves rich unset, so the block is kept as code.
        if (!source.empty()) rich = RichTextSegment::mermaid(std::string(source));
      } else {
        if (std::find(chartLanguages.begin(), chartLanguages.end(), fence->language) != chartLanguages.end()) {
          try {
            rich = RichTextSegment::chartBlock(ChartSpec::parse(inner), inner, whole);
          } catch (const ChartSpec::Failure&) {
            // Not a chart we can draw: perhaps an artifact, else code.
          }
        }
        if (!rich)
          if (auto kind = ArtifactPage::kind(fence->language, inner))
            rich = RichTextSegment::artifact(*kind, inner, whole);
      }
      if (rich) {
        flush();
        list.add(std::move(*rich));
        j = *close + 1;
        continue;
      }
    }
    // A plain block; an unclosed one takes every remaining line, which the
    // Markdown view shows as an open code block while the reply streams.
    flush();
    const std::size_t last = close.value_or(n - 1);
    std::string block = joinLines(std::span<const std::string_view>(lines).subspan(j, last - j + 1));
    if (last != n - 1) block += '\n';
    // Added directly rather than through pending, so dollar signs in the code are not read as
    // math.
    list.addMarkdown(std::move(block));
    j = last + 1;
  }
  flush();
  return list.take();
}

// The characters used include no closing parenthesis, so the address can stand in a Markdown link
// whatever the LaTeX contains. An inline "x" encodes to "eA==" and ends up as the scheme followed
// by ":i/eA".
std::string mathURL(std::string_view latex, bool display) {
  std::string encoded =
      textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(latex.data()), latex.size()));
  std::string out = std::string(mathScheme) + (display ? ":d/" : ":i/");
  out.reserve(out.size() + encoded.size());
  for (char c : encoded) {
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

// Reverses mathURL(): checks the scheme and the kind, swaps the two characters back and restores
// the dropped padding, so "eA" becomes "eA==" again. A step that fails gives nullopt, and so do
// decoded bytes that are not valid UTF-8.
std::optional<MathAddress> parseMathURL(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || address.substr(0, colon) != mathScheme) return std::nullopt;
  auto rest = address.substr(colon + 1);
  if (!rest.starts_with("d/") && !rest.starts_with("i/")) return std::nullopt;
  const bool display = rest.front() == 'd';
  rest.remove_prefix(2);
  std::string standard;
  standard.reserve(rest.size() + 3);
  for (char c : rest) standard += c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = textcoding::base64Decode(standard);
  if (!bytes) return std::nullopt;
  std::string latex(bytes->begin(), bytes->end());
  if (!textcoding::isValidUTF8(latex)) return std::nullopt;
  return MathAddress{std::move(latex), display};
}

}  // namespace RichText

}  // namespace OrvaneCore

// Feeds only fields that operator== compares for the same kind, so equal segments hash alike. The
// kind seeds the hash, which helps to keep a math and a mermaid segment with the same text apart.
std::size_t std::hash<OrvaneCore::RichTextSegment>::operator()(const OrvaneCore::RichTextSegment& segment) const {
  using Kind = OrvaneCore::RichTextSegment::Kind;
  std::size_t seed = std::hash<int>{}(static_cast<int>(segment.kind));
  const auto feed = [&](std::string_view text) { OrvaneCore::hashCombine(seed, std::hash<std::string_view>{}(text)); };
  switch (segment.kind) {
    case Kind::markdown:
    case Kind::math:
    case Kind::mermaid: feed(segment.text); break;
    case Kind::artifact:
      feed(OrvaneCore::rawValue(segment.artifactKind));
      feed(segment.text);
      feed(segment.code);
      break;
    // Equal charts have equal codes, which is enough for the hash.
    case Kind::chart: feed(segment.code); break;
  }
  return seed;
}
