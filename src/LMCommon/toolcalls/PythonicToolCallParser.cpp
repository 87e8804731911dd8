/*
 * Turns Python-style text such as get(city='Paris', days=3) into tool calls. parseCalls cuts away
 * the tags, splits the list with a quote-aware scanner, takes each name from before its
 * parenthesis and hands the inside to parseKeywordArguments. Each value then passes through
 * convertKeywordValue, which chooses between JSON, a Python literal and the declared type. A call
 * without a name or matching parentheses is skipped and the others are kept, whereas a literal
 * with a broken part is refused whole.
 */
#include <LMCommon/toolcalls/PythonicToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/text/UnicodeCase.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <textcoding/UTF8.hpp>
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace LMCommon {

namespace {

// Goes by Unicode category, so function names may use letters and digits of scripts beyond ASCII.
bool isLetterOrNumber(char32_t scalar) {
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(scalar));
  switch (category) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

std::optional<std::int64_t> readInteger(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes no leading plus, so the sign is removed first. The minus is put back before
  // conversion because -9223372036854775808 fits while its digits alone would overflow.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> readDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod stops quietly at the first character it cannot use, so the end pointer must reach the
  // end of the text: 12abc is refused. Infinity and NaN are refused too, including an overflow
  // such as 1e999.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Recursive reader with one cursor, at_. Each read method starts on the first character of its
// value and on success leaves the cursor just past it. On failure the cursor is not put back, and
// the empty result passes up through the callers and ends the whole read.
class PythonLiteralReader {
 public:
  explicit PythonLiteralReader(std::string_view text) : text_(text) {}

  // Accepts a list without brackets, as Python does for tuples: 1 gives 1, while "1, 2" gives [1,
  // 2] and "1," gives [1]. Anything other than a comma after a value refuses the text.
  std::optional<PlainValue> readTop() {
    auto first = readValue();
    if (!first) return std::nullopt;
    skipSpace();
    if (atEnd()) return first;
    if (text_[at_] != ',') return std::nullopt;
    PlainValue list = PlainValue::array();
    list.push_back(std::move(*first));
    while (true) {
      ++at_;  // the ","
      skipSpace();
      if (atEnd()) return list;
      auto next = readValue();
      if (!next) return std::nullopt;
      list.push_back(std::move(*next));
      skipSpace();
      if (atEnd()) return list;
      if (text_[at_] != ',') return std::nullopt;
    }
  }

 private:
  static constexpr int maximumDepth = 32;

  bool atEnd() const { return at_ >= text_.size(); }
  void skipSpace() { at_ = skipWhitespace(text_, at_); }

  std::optional<PlainValue> readValue() {
    // Bounds the recursion. Scalars count as a level too, so a number may sit inside 31 nested
    // lists but not 32.
    if (depth_ >= maximumDepth) return std::nullopt;
    ++depth_;
    auto value = readDispatched();
    --depth_;
    return value;
  }

  std::optional<PlainValue> readDispatched() {
    skipSpace();
    if (atEnd()) return std::nullopt;
    char c = text_[at_];
    if (c == '\'' || c == '"') {
      auto text = readString();
      if (!text) return std::nullopt;
      return PlainValue(std::move(*text));
    }
    if (c == '[' || c == '(') return readList();
    if (c == '{') return readDictionary();
    return readBareToken();
  }

  std::optional<std::string> readString() {
    // Steps over the opening quote and remembers it, so the other kind of quote is plain text
    // inside the string.
    char quote = text_[at_++];
    std::string out;
    while (!atEnd()) {
      char c = text_[at_++];
      if (c == quote) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last character leaves the string unfinished.
      if (atEnd()) return std::nullopt;
      char escaped = text_[at_++];
      switch (escaped) {
        case '\\':
        case '\'':
        case '"': out.push_back(escaped); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u':
        case 'U': {
          std::size_t digits = escaped == 'u' ? 4 : 8;
          // at_ never passes the end here, so the subtraction cannot wrap around.
          if (text_.size() - at_ < digits) return std::nullopt;
          std::uint32_t value = 0;
          for (std::size_t i = 0; i < digits; ++i) {
            char d = text_[at_ + i];
            int v = d >= '0' && d <= '9'   ? d - '0'
                    : d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                           : -1;
            if (v < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(v);
          }
          // Surrogate halves are refused along with values beyond Unicode, so a character outside
          // the basic plane has to be written with \U and eight digits or directly in UTF-8.
          if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
          at_ += digits;
          textcoding::appendUTF8(out, value);
          break;
        }
        // An unknown escape keeps its backslash, as in Python: \d stays two characters.
        default: out.push_back('\\'); out.push_back(escaped);
      }
    }
    return std::nullopt;
  }

  std::optional<PlainValue> readList() {
    // Parentheses serve as both grouping and tuple: (1) gives 1, (1,) gives [1] and () gives an
    // empty list. Square brackets give a list in each case.
    bool group = text_[at_] == '(';
    char closer = group ? ')' : ']';
    ++at_;
    PlainValue list = PlainValue::array();
    skipSpace();
    if (!atEnd() && text_[at_] == closer) {
      ++at_;
      return list;
    }
    bool sawComma = false;
    while (true) {
      auto value = readValue();
      if (!value) return std::nullopt;
      list.push_back(std::move(*value));
      skipSpace();
      if (atEnd()) return std::nullopt;
      if (text_[at_] == closer) {
        ++at_;
        // Without a comma the parentheses only group, so the value itself is returned instead of a
        // list of one.
        if (group && !sawComma && list.size() == 1) return list[0];
        return list;
      }
      if (text_[at_] != ',') return std::nullopt;
      sawComma = true;
      ++at_;
      skipSpace();
      // A closer right after a comma ends the list, which allows a trailing comma.
      if (!atEnd() && text_[at_] == closer) {
        ++at_;
        return list;
      }
    }
  }

  std::optional<PlainValue> readDictionary() {
    ++at_;
    PlainValue map = PlainValue::object();
    skipSpace();
    if (!atEnd() && text_[at_] == '}') {
      ++at_;
      return map;
    }
    while (true) {
      skipSpace();
      // Keys have to be quoted strings, so {1: 2} is refused.
      if (atEnd() || (text_[at_] != '\'' && text_[at_] != '"')) return std::nullopt;
      auto key = readString();
      if (!key) return std::nullopt;
      skipSpace();
      if (atEnd() || text_[at_] != ':') return std::nullopt;
      ++at_;
      auto value = readValue();
      if (!value) return std::nullopt;
      // As in Python, a repeated key keeps its last value.
      map[*key] = std::move(*value);
      skipSpace();
      if (atEnd()) return std::nullopt;
      if (text_[at_] == '}') {
        ++at_;
        return map;
      }
      if (text_[at_] != ',') return std::nullopt;
      ++at_;
      skipSpace();
      if (!atEnd() && text_[at_] == '}') {
        ++at_;
        return map;
      }
    }
  }

  // Reads an unquoted word up to a comma, a closer or whitespace and accepts it only as a constant
  // or a number. Other words give nothing, which lets convertKeywordValue keep the text as a
  // string.
  std::optional<PlainValue> readBareToken() {
    auto start = at_;
    while (!atEnd()) {
      char c = text_[at_];
      if (c == ',' || c == ']' || c == '}' || c == ')') break;
      char32_t scalar = 0;
      auto length = decodeUTF8Scalar(text_, at_, scalar);
      if (isUnicodeWhitespace(scalar)) break;
      at_ += length;
    }
    auto token = text_.substr(start, at_ - start);
    if (token.empty()) return std::nullopt;
    if (token == "True" || token == "true") return PlainValue(true);
    if (token == "False" || token == "false") return PlainValue(false);
    if (token == "None" || token == "null" || token == "nil") return PlainValue(nullptr);
    // Python allows underscores between digits, so 1_000 reads as 1000.
    std::string digits = removingAll(token, "_");
    // Integers are tried first so that 3 stays an integer. 3.0 and whole numbers too large for 64
    // bits become doubles.
    if (auto integer = readInteger(digits)) return PlainValue(*integer);
    if (auto number = readDouble(digits)) return PlainValue(*number);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

}  // namespace

// One shared scanner that knows both Python quotes, so commas, brackets and equals signs inside
// strings do not split anything.
const StructuredTextScanner& pythonScanner() {
  static const StructuredTextScanner scanner({U'\'', U'"'});
  return scanner;
}

std::optional<PlainValue> parsePythonLiteral(std::string_view text) { return PythonLiteralReader(text).readTop(); }

std::vector<std::string_view> splitCallList(std::string_view text) {
  // With an opening bracket only the part up to its match is split, and text after it is dropped.
  // A bracket that is never closed gives no calls.
  if (text.starts_with('[')) {
    auto close = pythonScanner().indexOfMatchingClose(text, 0);
    if (!close) return {};
    text = text.substr(1, *close - 1);
  }
  return pythonScanner().split(text, U',');
}

// Walks backwards from the parenthesis while the characters can belong to a name. For tools.get(
// the dot stops the walk and the name is get; the result is empty when no such character comes
// directly before the parenthesis.
std::string_view functionName(std::string_view text, std::size_t openParen) {
  std::size_t start = openParen;
  while (start > 0) {
    // Moves back over UTF-8 continuation bytes to the lead byte, so that decoding starts on a
    // character boundary.
    auto begin = start - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t scalar = 0;
    decodeUTF8Scalar(text, begin, scalar);
    if (scalar != U'_' && !isLetterOrNumber(scalar)) break;
    start = begin;
  }
  return text.substr(start, openParen - start);
}

PlainValue convertKeywordValue(std::string_view text, std::string_view parameter, std::string_view function,
                               const ToolDeclarations& tools) {
  if (text.starts_with('{') || text.starts_with('[')) {
    // JSON goes first and Python second: {"a": true} is read here, while {'a': True} fails as JSON
    // and is read as a literal. Text that is neither stays a string.
    if (auto json = readJSONContainer(text)) return *json;
    if (auto literal = parsePythonLiteral(text)) return *literal;
    return std::string(text);
  }
  if (text.starts_with('\'') || text.starts_with('"')) {
    // The quotes are removed before the declared type is applied, so "3" reaches convertArgument
    // as 3. If the literal cannot be read, the text goes on with its quotes.
    std::string resolved(text);
    if (auto literal = parsePythonLiteral(text); literal && literal->is_string())
      resolved = literal->get<std::string>();
    return convertArgument(resolved, parameter, function, tools);
  }
  // A declared type comes before guessing from the form: an unquoted 123 is handed over as text
  // with its declaration, not turned into an integer first.
  if (declaredType(parameter, function, tools)) return convertArgument(text, parameter, function, tools);
  if (auto literal = parsePythonLiteral(text)) return *literal;
  return std::string(text);
}

// Lifts out arguments that were wrapped in one generic container: get(kwargs={'city': 'Paris'})
// ends up with city at the top level. It applies only when the container is the sole argument and
// holds an object.
PlainValue unwrapArgumentContainer(const PlainValue& arguments, std::string_view function,
                                   const ToolDeclarations& tools) {
  if (!arguments.is_object() || arguments.size() != 1) return arguments;
  auto only = arguments.begin();
  const std::string& key = only.key();
  const PlainValue& value = only.value();
  if (!value.is_object()) return arguments;
  auto lower = lowercased(key);
  if (lower != "properties" && lower != "parameters" && lower != "arguments" && lower != "args" && lower != "kwargs")
    return arguments;
  // A tool that declares a parameter of this very name means it literally, so the wrapper stays.
  if (declaredType(key, function, tools)) return arguments;
  return value;
}

PlainValue parseKeywordArguments(std::string_view text, std::string_view function, const ToolDeclarations& tools) {
  PlainValue arguments = PlainValue::object();
  for (auto piece : pythonScanner().split(text, U',')) {
    // Only an equals sign outside quotes and brackets separates key from value, so q='a=b' gives
    // the key q. Pieces without one, such as positional arguments, are dropped.
    auto equals = pythonScanner().firstTopLevelIndex(U'=', piece);
    if (!equals) continue;
    auto key = trimWhitespace(piece.substr(0, *equals));
    if (key.empty()) continue;
    auto value = trimWhitespace(piece.substr(*equals + 1));
    arguments[std::string(key)] = convertKeywordValue(value, key, function, tools);
  }
  return unwrapArgumentContainer(arguments, function, tools);
}

std::vector<ToolCall> PythonicToolCallParser::parseCalls(std::string_view content,
                                                         const ToolDeclarations& tools) const {
  // The start tag is cut first, so the end tag is looked for only after it. When a tag is not
  // found, the text on that side is kept.
  if (startTag_ && !startTag_->empty())
    if (auto at = content.find(*startTag_); at != std::string_view::npos)
      content = content.substr(at + startTag_->size());
  if (endTag_ && !endTag_->empty())
    if (auto at = content.find(*endTag_); at != std::string_view::npos) content = content.substr(0, at);
  std::vector<ToolCall> calls;
  for (auto callText : splitCallList(trimWhitespace(content))) {
    callText = trimWhitespace(callText);
    auto open = pythonScanner().firstTopLevelIndex(U'(', callText);
    if (!open) continue;
    auto close = pythonScanner().indexOfMatchingClose(callText, *open);
    if (!close) continue;
    auto name = functionName(callText, *open);
    if (name.empty()) continue;
    // For f(a=1) the parentheses are at 1 and 5, so three characters, a=1, are passed on.
    auto arguments = parseKeywordArguments(callText.substr(*open + 1, *close - *open - 1), name, tools);
    if (auto call = makePlainToolCall(std::string(name), arguments)) calls.push_back(std::move(*call));
  }
  return calls;
}

std::optional<ToolCall> PythonicToolCallParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  // Reads the whole list and returns its first call; the remaining ones are discarded.
  auto calls = parseCalls(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

std::vector<ToolCall> PythonicToolCallParser::parseAll(std::string_view text, const ToolDeclarations& tools) const {
  // parseCalls looks only past the first start tag, so text with several tagged sections is cut at
  // each tag and read piece by piece. Without a start tag one pass covers it all.
  if (!startTag_ || startTag_->empty()) return parseCalls(text, tools);
  std::vector<ToolCall> calls;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto at = text.find(*startTag_, from);
    // A piece runs to the next start tag or the end of the text. Text before the first tag is a
    // piece as well, and calls found in it are kept.
    auto piece = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!piece.empty())
      for (auto& call : parseCalls(piece, tools)) calls.push_back(std::move(call));
    if (at == std::string_view::npos) break;
    from = at + startTag_->size();
  }
  return calls;
}

}  // namespace LMCommon
