// The Markdown subset of the chat page: blocks cut line by line by hand, the
// inline emphasis and links by ICU regular expressions (they need lookbehind,
// lazy repetition and Unicode classes), compiled once.
#include <ChatKit/export/ChatHTML.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <OrvaneCore/text/TextEdits.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::ChatHTML {
namespace {

namespace TU = OrvaneCore::TextUnits;

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

// ---- Inline conversion ----------------------------------------------------

// Each find of a pattern may take this many of the engine's time steps
// (about a millisecond each); all seven together at most lineBudget, and the
// lines of one text together at most textBudget. Past a budget a line is
// written escaped without emphasis, so a hostile text costs bounded time.
constexpr std::int32_t findTimeLimit = 1000;
constexpr std::chrono::milliseconds lineBudget{1000};
constexpr std::chrono::milliseconds textBudget{3000};
using Clock = std::chrono::steady_clock;

// Declared ahead because Converter needs it before its body appears further down; both unnamed
// namespaces in this source are one and the same.
std::string inlineWithin(std::string_view line, Clock::time_point textDeadline);

// A null pattern stands for an expression that did not compile; replaceAll then leaves the text as
// it is and the other patterns still run.
struct Replacement {
  std::unique_ptr<icu::RegexPattern> pattern;
  icu::UnicodeString replacement;
};

// Compiled at the first call and kept for the rest of the program. The patterns are only read
// afterwards; each replaceAll makes its own matcher, which holds the state of the search.
const std::array<Replacement, 7>& replacements() {
  static const std::array<Replacement, 7> table = [] {
    // The order matters. Images go first and shrink to their alt text, otherwise the link pattern
    // would match the part after "!" and leave the mark standing. Double markers go before single
    // ones, so "**a**" is bold before the italic pattern looks at asterisks. The lookarounds of
    // the single markers keep "2*3*4" and "snake_case_name" unchanged. A link needs http, https or
    // mailto; with another scheme it stays as typed.
    const std::array<std::pair<const char*, const char*>, 7> source{{
        {R"(!\[([^\]]*)\]\([^)\s]*\))", "$1"},
        {R"(\[([^\]]+)\]\(((?:https?://|mailto:)[^)\s]+)\))", "<a href=\"$2\">$1</a>"},
        {R"(\*\*(?=\S)(.+?)(?<=\S)\*\*)", "<b>$1</b>"},
        {R"(__(?=\S)(.+?)(?<=\S)__)", "<b>$1</b>"},
        {R"((?<![\*\w])\*(?=[^\s\*])(.+?)(?<=[^\s\*])\*(?![\*\w]))", "<i>$1</i>"},
        {R"((?<![\w_])_(?=[^\s_])(.+?)(?<=[^\s_])_(?![\w_]))", "<i>$1</i>"},
        {R"(~~(?=\S)(.+?)(?<=\S)~~)", "<s>$1</s>"},
    }};
    std::array<Replacement, 7> compiled;
    for (std::size_t i = 0; i < source.size(); ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      compiled[i].pattern.reset(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source[i].first), 0, where, status));
      if (U_FAILURE(status)) compiled[i].pattern.reset();
      compiled[i].replacement = icu::UnicodeString::fromUTF8(source[i].second);
    }
    return compiled;
  }();
  return table;
}

// Every match of the pattern replaced, left to right; false when the engine
// ran out of time or the line's budget is spent.
bool replaceAll(const Replacement& r, icu::UnicodeString& text, Clock::time_point deadline) {
  if (!r.pattern) return true;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(r.pattern->matcher(text, status));
  if (U_FAILURE(status)) return false;
  // The limit applies to each find, not to the whole loop; the deadline test after every match
  // bounds the sum.
  matcher->setTimeLimit(findTimeLimit, status);
  // The matcher refers to `text` rather than copying it, so the output is collected separately and
  // `text` is replaced only after appendTail.
  icu::UnicodeString result;
  while (matcher->find(status) && U_SUCCESS(status)) {
    matcher->appendReplacement(result, r.replacement, status);
    if (U_FAILURE(status) || Clock::now() > deadline) return false;
  }
  // A timeout also makes find return false, so without this test it would pass for the normal end
  // of the matches.
  if (U_FAILURE(status)) return false;
  matcher->appendTail(result);
  text = std::move(result);
  // Tested once more because the last find, or a pattern without a match, may have used up the
  // time without entering the loop body.
  return Clock::now() <= deadline;
}

// Placeholders U+0001 k U+0002 replaced by the stored code spans.
std::string restoreCodeSpans(const std::string& text, const std::vector<std::string>& spans) {
  if (spans.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x01') {
      // Reads at most 11 digits, so a long run of digits cannot overflow a 64-bit k. Only a
      // complete placeholder with a stored index is replaced; anything else is copied character by
      // character.
      std::size_t j = i + 1;
      std::size_t k = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 12) k = k * 10 + (text[j++] - '0');
      if (j > i + 1 && j < text.size() && text[j] == '\x02' && k < spans.size()) {
        out += spans[k];
        // i now stands on the closing U+0002, and the loop's own increment steps past it.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---- Block conversion -----------------------------------------------------

// Compares whole characters: ">" followed by a combining mark is another
// character than ">". The prefixes are ASCII.
bool startsWith(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  if (prefix.empty() || s.size() == prefix.size()) return true;
  // Looks at the character that begins with the prefix's last byte: if it is longer than one byte,
  // a mark is attached to it. "- " followed by U+0301 gives a three-byte character, so the line is
  // no list item.
  return TU::leadingCharacters(s.substr(prefix.size() - 1), 1).size() == 1;
}

// True for the cells of a row like "|:--|--:|". An empty cell makes it an ordinary row, so a blank
// table row is kept.
bool isAlignmentRow(const std::vector<std::string>& cells) {
  for (const auto& cell : cells) {
    if (cell.empty()) return false;
    for (char c : cell)
      if (c != '-' && c != ':' && c != ' ') return false;
  }
  return true;
}

// At least three of the same mark, with spaces allowed between them: "---" and "* * *" are rules,
// "--" and "-*-" are not.
bool isRule(std::string_view trimmed) {
  if (trimmed.size() < 3) return false;
  const char first = trimmed.front();
  if (first != '-' && first != '*' && first != '_') return false;
  std::size_t count = 0;
  for (char c : trimmed) {
    if (c == first)
      ++count;
    else if (c != ' ')
      return false;
  }
  return count >= 3;
}

// The fence's language: the leading run of letters, numbers and "+-#_.".
std::string fenceLanguage(std::string_view info) {
  // Stops at the first character outside the set, so "c++ title" gives "c++" and "{x}" gives no
  // language.
  std::string language;
  for (std::string_view ch : TU::characters(TU::trimmedHorizontally(info))) {
    const char32_t c = TU::firstCodePoint(ch);
    const bool allowed = TU::isLetter(c) || TU::isNumeric(c) ||
                         (ch.size() == 1 && std::string_view("+-#_.").find(ch[0]) != std::string_view::npos);
    if (!allowed) break;
    language += ch;
  }
  return language;
}

// Turns one text into HTML line by line. At most one of paragraph, list, table, quote and fence is
// open at a time: `line` closes the others before it starts or extends one, which keeps the output
// in the order of the input. Paragraphs, tables, quotes and code are collected and written when
// they end, while list items go to `out_` at once and leave their tags open in `lists_`. An object
// serves one `run`, which moves the output away.
class Converter {
 public:
  Converter(int depth, Clock::time_point deadline) : depth_(depth), deadline_(deadline) {}

  std::string run(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Takes the carriage return off CRLF line ends, so it does not end up in code lines.
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      line(raw);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // A fence still open at the end of the text is written as code too, without a language class.
    if (fenceOpen_) out_ += "<pre><code>" + escape(joined(code_, "\n")) + "</code></pre>";
    flushParagraph();
    closeLists();
    flushTable();
    flushQuote();
    return std::move(out_);
  }

 private:
  void line(std::string_view raw) {
    const std::string_view trimmed = TU::trimmedHorizontally(raw);
    if (fenceOpen_) {
      // The closing line needs at least as many marks as the opening one and nothing else. After
      // "````" a line "```" is still code, and "`````" closes.
      if (startsWith(trimmed, fenceMarker_) && trimmed.find_first_not_of(fenceMarker_[0]) == std::string_view::npos) {
        out_ += "<pre><code";
        if (!fenceLanguage_.empty()) out_ += " class=\"language-" + escape(fenceLanguage_) + "\"";
        out_ += ">" + escape(joined(code_, "\n")) + "</code></pre>";
        fenceOpen_ = false;
        code_.clear();
      } else {
        // Code keeps the raw line, because the trimmed one has lost its indentation.
        code_.emplace_back(raw);
      }
      return;
    }
    if (startsWith(trimmed, "```") || startsWith(trimmed, "~~~")) {
      flushParagraph();
      closeLists();
      flushTable();
      flushQuote();
      // The search finds nothing when the line consists of marks only; the minimum then makes the
      // whole line the marker and the language empty.
      const std::size_t markerEnd = std::min(trimmed.find_first_not_of(trimmed[0]), trimmed.size());
      fenceMarker_ = std::string(trimmed.substr(0, markerEnd));
      fenceLanguage_ = fenceLanguage(trimmed.substr(markerEnd));
      fenceOpen_ = true;
      return;
    }
    if (startsWith(trimmed, ">")) {
      flushParagraph();
      closeLists();
      flushTable();
      // Drops the mark and at most one space. Further indentation stays for nested lists, and in
      // ">> a" the remaining "> a" becomes an inner quote in the next conversion.
      std::string_view rest = trimmed.substr(1);
      if (startsWith(rest, " ")) rest.remove_prefix(1);
      quote_.emplace_back(rest);
      return;
    }
    // From here on the line has no ">", which ends a quote; paragraph text after it is not drawn
    // into it.
    flushQuote();
    // A blank line leaves lists open, so items separated by blank lines stay in one list.
    if (trimmed.empty()) {
      flushParagraph();
      flushTable();
      return;
    }
    if (trimmed.size() > 1 && startsWith(trimmed, "|") && trimmed.back() == '|') {
      flushParagraph();
      closeLists();
      auto cells = tableCells(trimmed);
      // The alignment row is dropped wherever it stands; the header is simply the first row kept.
      if (!isAlignmentRow(cells)) rows_.push_back(std::move(cells));
      return;
    }
    flushTable();
    if (const auto level = headingLevel(trimmed)) {
      flushParagraph();
      closeLists();
      const std::string n = std::to_string(*level);
      // Skips the hashes and the space that headingLevel has checked: "## A" has level 2 and its
      // text starts at 3.
      out_ += "<h" + n + ">" + inlineHTML(trimmed.substr(static_cast<std::size_t>(*level) + 1)) + "</h" + n + ">";
      return;
    }
    // Must come before the list test, which would take "- - -" for an item with the text "- -".
    if (isRule(trimmed)) {
      flushParagraph();
      closeLists();
      out_ += "<hr>";
      return;
    }
    // Needs the raw line, since the indentation decides the nesting.
    if (auto item = listItem(raw)) {
      flushParagraph();
      placeItem(item->indent, item->tag);
      out_ += inlineHTML(item->text);
      return;
    }
    // An indented line without a marker continues the open item, even after a blank line: "- a",
    // "", "  b" gives one item with a line break.
    if (!lists_.empty() && paragraph_.empty() && startsWith(raw, " ")) {
      out_ += "<br>" + inlineHTML(trimmed);
      return;
    }
    closeLists();
    paragraph_.emplace_back(trimmed);
  }

  // Opens the place for one item and leaves its <li> open, so that its text, continuation lines
  // and nested lists land inside it. Items at 0, 2 and 0 give a list, a list within its first
  // item, and then, after closing the inner one, a second outer item. The same indent with another
  // tag closes the old list and starts a new one. Indents in `lists_` therefore rise strictly
  // towards the end.
  void placeItem(int indent, const std::string& tag) {
    if (lists_.empty() || indent <= lists_.back().first + 1) {
      while (!lists_.empty() && indent < lists_.back().first) closeInnermost();
      if (!lists_.empty() && lists_.back().first == indent && lists_.back().second == tag) {
        out_ += "</li><li>";
        return;
      }
      while (!lists_.empty() && lists_.back().first >= indent) closeInnermost();
    }
    out_ += "<" + tag + "><li>";
    lists_.emplace_back(indent, tag);
  }

  void closeInnermost() {
    out_ += "</li></" + lists_.back().second + ">";
    lists_.pop_back();
  }
  void closeLists() {
    while (!lists_.empty()) closeInnermost();
  }

  void flushParagraph() {
    if (paragraph_.empty()) return;
    out_ += "<p>";
    // Line breaks inside a paragraph are kept as <br>, not joined with a space.
    for (std::size_t i = 0; i < paragraph_.size(); ++i) out_ += (i ? "<br>" : "") + inlineHTML(paragraph_[i]);
    out_ += "</p>";
    paragraph_.clear();
  }

  void flushTable() {
    if (rows_.empty()) return;
    out_ += "<table>";
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const char* tag = r == 0 ? "th" : "td";
      out_ += "<tr>";
      for (const auto& cell : rows_[r]) out_ += std::string("<") + tag + ">" + inlineHTML(cell) + "</" + tag + ">";
      out_ += "</tr>";
    }
    out_ += "</table>";
    rows_.clear();
  }

  // A quote converts its lines again, one level deeper; at the deepest level
  // its lines are one escaped paragraph, so that no input nests calls
  // without bound.
  void flushQuote() {
    if (quote_.empty()) return;
    out_ += "<blockquote>";
    // The outermost converter has depth 0, so depth 31 is the last one created. Of 40 leading ">"
    // 32 become block quotes and the other 8 are written as text.
    if (depth_ + 1 < maxQuoteDepth) {
      // Hands on the same deadline; a fresh one for each quote would multiply the time a text may
      // take.
      out_ += Converter(depth_ + 1, deadline_).run(joined(quote_, "\n"));
    } else {
      out_ += "<p>";
      for (std::size_t i = 0; i < quote_.size(); ++i) out_ += (i ? "<br>" : "") + escape(quote_[i]);
      out_ += "</p>";
    }
    out_ += "</blockquote>";
    quote_.clear();
  }

  // Hides the public function of the same name, so calls inside the class share the text's
  // deadline. The public one would grant every line a new budget.
  std::string inlineHTML(std::string_view line) const { return inlineWithin(line, deadline_); }

  int depth_;
  Clock::time_point deadline_;
  std::string out_;
  std::vector<std::string> paragraph_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> quote_;
  bool fenceOpen_ = false;
  std::string fenceMarker_;
  std::string fenceLanguage_;
  std::vector<std::string> code_;
  std::vector<std::pair<int, std::string>> lists_;  // (indent, tag), innermost last
};

}  // namespace

namespace {

std::string inlineWithin(std::string_view line, Clock::time_point textDeadline) {
  // Code spans first, kept aside behind placeholders.
  std::string ordinary;
  std::vector<std::string> spans;
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = line.find('`', position);
    if (open == std::string_view::npos) break;
    const std::size_t runEnd = std::min(line.find_first_not_of('`', open), line.size());
    const std::string_view run = line.substr(open, runEnd - open);
    // A span ends at the next run of the same length, so "``a`b``" holds "a`b". Without a partner
    // the rest of the line remains ordinary text.
    const std::size_t close = line.find(run, runEnd);
    if (close == std::string_view::npos) break;
    ordinary += line.substr(position, open - position);
    spans.push_back("<code>" + escape(line.substr(runEnd, close - runEnd)) + "</code>");
    // The number is the index in `spans`: "a `x` b" becomes "a ", U+0001, "0", U+0002, " b". The
    // patterns thus never see the code, and asterisks in it stay.
    ordinary += '\x01' + std::to_string(spans.size() - 1) + '\x02';
    position = close + run.size();
  }
  ordinary += line.substr(position);

  const auto deadline = std::min(Clock::now() + lineBudget, textDeadline);
  // Once the text's time is spent, the remaining lines leave here without starting the engine.
  if (Clock::now() >= deadline) return escape(line);
  // Escaped before the patterns run, so that the tags they insert survive, and a double quote in a
  // link target is already an entity and cannot end the href.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(escape(ordinary));
  for (const auto& r : replacements())
    if (!replaceAll(r, text, deadline)) return escape(line);
  std::string html;
  text.toUTF8String(html);
  return restoreCodeSpans(html, spans);
}

}  // namespace

// The deadline is set once here and covers the whole text, nested quotes included.
std::string markdown(std::string_view text) { return Converter(0, Clock::now() + textBudget).run(text); }

std::string inlineHTML(std::string_view line) { return inlineWithin(line, Clock::now() + lineBudget); }

// The space after the marker is required: "-a" and "1.5 kg" are no items. "\t10) x" gives indent
// 4, "ol" and "x"; the number itself is not kept.
std::optional<ListItem> listItem(std::string_view line) {
  int indent = 0;
  std::size_t i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) indent += line[i] == ' ' ? 1 : 4;
  const std::string_view rest = line.substr(i);
  for (std::string_view marker : {"- ", "* ", "+ "})
    if (startsWith(rest, marker)) return ListItem{indent, "ul", std::string(rest.substr(2))};
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits < 1 || digits > 9) return std::nullopt;
  const std::string_view after = rest.substr(digits);
  if (startsWith(after, ". ") || startsWith(after, ") ")) return ListItem{indent, "ol", std::string(after.substr(2))};
  return std::nullopt;
}

std::optional<int> headingLevel(std::string_view trimmedLine) {
  std::size_t hashes = 0;
  while (hashes < trimmedLine.size() && trimmedLine[hashes] == '#') ++hashes;
  // "#tag" and seven hashes are no headings. The required space also guarantees that the caller's
  // substr at level + 1 stays within the line.
  if (hashes < 1 || hashes > 6 || !startsWith(trimmedLine.substr(hashes), " ")) return std::nullopt;
  return static_cast<int>(hashes);
}

// Works in two passes. The first splits at unescaped pipes but keeps the backslashes, the second
// removes those directly before a pipe: "|a\|b|c|" gives "a|b" and "c". There is always at least
// one cell, an empty one for "||".
std::vector<std::string> tableCells(std::string_view trimmedLine) {
  const std::string_view inside =
      trimmedLine.size() >= 2 ? trimmedLine.substr(1, trimmedLine.size() - 2) : std::string_view();
  std::vector<std::string> cells;
  std::string current;
  bool escaped = false;
  for (char c : inside) {
    // The character after a backslash is taken as it is, so in "\\|" the second backslash is the
    // escaped one and the pipe separates cells.
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      current += c;
      escaped = true;
    } else if (c == '|') {
      cells.emplace_back(TU::trimmedHorizontally(current));
      current.clear();
    } else {
      current += c;
    }
  }
  cells.emplace_back(TU::trimmedHorizontally(current));
  for (auto& cell : cells) {
    std::string unescaped;
    for (std::size_t i = 0; i < cell.size(); ++i) {
      if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
      unescaped += cell[i];
    }
    cell = std::move(unescaped);
  }
  return cells;
}

}  // namespace ChatKit::ChatHTML
