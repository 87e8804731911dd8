#include "SymbolNamesInSources.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace ViewsTest {

namespace fs = std::filesystem;

namespace {

struct Literal {
  std::size_t begin = 0;  // the opening quote
  std::size_t end = 0;    // after the closing quote
  std::string text;
};

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A name that says it holds a symbol: "symbol", "failedIcon", "pinSymbol".
bool symbolWord(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return !lower.empty() && !std::isdigit(static_cast<unsigned char>(lower[0])) &&
         (lower.find("symbol") != std::string::npos || lower.find("icon") != std::string::npos) &&
         std::all_of(word.begin(), word.end(), identifierChar);
}

// "doc.text", "xmark": lower-case words joined by dots.
bool symbolShape(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z' || text.back() == '.' ||
      text.find("..") != std::string_view::npos)
    return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || std::isdigit(c) || c == '.'; });
}

// The source with its comments blanked and every literal's inside blanked
// (a literal that is itself a symbol word, a key such as "symbol", stays),
// so that positions match the original; and the literals.
struct Lexed {
  std::string code;
  std::vector<Literal> literals;
};

Lexed lex(std::string_view text, bool cpp) {
  Lexed out{std::string(text), {}};
  auto& code = out.code;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < code.size(); ++i)
      if (code[i] != '\n') code[i] = ' ';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto close = text.find("*/", i + 2);
      const auto end = close == std::string_view::npos ? text.size() : close + 2;
      blank(i, end);
      i = end;
    } else if (cpp && c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !identifierChar(text[i - 1]))) {
      // A raw string: R"delimiter( … )delimiter".
      const auto open = text.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const auto found = text.find(close, open + 1);
      const auto end = found == std::string_view::npos ? text.size() : found + close.size();
      out.literals.push_back({i + 1, end, std::string(text.substr(open + 1, end - close.size() - open - 1))});
      blank(i + 2, end - 1);
      i = end;
    } else if (c == '"' || c == '`' || (c == '\'' && !(cpp && i > 0 && std::isxdigit(text[i - 1])))) {
      // A quoted text (in C++ a ' between digits separates them).
      std::string inside;
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c && !(c != '`' && text[j] == '\n')) {
        if (text[j] == '\\' && j + 1 < text.size()) {
          inside += text[j];
          ++j;
        }
        inside += text[j];
        ++j;
      }
      const auto end = std::min(j + 1, text.size());
      if (!symbolWord(inside)) blank(i + 1, end - 1);
      if (!(cpp && c == '\'')) out.literals.push_back({i, end, std::move(inside)});
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

std::size_t skipSpaces(const std::string& code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  return at;
}

// The last character before `at` that is not a space, or 0.
char previousChar(const std::string& code, std::size_t at, std::size_t* where = nullptr) {
  while (at > 0) {
    --at;
    if (!std::isspace(static_cast<unsigned char>(code[at]))) {
      if (where) *where = at;
      return code[at];
    }
  }
  return 0;
}

// Whether the literal is compared with (`x === "name"`, `"name" != x`).
bool compared(const std::string& code, const Literal& literal) {
  std::size_t before = 0;
  if (previousChar(code, literal.begin, &before) == '=' && before > 0 &&
      (code[before - 1] == '=' || code[before - 1] == '!'))
    return true;
  const auto after = skipSpaces(code, literal.end);
  return after + 1 < code.size() && (code[after] == '=' || code[after] == '!') && code[after + 1] == '=';
}

// The end of the value that begins at `from`: the first `;` (and, when
// `commaEnds`, `,`) outside brackets, a closing bracket without its opening
// one, or (when `lineEnds`) the end of a line that does not continue an
// expression.
std::size_t valueEnd(const std::string& code, std::size_t from, bool commaEnds, bool lineEnds) {
  int depth = 0;
  for (std::size_t i = from; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) return i;
    } else if (depth == 0 && (c == ';' || (commaEnds && c == ','))) {
      return i;
    } else if (depth == 0 && lineEnds && c == '\n') {
      const char last = previousChar(code, i);
      const auto next = skipSpaces(code, i);
      const char first = next < code.size() ? code[next] : 0;
      const auto continues = [](char k) { return k == '?' || k == ':' || k == '|' || k == '&' || k == '+'; };
      if (skipSpaces(code, from) < i && !continues(last) && !continues(first) && first != '.') return i;
    }
  }
  return code.size();
}

// Whether the literal sits inside the parentheses of a call that begins
// within [from, literal).
bool insideCall(const std::string& code, std::size_t from, const Literal& literal) {
  std::vector<bool> calls;
  for (std::size_t i = from; i < literal.begin; ++i) {
    const char c = code[i];
    if (c == '(') {
      const char before = previousChar(code, i);
      calls.push_back(identifierChar(before));
    } else if (c == '[' || c == '{') {
      calls.push_back(false);
    } else if ((c == ')' || c == ']' || c == '}') && !calls.empty()) {
      calls.pop_back();
    }
  }
  return std::find(calls.begin(), calls.end(), true) != calls.end();
}

struct Collector {
  const Lexed& lexed;
  const fs::path& file;
  std::map<std::string, fs::path> names;

  void take(const Literal& literal) {
    if (symbolShape(literal.text) && !symbolWord(literal.text)) names.emplace(literal.text, file);
  }
  // The literals in [from, to) that are not compared with (nor, when
  // `skipCalls`, a call's arguments).
  void takeBetween(std::size_t from, std::size_t to, bool skipCalls) {
    for (const auto& literal : lexed.literals) {
      if (literal.begin < from || literal.begin >= to || compared(lexed.code, literal)) continue;
      if (skipCalls && insideCall(lexed.code, from, literal)) continue;
      take(literal);
    }
  }
};

// Each identifier of the code with its position.
template <class F>
void forEachIdentifier(const std::string& code, F&& visit) {
  std::size_t i = 0;
  while (i < code.size()) {
    if (!identifierChar(code[i]) || (i > 0 && identifierChar(code[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && identifierChar(code[end])) ++end;
    visit(std::string_view(code).substr(i, end - i), i, end);
    i = end;
  }
}

std::size_t matching(const std::string& code, std::size_t open) {
  const char opening = code[open];
  const char closing = opening == '(' ? ')' : opening == '{' ? '}' : ']';
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == opening) ++depth;
    if (code[i] == closing && --depth == 0) return i;
  }
  return code.size();
}

}  // namespace

std::map<std::string, fs::path> symbolNamesInQml(std::string_view text, const fs::path& file) {
  const auto lexed = lex(text, false);
  const auto& code = lexed.code;
  Collector collector{lexed, file, {}};
  forEachIdentifier(code, [&](std::string_view word, std::size_t, std::size_t end) {
    if (!symbolWord(word)) return;
    const auto colon = skipSpaces(code, end);
    if (colon >= code.size() || code[colon] != ':' || (colon + 1 < code.size() && code[colon + 1] == ':')) return;
    collector.takeBetween(colon + 1, valueEnd(code, colon + 1, true, true), true);
  });
  return collector.names;
}

std::map<std::string, fs::path> symbolNamesInCpp(std::string_view text, const fs::path& file) {
  const auto lexed = lex(text, true);
  const auto& code = lexed.code;
  Collector collector{lexed, file, {}};

  // `chip.icon = "…"`, `const char* symbol = a ? "…" : "…"`, `{"symbol", "…"}`, `m["symbol"] = "…"`.
  const auto valueAfter = [&](std::size_t end) {
    auto at = skipSpaces(code, end);
    if (at < code.size() && code[at] == ']') at = skipSpaces(code, at + 1);
    if (at + 1 < code.size() && code[at] == '=' && code[at + 1] != '=')
      collector.takeBetween(at + 1, valueEnd(code, at + 1, false, false), false);
    else if (at < code.size() && code[at] == ',' && end > 0 && code[end - 1] == '"')
      collector.takeBetween(at + 1, valueEnd(code, at + 1, true, false), false);
  };
  // The places of symbol fields among their record's fields:
  // `struct Row { Section section; std::string_view title; std::string_view symbol; };` gives 2.
  std::vector<std::size_t> fieldPlaces;
  forEachIdentifier(code, [&](std::string_view word, std::size_t begin, std::size_t end) {
    if (!symbolWord(word)) return;
    const auto after = skipSpaces(code, end);
    // A key literal: the identifier fills the quotes.
    if (begin > 0 && code[begin - 1] == '"' && end < code.size() && code[end] == '"') {
      valueAfter(end + 1);
      return;
    }
    valueAfter(end);
    const char before = previousChar(code, begin);
    if (after < code.size() && code[after] == ';' && (identifierChar(before) || before == '*' || before == '>')) {
      int depth = 0;
      std::size_t open = begin;
      while (open > 0 && depth >= 0) {
        --open;
        if (code[open] == '}') ++depth;
        if (code[open] == '{') --depth;
      }
      std::size_t place = 0;
      depth = 0;
      for (std::size_t i = open + 1; i < begin; ++i) {
        if (code[i] == '{' || code[i] == '(') ++depth;
        if (code[i] == '}' || code[i] == ')') --depth;
        if (depth == 0 && code[i] == ';') ++place;
      }
      fieldPlaces.push_back(place);
    }
    // A function named after its symbols: every literal of its body.
    if (after < code.size() && code[after] == '(') {
      auto next = skipSpaces(code, matching(code, after) + 1);
      for (const std::string_view qualifier : {"const", "noexcept", "override"}) {
        if (code.compare(next, qualifier.size(), qualifier) == 0) next = skipSpaces(code, next + qualifier.size());
      }
      if (code.compare(next, 2, "->") == 0) next = code.find_first_of("{;", next);
      if (next < code.size() && code[next] == '{') collector.takeBetween(next, matching(code, next), false);
    }
  });
  // Tables of such records, `{Section::models, "Models", "cpu"}`: each row
  // that starts with a qualified name gives the literal in the field's place.
  if (fieldPlaces.empty()) return collector.names;
  for (std::size_t open = code.find('{'); open != std::string::npos; open = code.find('{', open + 1)) {
    const auto close = code.find_first_of("{}", open + 1);
    if (close == std::string::npos || code[close] != '}') continue;
    // The row's elements, split at the commas outside parentheses.
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    std::size_t from = open + 1;
    int depth = 0;
    for (std::size_t i = open + 1; i <= close; ++i) {
      if (code[i] == '(' || code[i] == '[') ++depth;
      if (code[i] == ')' || code[i] == ']') --depth;
      if ((depth == 0 && code[i] == ',') || i == close) {
        const auto first = skipSpaces(code, from);
        auto last = i;
        while (last > first && std::isspace(static_cast<unsigned char>(code[last - 1]))) --last;
        elements.emplace_back(first, last);
        from = i + 1;
      }
    }
    if (elements.size() < 2) continue;
    const auto head = std::string_view(code).substr(elements[0].first, elements[0].second - elements[0].first);
    if ((head.find("::") == std::string_view::npos && head.find('.') == std::string_view::npos) ||
        head.find_first_of("\"( ") != std::string_view::npos)
      continue;
    for (const auto place : fieldPlaces) {
      if (place >= elements.size()) continue;
      for (const auto& literal : lexed.literals) {
        if (literal.begin == elements[place].first && literal.end == elements[place].second) collector.take(literal);
      }
    }
  }
  return collector.names;
}

std::map<std::string, fs::path> symbolNamesInSources(std::initializer_list<fs::path> folders) {
  std::map<std::string, fs::path> names;
  for (const auto& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".qml" && extension != ".cpp" && extension != ".hpp")) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      auto found =
          extension == ".qml" ? symbolNamesInQml(text.str(), entry.path()) : symbolNamesInCpp(text.str(), entry.path());
      names.merge(found);
    }
  }
  return names;
}

}  // namespace ViewsTest
