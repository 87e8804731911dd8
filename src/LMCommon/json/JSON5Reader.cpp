/*
 * Parses JSON with JSON5 additions in one forward pass by recursive descent. The entry points make
 * a Parser for one document, whose methods share the byte cursor pos_: a parse method starts on
 * the first byte of its construct and leaves the cursor just after it. Objects and arrays call
 * back into parseValue, passing the depth along and keeping path_ in step for error messages.
 * Whitespace and comments are skipped between tokens by the callers, not by parseValue. A syntax
 * error throws at once, so no partial document is returned.
 */
#include <LMCommon/json/JSON5Reader.hpp>

#include <textcoding/UTF8.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace LMCommon {

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Space is skipped again after the value so that a trailing comment or newline is accepted,
  // while a second value is an error.
  PlainValue document() {
    skipSpace();
    PlainValue value = parseValue(0);
    skipSpace();
    if (pos_ < text_.size()) fail("unexpected text after the document");
    return value;
  }

 private:
  // A view, not a copy: the text must stay alive until document() returns.
  std::string_view text_;
  std::size_t pos_ = 0;
  // Keys and array indexes of the values being read, outermost first. A failure leaves them in
  // place, which is how fail can name the location.
  std::vector<std::string> path_;

  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string message = "Syntax error at line " + std::to_string(line) + ", column " + std::to_string(column);
    if (!path_.empty()) {
      std::string joined;
      for (const auto& p : path_) joined += (joined.empty() ? "" : ".") + p;
      message += " (in '" + joined + "')";
    }
    message += ": " + what;
    // Syntax errors carry no coding path: the document as a whole is invalid.
    throw DecodingError::dataCorrupted({}, message);
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Past the end this returns NUL, which matches no digit or punctuation, so lookahead needs no
  // bounds check. A NUL byte in the text looks the same, so code that must tell them apart asks
  // atEnd.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void skipSpace() {
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == 0xEF && peek(1) == '\xBB' && peek(2) == '\xBF') {
        pos_ += 3;  // byte-order mark
      } else if (c == 0xC2 && peek(1) == '\xA0') {
        pos_ += 2;  // no-break space
      } else if (c == '/' && peek(1) == '/') {
        while (!atEnd() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  // The byte after the word must not continue an identifier: "nullable" is not null followed by
  // "able". On a mismatch the cursor stays put, so the caller can try another word.
  bool consumeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    char after = peek(word.size());
    if (std::isalnum(static_cast<unsigned char>(after)) || after == '_' || after == '$') return false;
    pos_ += word.size();
    return true;
  }

  PlainValue parseValue(int depth) {
    // The document is at depth 0 and each container adds one, so in [[1]] the 1 is at depth 2. The
    // check covers scalars too and runs before any recursion.
    if (depth >= JSON5Reader::maximumDepth) fail("nesting is too deep");
    if (atEnd()) fail("unexpected end of text");
    char c = text_[pos_];
    if (c == '{') return parseObject(depth + 1);
    if (c == '[') return parseArray(depth + 1);
    if (c == '"' || c == '\'') return PlainValue(parseString());
    if (consumeWord("true")) return PlainValue(true);
    if (consumeWord("false")) return PlainValue(false);
    if (consumeWord("null")) return PlainValue(nullptr);
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c)) || c == 'N' || c == 'I')
      return parseNumber();
    fail(std::string("unexpected character '") + c + "'");
  }

  // The loop returns to the closing-brace test after a comma, which admits {a: 1,} while {,} fails
  // in parseKey for want of a key.
  PlainValue parseObject(int depth) {
    ++pos_;  // {
    PlainValue object = PlainValue::object();
    skipSpace();
    while (true) {
      if (atEnd()) fail("unterminated object");
      if (text_[pos_] == '}') {
        ++pos_;
        return object;
      }
      std::string key = parseKey();
      skipSpace();
      if (peek() != ':') fail("expected ':' after key '" + key + "'");
      ++pos_;
      skipSpace();
      // Pushed after the key and colon are read, so an error in those is reported against the
      // enclosing object.
      path_.push_back(key);
      PlainValue value = parseValue(depth);
      path_.pop_back();
      object[key] = std::move(value);  // a repeated key keeps its last value
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();  // a trailing comma before '}' is allowed
      } else if (peek() != '}') {
        fail(atEnd() ? "unterminated object" : "expected ',' or '}'");
      }
    }
  }

  PlainValue parseArray(int depth) {
    ++pos_;  // [
    PlainValue array = PlainValue::array();
    skipSpace();
    while (true) {
      if (atEnd()) fail("unterminated array");
      if (text_[pos_] == ']') {
        ++pos_;
        return array;
      }
      // The size before the push is the index of the element about to be read.
      path_.push_back(std::to_string(array.size()));
      array.push_back(parseValue(depth));
      path_.pop_back();
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
      } else if (peek() != ']') {
        fail(atEnd() ? "unterminated array" : "expected ',' or ']'");
      }
    }
  }

  // Bytes from 0x80 up are accepted as they are, so unquoted keys may hold non-ASCII UTF-8 letters
  // without being decoded.
  static bool identifierStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
  }

  std::string parseKey() {
    char c = peek();
    if (c == '"' || c == '\'') return parseString();
    if (!identifierStart(c)) fail("expected a key");
    std::size_t start = pos_;
    while (!atEnd() && (identifierStart(text_[pos_]) || std::isdigit(static_cast<unsigned char>(text_[pos_])))) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Expects the cursor just after the "u" and consumes exactly four digits. The length is checked
  // first because the loop indexes the text directly.
  std::uint32_t hex4() {
    if (pos_ + 4 > text_.size()) fail("incomplete \\u escape");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9')
        value |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        value |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        value |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        fail("invalid \\u escape");
    }
    return value;
  }

  std::string parseString() {
    char quote = text_[pos_++];
    std::string out;
    while (true) {
      if (atEnd()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == quote) return out;
      // Raw line breaks are refused, but other control characters such as a tab are kept.
      if (c == '\n' || c == '\r') fail("line break inside a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        // A digit after \0 is refused, so "\01" is not read as NUL followed by 1.
        case '0':
          if (std::isdigit(static_cast<unsigned char>(peek()))) fail("invalid escape");
          out += '\0';
          break;
        case '\n': break;  // line continuation
        case '\r':
          // CR LF counts as one line break, so a continuation consumes both bytes.
          if (peek() == '\n') ++pos_;
          break;
        case 'x': {
          std::uint32_t value = 0;
          for (int i = 0; i < 2; ++i) {
            char h = peek();
            if (!std::isxdigit(static_cast<unsigned char>(h))) fail("invalid \\x escape");
            ++pos_;
            value = value * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                                ? h - '0'
                                                                : (std::tolower(h) - 'a' + 10));
          }
          // The two digits form a code point, not a raw byte: \xE9 is U+00E9 and is appended as
          // UTF-8.
          textcoding::appendUTF8(out, value);
          break;
        }
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\' || peek(1) != 'u') fail("unpaired surrogate in \\u escape");
            pos_ += 2;
            std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("unpaired surrogate in \\u escape");
          }
          textcoding::appendUTF8(out, cp);
          break;
        }
        default:
          // Refuses \1 to \9, since \0 was handled above.
          if (std::isdigit(static_cast<unsigned char>(e))) fail("invalid escape");
          out += e;  // JSON5: any other escaped character stands for itself
      }
    }
  }

  // Yields an integer for plain decimal or hexadecimal digits and a double when a point or
  // exponent appears, so 1 and 1.0 differ in type. Forms such as .5 and 5. are accepted, but a
  // lone point is not.
  PlainValue parseNumber() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    if (consumeWord("NaN")) return PlainValue(std::numeric_limits<double>::quiet_NaN());
    if (consumeWord("Infinity")) {
      double inf = std::numeric_limits<double>::infinity();
      return PlainValue(negative ? -inf : inf);
    }
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      std::size_t digits = pos_;
      std::uint64_t value = 0;
      while (std::isxdigit(static_cast<unsigned char>(peek()))) {
        char h = text_[pos_++];
        int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : std::tolower(h) - 'a' + 10;
        // Tested before multiplying by 16, which would wrap. Sixteen F digits pass, and a further
        // digit fails.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) fail("hexadecimal number out of range");
        value = value * 16 + static_cast<std::uint64_t>(d);
      }
      if (pos_ == digits) fail("invalid hexadecimal number");
      return integerValue(value, negative);
    }
    std::size_t digitsStart = pos_;
    bool isFloat = false;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    bool intDigits = pos_ > digitsStart;
    if (intDigits && text_[digitsStart] == '0' && pos_ - digitsStart > 1) fail("leading zeros in a number");
    bool fracDigits = false;
    if (peek() == '.') {
      isFloat = true;
      ++pos_;
      std::size_t f = pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      fracDigits = pos_ > f;
    }
    if (!intDigits && !fracDigits) fail("invalid number");
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      std::size_t e = pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      if (pos_ == e) fail("invalid exponent");
    }
    // Catches a number that runs into a word, such as 12px.
    if (identifierStart(peek())) fail("invalid number");
    std::string token(text_.substr(start, pos_ - start));
    if (!isFloat) {
      std::string digits(text_.substr(digitsStart, pos_ - digitsStart));
      // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
      // be mistaken for a new one.
      errno = 0;
      char* end = nullptr;
      unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
      if (errno != ERANGE) return integerValue(value, negative);
      // Integers beyond 64 bits are kept as doubles, as JSON readers do.
    }
    if (token[0] == '+') token.erase(0, 1);
    return PlainValue(std::strtod(token.c_str(), nullptr));
  }

  // Picks the narrowest fit: int64 where possible, uint64 for larger positive values, and double
  // for negatives below the int64 range.
  PlainValue integerValue(std::uint64_t magnitude, bool negative) {
    constexpr std::uint64_t minMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return PlainValue(static_cast<std::int64_t>(magnitude));
      return PlainValue(magnitude);
    }
    if (magnitude < minMagnitude) return PlainValue(-static_cast<std::int64_t>(magnitude));
    // The magnitude 2^63 has no positive int64 to negate, so the minimum is given directly.
    if (magnitude == minMagnitude) return PlainValue(std::numeric_limits<std::int64_t>::min());
    return PlainValue(-static_cast<double>(magnitude));
  }
};

}  // namespace

std::string readErrorDescription(const std::filesystem::filesystem_error& error) {
  return "The file '" + error.path1().filename().string() + "' couldn't be read: " + error.code().message() + ".";
}

PlainValue JSON5Reader::parse(std::string_view text) { return Parser(text).document(); }

PlainValue JSON5Reader::readFile(const std::filesystem::path& file) {
  // With an error code, a missing file makes is_directory return false instead of throwing, and
  // the failed open below reports it.
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    throw std::filesystem::filesystem_error("The file couldn't be read because it is a folder", file,
                                            std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // An error code of 0 would mean success, so ENOENT stands in when the open left errno unset.
    throw std::filesystem::filesystem_error("The file couldn't be opened", file,
                                            std::error_code(errno ? errno : ENOENT, std::generic_category()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    throw std::filesystem::filesystem_error("The file couldn't be read", file,
                                            std::error_code(EIO, std::generic_category()));
  }
  // An empty file gets this far and fails in parse as an unexpected end of text.
  return parse(buffer.str());
}

}  // namespace LMCommon
