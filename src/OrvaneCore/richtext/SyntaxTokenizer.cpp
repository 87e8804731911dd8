/*
 * Turns source code into a list of coloured-text tokens for a code view. tokenize resolves the
 * language tag to a canonical name, then hands the code to one of three scanners: a table-driven
 * one that reads a Grammar, one for diffs and one for markup. All three read through a Scan, which
 * cuts the code into characters once, and move an index forward over it; the grammar and markup
 * scanners also collect their result in an Output, which joins plain text into runs. Text that is
 * unknown, plain or too long comes back as a single plain token. The grammar and alias tables are
 * built on first use and then only read.
 */
#include "OrvaneCore/richtext/SyntaxTokenizer.hpp"

#include <algorithm>
#include <array>

#include <utf8proc.h>

#include <textcoding/UTF8.hpp>

#include "OrvaneCore/coding/Hashing.hpp"
#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore::SyntaxTokenizer {

namespace {

using Characters = std::vector<std::string_view>;

// Splits at spaces and skips empty pieces, so a doubled space adds no empty keyword. The last word
// has no space after it: end becomes words.size(), start goes one past it, and the loop stops.
std::unordered_set<std::string> wordSet(std::string_view words) {
  std::unordered_set<std::string> set;
  for (std::size_t start = 0; start <= words.size();) {
    auto end = words.find(' ', start);
    if (end == std::string_view::npos) end = words.size();
    if (end > start) set.emplace(words.substr(start, end - start));
    start = end + 1;
  }
  return set;
}

// Builds each row with an empty keyword set first and fills the sets in a second pass, so the rows
// stay short. The rows are positional and must follow the order of Grammar's fields.
std::unordered_map<std::string, Grammar> makeGrammars() {
  // The keyword sets, each one string split at single spaces.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> keywordSets{{
      {"swift",
       "actor any as associatedtype async await break case catch class continue default defer deinit do else enum "
       "extension fallthrough false fileprivate final for func guard if import in indirect init inout internal is "
       "isolated lazy let mutating nil nonisolated open operator override private protocol public repeat rethrows "
       "return self Self some static struct subscript super switch throw throws true try typealias var weak where "
       "while consuming borrowing macro package"},
      {"python",
       "and as assert async await break class continue def del elif else except False finally for from global if "
       "import in is lambda None nonlocal not or pass raise return True try while with yield match case self"},
      {"javascript",
       "abstract any as async await boolean break case catch class const continue debugger declare default delete do "
       "else enum export extends false finally for from function get if implements import in instanceof interface is "
       "keyof let namespace never new null number of package private protected public readonly return satisfies set "
       "static string super switch this throw true try type typeof undefined unknown var void while with yield"},
      {"json", "true false null"},
      {"shell",
       "if then else elif fi for while until do done case esac in function return exit local export readonly declare "
       "unset set source alias echo cd sudo"},
      {"c",
       "alignas alignof auto bool break case catch char class const constexpr const_cast continue decltype default "
       "delete do double dynamic_cast else enum explicit extern false float for friend goto if inline int long mutable "
       "namespace new noexcept nullptr NULL operator private protected public register reinterpret_cast return short "
       "signed sizeof static static_cast struct switch template this throw true try typedef typename union unsigned "
       "using virtual void volatile while id nil self super YES NO"},
      {"java",
       "abstract assert boolean break byte case catch char class const continue default do double else enum extends "
       "false final finally float for goto if implements import instanceof int interface long native new null package "
       "private protected public record return sealed short static strictfp super switch synchronized this throw "
       "throws transient true try var void volatile while yield"},
      {"kotlin",
       "abstract as break by catch class companion const constructor continue data do else enum false final finally "
       "for fun if import in init inline interface internal is lateinit null object open operator override package "
       "private protected public return sealed super suspend this throw true try typealias val var when where while"},
      {"csharp",
       "abstract as async await base bool break byte case catch char checked class const continue decimal default "
       "delegate do double else enum event explicit extern false finally fixed float for foreach get goto if implicit "
       "in init int interface internal is lock long namespace new null object operator out override params private "
       "protected public readonly record ref return sbyte sealed set short sizeof static string struct switch this "
       "throw true try typeof uint ulong unchecked unsafe ushort using var virtual void volatile while yield"},
      {"go",
       "break case chan const continue default defer else fallthrough false for func go goto if import interface iota "
       "map nil package range return select struct switch true type var any bool byte error float32 float64 int int8 "
       "int16 int32 int64 rune string uint uint8 uint16 uint32 uint64"},
      {"rust",
       "as async await break const continue crate dyn else enum extern false fn for if impl in let loop match mod move "
       "mut pub ref return self Self static struct super trait true type unsafe use where while"},
      {"ruby",
       "alias and begin break case class def defined? do else elsif end ensure false for if in module next nil not or "
       "redo rescue retry return self super then true undef unless until when while yield require require_relative "
       "attr_accessor attr_reader attr_writer private protected public"},
      {"php",
       "abstract and array as break callable case catch class clone const continue declare default do echo else elseif "
       "empty enum extends false final finally fn for foreach function global if implements include instanceof "
       "interface isset list match namespace new null or print private protected public readonly require return static "
       "switch throw trait true try unset use var while yield"},
      {"sql",
       "add all alter and as asc begin between by case check column commit constraint create cross database default "
       "delete desc distinct drop else end exists false foreign from full group having if in index inner insert into "
       "is join key left like limit not null offset on or order outer primary references returning right rollback "
       "select set table then transaction true union unique update values view when where with"},
      {"css", "important inherit initial unset none auto"},
      {"yaml", "true false null yes no on off"},
      {"toml", "true false"},
      {"hcl", "resource data variable output module provider locals terraform true false null for in if"},
      {"docker",
       "FROM RUN CMD LABEL EXPOSE ENV ADD COPY ENTRYPOINT VOLUME USER WORKDIR ARG ONBUILD STOPSIGNAL HEALTHCHECK SHELL "
       "AS"},
      {"make", "ifeq ifneq ifdef ifndef else endif include define endef export .PHONY"},
      {"lua",
       "and break do else elseif end false for function goto if in local nil not or repeat return then true until "
       "while"},
      {"elixir",
       "after and case catch cond def defimpl defmacro defmodule defp defprotocol defstruct do else end false fn for "
       "if import in nil not or quote raise receive require rescue true try unless unquote use when with"},
  }};
  // Most rows share these two values. A row that needs other quotes or another comment pair spells
  // them out.
  const std::vector<char> both{'"', '\''};
  const auto block = std::make_optional(std::pair<std::string, std::string>{"/*", "*/"});
  std::unordered_map<std::string, Grammar> table;
  // name, line comments, block comment, quotes, triple quotes, backtick
  // strings, attribute prefix, capitalised types, case-insensitive keywords,
  // variable prefix, hash headings
  table["swift"] = {{}, {"//"}, block, both, true, false, '@', true, false, std::nullopt, false};
  table["python"] = {{}, {"#"}, std::nullopt, both, true, false, '@', true, false, std::nullopt, false};
  table["javascript"] = {{}, {"//"}, block, both, false, true, '@', true, false, std::nullopt, false};
  table["json"] = {{}, {"//"}, block, both, false, false, std::nullopt, false, false, std::nullopt, false};
  // The variable prefix makes "$HOME" and "${HOME}" attribute tokens. It is separate from the
  // attribute prefix, because what may follow the sign and where the token ends differ.
  table["shell"] = {{}, {"#"}, std::nullopt, both, false, false, std::nullopt, false, false, '$', false};
  table["c"] = {{}, {"//"}, block, both, false, false, '#', true, false, std::nullopt, false};
  table["java"] = {{}, {"//"}, block, both, true, false, '@', true, false, std::nullopt, false};
  table["kotlin"] = {{}, {"//"}, block, both, true, false, '@', true, false, std::nullopt, false};
  table["csharp"] = {{}, {"//"}, block, both, false, false, '#', true, false, std::nullopt, false};
  table["go"] = {{}, {"//"}, block, both, false, true, std::nullopt, true, false, std::nullopt, false};
  // Only the double quote opens a string here. Rust also writes lifetimes such as 'a with an
  // apostrophe, and treating it as a quote would colour the rest of the line as a string.
  table["rust"] = {{}, {"//"}, block, {'"'}, false, false, '#', true, false, std::nullopt, false};
  table["ruby"] = {{}, {"#"}, std::nullopt, both, false, false, '@', true, false, std::nullopt, false};
  table["php"] = {{}, {"//", "#"}, block, both, false, false, std::nullopt, true, false, '$', false};
  // The one row with case-insensitive keywords. Its set is in lower case because the scanner
  // lower-cases the word before the lookup, so "SELECT" is found as "select"; an upper-case entry
  // would never match.
  table["sql"] = {{}, {"--"}, block, both, false, false, std::nullopt, false, true, std::nullopt, false};
  table["css"] = {{}, {"//"}, block, both, false, false, '@', false, false, std::nullopt, false};
  table["yaml"] = {{}, {"#"}, std::nullopt, both, false, false, std::nullopt, false, false, std::nullopt, false};
  table["toml"] = {{}, {"#", ";"}, std::nullopt, both, true, false, std::nullopt, false, false, std::nullopt, false};
  table["hcl"] = {{}, {"#", "//"}, block, both, false, false, std::nullopt, false, false, std::nullopt, false};
  // Keywords are compared as written, and this set is upper case, so "FROM" is a keyword and
  // "from" is plain.
  table["docker"] = {{}, {"#"}, std::nullopt, both, false, false, std::nullopt, false, false, '$', false};
  table["make"] = {{}, {"#"}, std::nullopt, both, false, false, std::nullopt, false, false, '$', false};
  // Both comment forms begin with "--". The scanner tries the block comment first, so "--[[" runs
  // to "]]" instead of ending with the line.
  table["lua"] = {{},           {"--"}, std::pair<std::string, std::string>{"--[[", "]]"},
                  both,         false,  false,
                  std::nullopt, true,   false,
                  std::nullopt, false};
  table["elixir"] = {{}, {"#"}, std::nullopt, both, true, false, '@', true, false, std::nullopt, false};
  // Markdown has no entry in keywordSets, so its words never become keywords. With no quotes
  // listed, only backticks open a string, and apostrophes in prose stay plain.
  table["markdown"] = {{},           {},    std::pair<std::string, std::string>{"<!--", "-->"},
                       {},           false, true,
                       std::nullopt, false, false,
                       std::nullopt, true};
  // at() throws std::out_of_range when a keyword set names a language without a row, so a new
  // language needs its row above before its words are listed.
  for (const auto& [name, words] : keywordSets) table.at(std::string(name)).keywords = wordSet(words);
  return table;
}

// Keys must be lower case and free of spaces, commas, "{" and ":", since canonicalLanguage
// lower-cases and splits the tag before it looks here. The value is returned as it stands, with no
// second lookup, so it must be a grammar name or one of "diff", "markup" and "plain", never
// another alias.
std::unordered_map<std::string, std::string> makeAliases() {
  return {
      {"js", "javascript"},
      {"jsx", "javascript"},
      {"mjs", "javascript"},
      {"cjs", "javascript"},
      {"node", "javascript"},
      {"ts", "javascript"},
      {"tsx", "javascript"},
      {"typescript", "javascript"},
      {"py", "python"},
      {"python3", "python"},
      {"ipython", "python"},
      {"sh", "shell"},
      {"bash", "shell"},
      {"zsh", "shell"},
      {"fish", "shell"},
      {"console", "shell"},
      {"shellscript", "shell"},
      {"terminal", "shell"},
      {"c++", "c"},
      {"cpp", "c"},
      {"cc", "c"},
      {"h", "c"},
      {"hpp", "c"},
      {"objc", "c"},
      {"objective-c", "c"},
      {"objectivec", "c"},
      {"m", "c"},
      {"mm", "c"},
      {"cs", "csharp"},
      {"c#", "csharp"},
      {"kt", "kotlin"},
      {"kts", "kotlin"},
      {"rs", "rust"},
      {"golang", "go"},
      {"rb", "ruby"},
      {"yml", "yaml"},
      {"jsonc", "json"},
      {"json5", "json"},
      {"jsonl", "json"},
      {"ndjson", "json"},
      {"html", "markup"},
      {"xml", "markup"},
      {"svg", "markup"},
      {"xhtml", "markup"},
      {"plist", "markup"},
      {"vue", "markup"},
      {"svelte", "markup"},
      {"patch", "diff"},
      {"udiff", "diff"},
      {"text", "plain"},
      {"txt", "plain"},
      {"plaintext", "plain"},
      {"output", "plain"},
      {"log", "plain"},
      {"scss", "css"},
      {"less", "css"},
      {"postgres", "sql"},
      {"postgresql", "sql"},
      {"mysql", "sql"},
      {"sqlite", "sql"},
      {"psql", "sql"},
      {"md", "markdown"},
      {"dockerfile", "docker"},
      {"makefile", "make"},
      {"mk", "make"},
      {"ini", "toml"},
      {"conf", "toml"},
      {"cfg", "toml"},
      {"env", "toml"},
      {"dotenv", "toml"},
      {"tf", "hcl"},
      {"terraform", "hcl"},
      {"ex", "elixir"},
      {"exs", "elixir"},
  };
}

// Takes a code point, not a character. A "\r\n" pair that forms one character is judged by its
// first code point, the carriage return, and so counts as one break.
bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// One scan's view of the code: its characters and the classes of their
// first code points, computed once.
class Scan {
 public:
  // The characters are views into the caller's buffer, so the code must outlive the Scan. first_
  // runs parallel to chars_: the same index means the same character in both.
  explicit Scan(std::string_view code) : chars_(TextUnits::characters(code)) {
    first_.reserve(chars_.size());
    for (auto c : chars_) first_.push_back(TextUnits::firstCodePoint(c));
  }

  std::size_t size() const { return chars_.size(); }
  std::string_view operator[](std::size_t i) const { return chars_[i]; }
  // The character at `i` is exactly `ch`.
  bool is(std::size_t i, char ch) const { return i < chars_.size() && chars_[i].size() == 1 && chars_[i][0] == ch; }
  // The characters from `i` spell the ASCII `text`.
  bool spells(std::size_t i, std::string_view text) const {
    // Near the end of the code is() answers false for a missing character, so callers may ask at
    // any index without a length check.
    for (std::size_t k = 0; k < text.size(); ++k)
      if (!is(i + k, text[k])) return false;
    return true;
  }
  // This and the class tests below index first_ directly, so i must be below size(). Only is() and
  // spells() accept an index past the end, which is why the scanners check i + 1 < n before they
  // ask about the next character.
  bool isLetter(std::size_t i) const { return TextUnits::isLetter(first_[i]); }
  bool isNumber(std::size_t i) const { return TextUnits::isNumeric(first_[i]); }
  bool isWord(std::size_t i) const { return isLetter(i) || isNumber(i) || is(i, '_'); }
  bool isWhiteSpace(std::size_t i) const { return TextUnits::isWhiteSpace(first_[i]); }
  // The qualified name is needed: inside the class a bare isLineBreak finds this member, and the
  // code point would convert to an index and call it again without end.
  bool isLineBreak(std::size_t i) const { return SyntaxTokenizer::isLineBreak(first_[i]); }
  // The first code point alone is not enough, because a letter followed by a combining mark is one
  // character that starts with an ASCII code point. "\r\n" is the only longer character let
  // through.
  bool isASCII(std::size_t i) const { return first_[i] < 0x80 && (chars_[i].size() == 1 || chars_[i] == "\r\n"); }
  bool isUpper(std::size_t i) const { return utf8proc_isupper(static_cast<utf8proc_int32_t>(first_[i])); }
  bool isLower(std::size_t i) const { return utf8proc_islower(static_cast<utf8proc_int32_t>(first_[i])); }
  // Returns the index of the break itself, or size() when no break follows. Callers choose whether
  // the break belongs to their token.
  std::size_t nextLineBreak(std::size_t i) const {
    while (i < chars_.size() && !isLineBreak(i)) ++i;
    return i;
  }
  std::string text(std::size_t from, std::size_t to) const {
    to = std::min(to, chars_.size());
    if (from >= to) return {};
    // Measures from the start of the first character to the end of the last one by pointer, which
    // holds only while the characters are neighbouring slices of one buffer. This copies the range
    // in one go, with its bytes unchanged.
    return std::string(chars_[from].data(),
                       static_cast<std::size_t>(chars_[to - 1].data() - chars_[from].data()) + chars_[to - 1].size());
  }

 private:
  Characters chars_;
  std::vector<char32_t> first_;
};

// The output list with the pending plain run, so that two plain tokens never
// stand next to each other.
class Output {
 public:
  explicit Output(const Scan& scan) : scan_(scan) {}
  // Extends the pending run instead of adding a token, so the scanners can pass plain text one
  // character at a time.
  void addPlain(std::size_t from, std::size_t to) {
    if (from < to) pending_ += scan_.text(from, to);
  }
  void emit(Kind kind, std::size_t from, std::size_t to) {
    // The pending plain text stands before this token in the code, so it has to go into the list
    // first.
    flush();
    tokens_.push_back({kind, scan_.text(from, to)});
  }
  // Call once, after the scan: it flushes the trailing plain run, which would be lost otherwise,
  // and moves the list out.
  std::vector<Token> take() {
    flush();
    return std::move(tokens_);
  }

 private:
  void flush() {
    // std::exchange leaves pending_ empty, ready for the next run. An empty run adds nothing, so
    // two coloured tokens can follow each other directly.
    if (!pending_.empty()) tokens_.push_back({Kind::plain, std::exchange(pending_, {})});
  }
  const Scan& scan_;
  std::string pending_;
  std::vector<Token> tokens_;
};

// Walks back over spaces and tabs only. In "  # Title" the "#" at index 2 is at a line start,
// while in "a # b" the walk meets "a" and answers false.
bool atLineStart(const Scan& c, std::size_t i) {
  while (i > 0) {
    --i;
    if (c.isLineBreak(i)) return true;
    if (!c.is(i, ' ') && !c.is(i, '\t')) return false;
  }
  return true;
}

// Keys: `string` tokens directly followed by a plain run that starts
// (after spaces) with ":" are keys.
void markStringKeys(std::vector<Token>& tokens) {
  // For {"a": 1} the string token is followed by the plain run ": ", so "a" turns from string into
  // attribute. Only spaces are skipped before the colon; a tab or line break there leaves the
  // token a string. The bound i + 1 keeps the last token, which has no follower, out of the loop
  // and also covers an empty list.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != Kind::string || tokens[i + 1].kind != Kind::plain) continue;
    const auto& next = tokens[i + 1].text;
    const auto colon = next.find_first_not_of(' ');
    if (colon != std::string::npos && next[colon] == ':') tokens[i].kind = Kind::attribute;
  }
}

// At each position the steps are tried in order and the first that matches takes the characters
// from i to end, then the loop goes on at end. Each step takes at least one character, so the loop
// ends and the tokens cover the code in order. The order matters: comments come before strings, so
// a quote inside a comment opens nothing, and a string is taken whole, so a comment marker inside
// it is not seen.
std::vector<Token> tokenizeWithGrammar(std::string_view code, const Grammar& g) {
  const Scan c(code);
  const std::size_t n = c.size();
  Output out(c);
  // The grammar is recognised by a keyword that only one set has. Dropping "defined?" from the
  // Ruby set would also stop "?" from being part of Ruby words.
  const bool rubyWords = g.keywords.contains("defined?");
  // Likewise recognises CSS, where names after "@" may contain hyphens. Adding "important" to
  // another grammar that uses "@" would switch this on there too.
  const bool cssAtRules = g.attributePrefix == '@' && g.keywords.contains("important");
  std::size_t i = 0;
  while (i < n) {
    const bool hasPrev = i > 0;
    // 1. A heading line.
    if (g.hashHeadings && c.is(i, '#') && atLineStart(c, i)) {
      const auto end = c.nextLineBreak(i);
      out.emit(Kind::heading, i, end);
      i = end;
      continue;
    }
    // 2. A block comment, to its close or the end.
    if (g.blockComment && c.spells(i, g.blockComment->first)) {
      std::size_t k = i + g.blockComment->first.size();
      while (k < n && !c.spells(k, g.blockComment->second)) ++k;
      // An unclosed comment leaves k at n, and the min keeps the close's length from pushing end
      // past the code.
      const auto end = std::min(n, k + g.blockComment->second.size());
      out.emit(Kind::comment, i, end);
      i = end;
      continue;
    }
    // 3. A line comment; the first marker that stands here decides.
    bool commented = false;
    for (const auto& marker : g.lineComments) {
      if (!c.spells(i, marker)) continue;
      bool isComment;
      if (marker == "//") {
        isComment = !(hasPrev && c.is(i - 1, ':'));
      } else if (!hasPrev || c.isWhiteSpace(i - 1)) {
        isComment = true;
      } else if (marker.size() == 1) {
        // A one-character marker inside a word or after "$" is no comment: "a#b" and the shell's
        // "$#" stay code. After other signs, as in ";# note", it is one.
        isComment = !(c.isWord(i - 1) || c.is(i - 1, '$'));
      } else {
        // Longer markers such as "--" need no space before them, so "x--note" starts a comment at
        // the first hyphen.
        isComment = true;
      }
      if (isComment) {
        const auto end = c.nextLineBreak(i);
        out.emit(Kind::comment, i, end);
        i = end;
        commented = true;
      }
      // Leaves the marker loop even when the marker was turned down, so a later marker in the list
      // gets no try at this position.
      break;
    }
    if (commented) continue;
    const auto isQuote = [&](std::size_t at) {
      return std::any_of(g.quotes.begin(), g.quotes.end(), [&](char q) { return c.is(at, q); });
    };
    // 4. A triple-quoted string, across lines.
    if (g.tripleQuotes && (c.is(i, '"') || c.is(i, '\'')) && isQuote(i)) {
      // Only the same quote three times closes the string, so ''' may stand inside a """ string.
      // When the three do not match here, the ordinary string step below takes the quote, which
      // also covers the empty string "".
      const char q = c[i][0];
      const std::string three(3, q);
      if (c.spells(i, three)) {
        std::size_t k = i + 3;
        while (k < n && !c.spells(k, three)) k += c.is(k, '\\') ? 2 : 1;
        // Skipping an escaped character can carry k past n when the code ends in a backslash. The
        // min covers that and the unclosed case.
        const auto end = std::min(n, k + 3);
        out.emit(Kind::string, i, end);
        i = end;
        continue;
      }
    }
    // 5. A string; an apostrophe after a word character is none.
    if (isQuote(i) || (g.backtickStrings && c.is(i, '`'))) {
      const char q = c[i][0];
      // Keeps the apostrophe in "don't" from opening a string that would run to the end of the
      // line.
      if (q == '\'' && hasPrev && c.isWord(i - 1)) {
        out.addPlain(i, i + 1);
        ++i;
        continue;
      }
      std::size_t k = i + 1;
      // This default stands when no close is found, so an unclosed string on the last line, or an
      // unclosed backtick string, reaches the end of the code.
      std::size_t end = n;
      while (k < n) {
        if (c.is(k, q)) {
          end = k + 1;
          break;
        }
        if (c.is(k, '\\')) {
          // Steps over the backslash and the character after it, so \" does not close the string
          // and an escaped line break lets it go on to the next line.
          k += 2;
          continue;
        }
        if (q != '`' && c.isLineBreak(k)) {
          // A quoted string stops before an unescaped line break, so a missing quote colours one
          // line at most. Backtick strings are exempt and may span lines.
          end = k;
          break;
        }
        ++k;
      }
      end = std::min(end, n);
      out.emit(Kind::string, i, end);
      i = end;
      continue;
    }
    // 6. A variable reference.
    if (g.variablePrefix && c.is(i, *g.variablePrefix) && i + 1 < n && (c.isWord(i + 1) || c.is(i + 1, '{'))) {
      std::size_t end = n;
      if (c.is(i + 1, '{')) {
        // For "${HOME}" the search starts at "H" and finds "}" at i + 6, so end is i + 7 and both
        // braces are in the token. A line break ends the search as well.
        for (std::size_t k = i + 2; k < n; ++k)
          if (c.is(k, '}') || c.isLineBreak(k)) {
            end = k + 1;
            break;
          }
      } else {
        end = i + 1;
        while (end < n && c.isWord(end)) ++end;
      }
      out.emit(Kind::attribute, i, end);
      i = end;
      continue;
    }
    // 7. An annotation, directive or at-rule.
    if (g.attributePrefix && c.is(i, *g.attributePrefix) && i + 1 < n &&
        (c.isLetter(i + 1) || c.is(i + 1, '[') || c.is(i + 1, '!')) && !(hasPrev && c.isWord(i - 1))) {
      // For "#[derive(Debug)]" the token runs through the first "]". A name such as "@State" takes
      // the other branch and ends at the first character that is not a word character. The check
      // on the character before keeps the "@" of "user@host" plain.
      std::size_t end = n;
      if (c.is(i + 1, '[') || c.is(i + 1, '!')) {
        for (std::size_t k = i + 2; k < n; ++k)
          if (c.is(k, ']') || c.isLineBreak(k)) {
            end = k + 1;
            break;
          }
      } else {
        end = i + 1;
        while (end < n && (c.isWord(end) || (cssAtRules && c.is(end, '-')))) ++end;
      }
      out.emit(Kind::attribute, i, end);
      i = end;
      continue;
    }
    // 8. A number: ASCII letters, digits and "_", and "." before a digit.
    if (c[i].size() == 1 && c[i][0] >= '0' && c[i][0] <= '9' && !(hasPrev && c.isWord(i - 1))) {
      // In "3.14" the dot is taken because a digit follows. In "1..5" the first dot is followed by
      // another dot, so the number ends as "1" and the range sign stays plain. Letters are
      // accepted so that "0xFF", "1_000" and "10px" are one token each.
      std::size_t end = i + 1;
      while (end < n) {
        if (c.isASCII(end) && c.isWord(end))
          ++end;
        else if (c.is(end, '.') && end + 1 < n && c.isNumber(end + 1))
          ++end;
        else
          break;
      }
      out.emit(Kind::number, i, end);
      i = end;
      continue;
    }
    // 9. A word: keyword, type, call or plain.
    if (c.isLetter(i) || c.is(i, '_')) {
      std::size_t end = i + 1;
      while (end < n && (c.isWord(end) || (rubyWords && c.is(end, '?')))) ++end;
      const std::string word = c.text(i, end);
      const bool keyword = g.keywords.contains(g.caseInsensitiveKeywords ? TextUnits::lowercased(word) : word);
      bool hasLower = false;
      // Tells a type name from a constant: "String" has a lower-case letter, "MAX_SIZE" has none.
      for (std::size_t k = i; k < end && !hasLower; ++k) hasLower = c.isLower(k);
      // After a dot the word is a member name, so "x.default" is no keyword. It can still become a
      // type or a call below. Types are tested before calls, so "String(" is a type and "print(" a
      // call. Both tests depend on capitalisedTypes, so grammars without it, such as shell, mark
      // no calls.
      if (keyword && !(hasPrev && c.is(i - 1, '.')))
        out.emit(Kind::keyword, i, end);
      else if (g.capitalisedTypes && end - i >= 2 && c.isUpper(i) && hasLower)
        out.emit(Kind::type, i, end);
      else if (g.capitalisedTypes && c.is(end, '('))
        out.emit(Kind::call, i, end);
      else
        out.addPlain(i, end);
      i = end;
      continue;
    }
    // 10. Anything else.
    out.addPlain(i, i + 1);
    ++i;
  }
  auto tokens = out.take();
  // Runs last because it needs the finished neighbours of each string, and it applies to every
  // grammar, not just JSON.
  markStringKeys(tokens);
  return tokens;
}

// Gives one token per line, chosen by the line's first characters. It does not use Output, so two
// context lines in a row give two plain tokens.
std::vector<Token> tokenizeDiff(std::string_view code) {
  const Scan c(code);
  std::vector<Token> tokens;
  std::size_t start = 0;
  while (start < c.size()) {
    std::size_t end = c.nextLineBreak(start);
    // Takes the line break into the line's token. The min is for a last line without a break,
    // where end is already size().
    end = std::min(end + 1, c.size());
    std::string line = c.text(start, end);
    Kind kind = Kind::plain;
    const std::string_view view = line;
    // The three-character file headers must be tested before the single signs, since "+++ b/x"
    // also starts with "+".
    if (view.starts_with("+++") || view.starts_with("---") || view.starts_with("diff ") || view.starts_with("index "))
      kind = Kind::comment;
    else if (view.starts_with("@@"))
      kind = Kind::attribute;
    else if (view.starts_with("+"))
      kind = Kind::added;
    else if (view.starts_with("-"))
      kind = Kind::removed;
    tokens.push_back({kind, std::move(line)});
    start = end;
  }
  return tokens;
}

// Switches between text and the inside of a tag. <a href="x">Hi</a> gives the keyword "<a", a
// plain space, the attribute "href", a plain "=", the string, the keyword ">", the plain "Hi",
// then the keywords "</a" and ">".
std::vector<Token> tokenizeMarkup(std::string_view code) {
  const Scan c(code);
  const std::size_t n = c.size();
  Output out(c);
  bool inTag = false;
  std::size_t i = 0;
  while (i < n) {
    // Tested before the tag state and before "<!", which would otherwise read the comment as a
    // tag. A comment inside a tag leaves inTag as it was.
    if (c.spells(i, "<!--")) {
      std::size_t k = i + 4;
      while (k < n && !c.spells(k, "-->")) ++k;
      const auto end = std::min(n, k + 3);
      out.emit(Kind::comment, i, end);
      i = end;
    } else if (inTag) {
      if (c.is(i, '>')) {
        out.emit(Kind::keyword, i, i + 1);
        inTag = false;
        ++i;
      } else if (c.is(i, '"') || c.is(i, '\'')) {
        // Only the same quote closes a value. There are no escapes and line breaks do not end it,
        // so an unclosed value runs to the end of the code.
        std::size_t k = i + 1;
        while (k < n && c[k] != c[i]) ++k;
        const auto end = std::min(n, k + 1);
        out.emit(Kind::string, i, end);
        i = end;
      } else if (c.isLetter(i)) {
        std::size_t end = i + 1;
        while (end < n && (c.isLetter(end) || c.isNumber(end) || c.is(end, '-') || c.is(end, '_') || c.is(end, ':') ||
                           c.is(end, '.')))
          ++end;
        out.emit(Kind::attribute, i, end);
        i = end;
      } else {
        out.addPlain(i, i + 1);
        ++i;
      }
    } else if (c.is(i, '<') && i + 1 < n &&
               (c.isLetter(i + 1) || c.is(i + 1, '/') || c.is(i + 1, '!') || c.is(i + 1, '?'))) {
      std::size_t end = i + 1;
      // Steps over the slash of a closing tag first, because the loop below stops at "/" and would
      // leave the token as a bare "<". In "<br/>" that same stop ends the name after "br".
      if (c.is(end, '/')) ++end;
      while (end < n && !c.isWhiteSpace(end) && !c.is(end, '>') && !c.is(end, '/')) ++end;
      out.emit(Kind::keyword, i, end);
      inTag = true;
      i = end;
    } else {
      out.addPlain(i, i + 1);
      ++i;
    }
  }
  return out.take();
}

// Counts UTF-16 code units without converting. Each byte that does not continue a sequence counts
// one, and a four-byte lead counts one more for its surrogate pair: "aé😀" is 1 + 1 + 2 = 4.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// Tabs and Unicode space separators (not line breaks) at both ends.
std::string_view trimSpaces(std::string_view text) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = textcoding::validUTF8SequenceLength(text, i, cp);
    if (length == 0) {
      // An invalid byte is treated as the replacement character, one byte long. That is not white
      // space, so the byte is kept and the loop still moves on.
      cp = 0xFFFD;
      length = 1;
    }
    if (!(TextUnits::isWhiteSpace(cp) && !isLineBreak(cp))) {
      if (!seen) begin = i;
      seen = true;
      // end moves with each kept character and so finishes behind the last one. For "\t swift "
      // begin is 2 and end is 7, which gives "swift". Spaces in the middle are passed over without
      // effect.
      end = i + length;
    }
    i += length;
  }
  return seen ? text.substr(begin, end - begin) : text.substr(0, 0);
}

}  // namespace

std::string_view rawValue(Kind kind) {
  // Indexed by the enumerator's value, so the names must stay in Kind's order, and a new kind
  // needs its name here and a larger array.
  static constexpr std::array<std::string_view, 11> names{"plain", "keyword",   "string", "comment", "number", "type",
                                                          "call",  "attribute", "added",  "removed", "heading"};
  return names[static_cast<std::size_t>(kind)];
}

const std::unordered_map<std::string, Grammar>& grammars() {
  // Initialised once on the first call, safely even with several threads, and kept until the
  // program ends, so callers may hold on to references into it.
  static const auto table = makeGrammars();
  return table;
}

const std::unordered_map<std::string, std::string>& languageAliases() {
  static const auto table = makeAliases();
  return table;
}

std::optional<std::string> canonicalLanguage(std::optional<std::string_view> language) {
  if (!language) return std::nullopt;
  // The pieces below are views into this string, so it has to be a named local that lives as long
  // as they do.
  const std::string lower = TextUnits::lowercased(trimSpaces(*language));
  // Only the first non-empty piece counts: "TS {1,3}" becomes "ts", which the alias table turns
  // into "javascript".
  const auto pieces = splitLanguageTag(lower, -1, true);
  if (pieces.empty()) return std::nullopt;
  const std::string piece(pieces.front());
  if (auto alias = languageAliases().find(piece); alias != languageAliases().end()) return alias->second;
  if (grammars().contains(piece)) return piece;
  // These names have no grammar row but are still known languages: tokenize sends the first two to
  // their own scanners and returns "plain" as one token.
  if (piece == "diff" || piece == "markup" || piece == "plain") return piece;
  return std::nullopt;
}

// Empty code gives no tokens at all, not one empty token. In the other cases the list has at least
// one.
std::vector<Token> tokenize(std::string_view code, std::optional<std::string_view> language) {
  if (code.empty()) return {};
  const auto canonical = canonicalLanguage(language);
  const std::vector<Token> whole{{Kind::plain, std::string(code)}};
  // The limit is counted in UTF-16 units, not bytes, and code exactly at the limit is still
  // highlighted.
  if (utf16Length(code) > maxHighlightedLength || !canonical) return whole;
  if (*canonical == "diff") return tokenizeDiff(code);
  if (*canonical == "markup") return tokenizeMarkup(code);
  if (auto grammar = grammars().find(*canonical); grammar != grammars().end())
    return tokenizeWithGrammar(code, grammar->second);
  return whole;
}

// Cuts at a space, comma, "{" or ":", and drops the separator. The pieces are views into text. A
// negative maxSplits means no limit, and zero returns the text whole. With dropEmpty false, "a,,b"
// gives "a", "" and "b"; with it true, just "a" and "b".
std::vector<std::string_view> splitLanguageTag(std::string_view text, std::int64_t maxSplits, bool dropEmpty) {
  std::vector<std::string_view> pieces;
  if (maxSplits == 0 || text.empty()) {
    if (!(text.empty() && dropEmpty)) pieces.push_back(text);
    return pieces;
  }
  std::size_t pieceStart = 0;
  std::size_t offset = 0;
  for (auto character : TextUnits::characters(text)) {
    std::size_t here = offset;
    offset += character.size();
    if (character != " " && character != "," && character != "{" && character != ":") continue;
    auto piece = text.substr(pieceStart, here - pieceStart);
    pieceStart = offset;
    if (!piece.empty() || !dropEmpty) {
      pieces.push_back(piece);
      // Counts the pieces kept, so dropped empty ones use up no split. With a limit of 1,
      // "swift:main.swift {x}" gives "swift" and the uncut rest "main.swift {x}".
      if (maxSplits > 0 && static_cast<std::int64_t>(pieces.size()) == maxSplits) break;
    }
  }
  auto rest = text.substr(pieceStart);
  if (!(rest.empty() && dropEmpty)) pieces.push_back(rest);
  return pieces;
}

}  // namespace OrvaneCore::SyntaxTokenizer

std::size_t std::hash<OrvaneCore::SyntaxTokenizer::Token>::operator()(
    const OrvaneCore::SyntaxTokenizer::Token& token) const {
  // Hashes the kind's name instead of its number, so reordering Kind along with its names leaves
  // the hash unchanged.
  std::size_t seed = std::hash<std::string_view>{}(OrvaneCore::SyntaxTokenizer::rawValue(token.kind));
  OrvaneCore::hashCombine(seed, std::hash<std::string>{}(token.text));
  return seed;
}
