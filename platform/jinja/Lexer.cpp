/*
 * Splits template source into a flat token list closed by an End token. After line breaks are
 * normalized, one loop alternates between a run of literal text and the tag that ends it, and
 * hands the tag to a comment, raw or expression scanner. Those scanners take a position just past
 * the opener and return the one where text resumes. Trimming is split in two: text before a tag is
 * cut before it is emitted, and whitespace after a tag is skipped while closing it, which also
 * reports whether the next text begins a line. Line numbers come from a shared counter that moves
 * forward with the scan.
 */
#include <jinja/Lexer.hpp>

#include <textcoding/UTF8.hpp>

#include <jinja/TemplateException.hpp>

#include <cctype>
#include <cstdint>

namespace jinja {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Lexer {
 public:
  Lexer(std::string source, const LexerOptions& options) : src_(std::move(source)), opt_(options) {}

  std::vector<Token> run() {
    std::size_t pos = 0;
    bool lineStarting = true;  // the previous match ended a line
    while (pos < src_.size()) {
      const std::size_t tag = findTagStart(pos);
      std::string text = src_.substr(pos, (tag == std::string::npos ? src_.size() : tag) - pos);
      // Taken before advanceTo moves the counter over this run, so the token carries the line
      // where its text starts.
      const int textLine = line_;
      if (tag == std::string::npos) {
        emitText(text, textLine);
        break;
      }
      // In range without a check: findTagStart returns an index only when a second character
      // follows it.
      const char kind = src_[tag + 1];  // '{', '%' or '#'
      const char sign = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
      if (sign == '-') {
        // "-" strips across line breaks too: "a \n " before the tag becomes "a".
        std::size_t end = text.size();
        while (end > 0 && isSpace(text[end - 1])) --end;
        text.resize(end);
      } else if (sign != '+' && opt_.lstripBlocks && kind != '{') {
        // Whitespace alone between the line start and a block or
        // comment tag goes.
        const std::size_t nl = text.rfind('\n');
        // Start of the last line within this run. For "x\n  ", nl is 1 and lpos is 2; the two
        // blanks after it are cut and "x\n" stays.
        const std::size_t lpos = nl == std::string::npos ? 0 : nl + 1;
        // With no newline in the run, its start is a line start only if the previous tag ended one
        // or the source begins here. The blanks in "{{ a }}  {% if b %}" therefore stay.
        if (lpos > 0 || lineStarting) {
          bool allSpace = true;
          for (std::size_t k = lpos; k < text.size(); ++k)
            if (!isSpace(text[k])) allSpace = false;
          if (allSpace) text.resize(lpos);
        }
      }
      emitText(text, textLine);
      // Counts newlines in the source, not in the trimmed text, so stripped lines still move the
      // line number.
      advanceTo(tag);
      pos = tag + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
      advanceTo(pos);
      if (kind == '#') {
        pos = lexComment(pos, lineStarting);
      } else if (kind == '%' && isRawBlock(pos)) {
        pos = lexRaw(pos, lineStarting);
      } else {
        pos = lexTag(pos, kind == '%', lineStarting);
      }
    }
    // The parser depends on this last token: its cursor stops there instead of running off the
    // list.
    tokens_.push_back({Token::Type::End, "", line_});
    // Moves the member out, so a Lexer is good for one run.
    return std::move(tokens_);
  }

 private:
  // Stopping one short of the end keeps the second index valid; a lone "{" as the last character
  // stays text.
  std::size_t findTagStart(std::size_t from) const {
    for (std::size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return std::string::npos;
  }

  // Moves the line counter up to pos. Asking for a position already passed does nothing, so no
  // newline is counted twice, even when callers overlap.
  void advanceTo(std::size_t pos) {
    for (; scanned_ < pos && scanned_ < src_.size(); ++scanned_)
      if (src_[scanned_] == '\n') ++line_;
  }

  void emitText(const std::string& text, int line) {
    // Adjacent tags, or text trimmed to nothing, leave no Text token between them.
    if (!text.empty()) tokens_.push_back({Token::Type::Text, text, line});
  }

  // After a closing tag: "-" swallows all following whitespace; otherwise a
  // block or comment tag drops one newline under trim_blocks unless "+".
  std::size_t afterTagEnd(std::size_t endPos, char sign, bool block, bool& lineStarting) {
    lineStarting = false;
    if (sign == '-') {
      while (endPos < src_.size() && isSpace(src_[endPos])) {
        // Ends up describing the last character swallowed: true after " \n", false after "\n ".
        lineStarting = src_[endPos] == '\n';
        ++endPos;
      }
    } else if (block && sign != '+' && opt_.trimBlocks && endPos < src_.size() && src_[endPos] == '\n') {
      ++endPos;
      // The dropped newline is no longer in the next run, so this flag is what lets lstrip_blocks
      // still treat that run as a line start.
      lineStarting = true;
    }
    advanceTo(endPos);
    return endPos;
  }

  std::size_t lexComment(std::size_t pos, bool& lineStarting) {
    const std::size_t end = src_.find("#}", pos);
    // The counter has gone no further than the opener, so the error names the line where the
    // comment begins.
    if (end == std::string::npos) throw TemplateException("missing end of comment tag", line_);
    // The end > pos test keeps an opening marker from being read twice: in "{#-#}" the "-" is
    // already consumed and end equals pos.
    const char sign = end > pos && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : '\0';
    return afterTagEnd(end + 2, sign, true, lineStarting);
  }

  // Looks ahead without consuming. After "raw" just blanks and a close may follow, so "{% rawdata
  // %}" is lexed as an ordinary tag.
  bool isRawBlock(std::size_t pos) const {
    std::size_t p = pos;
    while (p < src_.size() && isSpace(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    while (p < src_.size() && isSpace(src_[p])) ++p;
    return src_.compare(p, 2, "%}") == 0 || src_.compare(p, 3, "-%}") == 0;
  }

  // Requires isRawBlock(pos) to have returned true; that guarantees the "%}" searched for here
  // exists.
  std::size_t lexRaw(std::size_t pos, bool& lineStarting) {
    std::size_t p = src_.find("%}", pos);
    const char openSign = src_[p - 1] == '-' ? '-' : '\0';
    p = afterTagEnd(p + 2, openSign, true, lineStarting);
    // Find "{%" [-+] ws "endraw" ws [-+] "%}".
    std::size_t search = p;
    while (true) {
      const std::size_t start = src_.find("{%", search);
      if (start == std::string::npos) throw TemplateException("missing end of raw directive", line_);
      std::size_t q = start + 2;
      char sign = '\0';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) sign = src_[q++];
      while (q < src_.size() && isSpace(src_[q])) ++q;
      if (src_.compare(q, 6, "endraw") != 0) {
        search = start + 2;
        continue;
      }
      q += 6;
      while (q < src_.size() && isSpace(src_[q])) ++q;
      char endSign = '\0';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) endSign = src_[q++];
      if (src_.compare(q, 2, "%}") != 0) {
        search = start + 2;
        continue;
      }
      std::string text = src_.substr(p, start - p);
      if (sign == '-') {
        std::size_t e = text.size();
        while (e > 0 && isSpace(text[e - 1])) --e;
        text.resize(e);
      }
      // Must come before advanceTo: line_ is still the line where the raw body starts.
      emitText(text, line_);
      advanceTo(q + 2);
      return afterTagEnd(q + 2, endSign, true, lineStarting);
    }
  }

  // Lexes one tag from just after its opener to its close. The begin token, inner tokens and end
  // token are pushed in order, and the return value is where text resumes.
  std::size_t lexTag(std::size_t pos, bool block, bool& lineStarting) {
    tokens_.push_back({block ? Token::Type::BlockBegin : Token::Type::VariableBegin, "", line_});
    const int startLine = line_;
    // A close counts only outside brackets. In "{{ {'a': {}} }}" the first "}}" is met at depth 2,
    // so it is lexed as two operators that bring depth back to 0.
    int depth = 0;
    const char close = block ? '%' : '}';
    while (true) {
      while (pos < src_.size() && isSpace(src_[pos])) ++pos;
      advanceTo(pos);
      if (pos >= src_.size())
        throw TemplateException(block ? "unexpected end of template, expected end of statement block"
                                      : "unexpected end of template, expected end of print statement",
                                startLine);
      if (depth == 0) {
        char sign = '\0';
        std::size_t p = pos;
        // Tentative: pos is left alone, so when no close follows, as in "a - b", the sign is lexed
        // below as an operator.
        if (src_[p] == '-' || src_[p] == '+') sign = src_[p++];
        // "+" marks the end of a block tag but not of a print tag, where it stays an operator.
        if (p + 1 < src_.size() && src_[p] == close && src_[p + 1] == '}' && (block || sign != '+')) {
          tokens_.push_back({block ? Token::Type::BlockEnd : Token::Type::VariableEnd, "", line_});
          return afterTagEnd(p + 2, sign, block, lineStarting);
        }
      }
      const char c = src_[pos];
      // The cast matters: the <cctype> functions are undefined for negative values, which bytes
      // above 0x7f can have as plain char.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t e = pos;
        while (e < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
        tokens_.push_back({Token::Type::Name, src_.substr(pos, e - pos), line_});
        pos = e;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        pos = lexNumber(pos);
      } else if (c == '\'' || c == '"') {
        pos = lexString(pos);
      } else {
        // The first match wins, so two-character operators must come before their one-character
        // prefixes; otherwise "//" would become two "/" tokens.
        static const char* const ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<",
                                          ">",  "=",  ".",  ",",  ":",  "|",  "(", ")", "[", "]", "{", "}"};
        std::string op;
        for (const char* candidate : ops) {
          if (src_.compare(pos, std::char_traits<char>::length(candidate), candidate) == 0) {
            op = candidate;
            break;
          }
        }
        if (op.empty()) throw TemplateException(std::string("unexpected char '") + c + "'", line_);
        if (op == "(" || op == "[" || op == "{") ++depth;
        if (op == ")" || op == "]" || op == "}") --depth;
        tokens_.push_back({Token::Type::Operator, op, line_});
        pos += op.size();
      }
    }
  }

  std::size_t lexNumber(std::size_t pos) {
    std::size_t e = pos;
    // An underscore is taken only when a digit follows: "1_000" is one number, while "1_" stops
    // before the underscore.
    auto digits = [&] {
      while (e < src_.size() &&
             (std::isdigit(static_cast<unsigned char>(src_[e])) ||
              (src_[e] == '_' && e + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e + 1])))))
        ++e;
    };
    digits();
    bool isFloat = false;
    // A dot without a digit after it is left for the operator branch, so "1.x" starts with the
    // integer 1.
    if (e + 1 < src_.size() && src_[e] == '.' && std::isdigit(static_cast<unsigned char>(src_[e + 1]))) {
      isFloat = true;
      ++e;
      digits();
    }
    if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      std::size_t f = e + 1;
      if (f < src_.size() && (src_[f] == '+' || src_[f] == '-')) ++f;
      // The exponent is taken only if a digit backs it up. "1e-5" is one Float; "2e" gives Integer
      // "2" and then Name "e".
      if (f < src_.size() && std::isdigit(static_cast<unsigned char>(src_[f]))) {
        isFloat = true;
        e = f;
        digits();
      }
    }
    // Underscores are dropped because the parser converts the spelling with from_chars and strtod,
    // which stop at them.
    std::string spelling;
    for (std::size_t i = pos; i < e; ++i)
      if (src_[i] != '_') spelling += src_[i];
    tokens_.push_back({isFloat ? Token::Type::Float : Token::Type::Integer, spelling, line_});
    return e;
  }

  std::size_t lexString(std::size_t pos) {
    const char quote = src_[pos];
    const int startLine = line_;
    std::string value;
    std::size_t i = pos + 1;
    // Reads exactly count hex digits into cp and returns false if the source ends or a character
    // is not hex. For "41" it computes 4 * 16 + 1 = 65. Eight digits still fit in 32 bits.
    auto hex = [&](std::size_t start, int count, std::uint32_t& cp) {
      cp = 0;
      if (start + static_cast<std::size_t>(count) > src_.size()) return false;
      for (int k = 0; k < count; ++k) {
        const char h = src_[start + static_cast<std::size_t>(k)];
        if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(
                           std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
      }
      return true;
    };
    while (true) {
      if (i >= src_.size()) throw TemplateException("unexpected end of string", startLine);
      const char c = src_[i];
      if (c == quote) break;
      if (c != '\\') {
        value += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) throw TemplateException("unexpected end of string", startLine);
      const char n = src_[i + 1];
      std::uint32_t cp = 0;
      switch (n) {
        case 'n':
          value += '\n';
          i += 2;
          break;
        case 't':
          value += '\t';
          i += 2;
          break;
        case 'r':
          value += '\r';
          i += 2;
          break;
        case 'b':
          value += '\b';
          i += 2;
          break;
        case 'f':
          value += '\f';
          i += 2;
          break;
        case 'v':
          value += '\v';
          i += 2;
          break;
        case 'a':
          value += '\a';
          i += 2;
          break;
        case '\\':
          value += '\\';
          i += 2;
          break;
        case '\'':
          value += '\'';
          i += 2;
          break;
        case '"':
          value += '"';
          i += 2;
          break;
        // A backslash before a line break joins the lines: neither character reaches the value.
        case '\n': i += 2; break;
        case 'x':
          if (!hex(i + 2, 2, cp)) throw TemplateException("truncated \\xXX escape", line_);
          // The number is passed on as a code point, not appended as a raw byte.
          textcoding::appendUTF8(value, cp);
          i += 4;
          break;
        case 'u':
          if (!hex(i + 2, 4, cp)) throw TemplateException("truncated \\uXXXX escape", line_);
          textcoding::appendUTF8(value, cp);
          i += 6;
          break;
        case 'U':
          if (!hex(i + 2, 8, cp) || cp > 0x10ffff) throw TemplateException("illegal \\UXXXXXXXX escape", line_);
          textcoding::appendUTF8(value, cp);
          i += 10;
          break;
        default:
          if (n >= '0' && n <= '7') {
            // Takes one to three octal digits, starting with n itself: "\101" gives 1 * 64 + 0 * 8
            // + 1 = 65.
            std::size_t k = i + 1;
            cp = 0;
            for (int d = 0; d < 3 && k < src_.size() && src_[k] >= '0' && src_[k] <= '7'; ++d, ++k)
              cp = cp * 8 + static_cast<std::uint32_t>(src_[k] - '0');
            textcoding::appendUTF8(value, cp);
            i = k;
          } else {
            // Python keeps unknown escapes as written.
            value += '\\';
            // Steps over the backslash alone; the next round appends the character after it.
            ++i;
          }
      }
    }
    // Counts newlines inside the literal now that it is finished; the token itself keeps the line
    // of its opening quote.
    advanceTo(i + 1);
    tokens_.push_back({Token::Type::String, value, startLine});
    return i + 1;
  }

  std::string src_;
  LexerOptions opt_;
  std::vector<Token> tokens_;
  // Index up to which newlines have been counted into line_.
  std::size_t scanned_ = 0;
  int line_ = 1;
};

// Line breaks become "\n" and one final line break is dropped, as the
// reference engine does before lexing.
std::string normalizeSource(const std::string& source, bool keepTrailingNewline) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      out += '\n';
      // "\r\n" is one break, so its second half is skipped; a lone "\r" also becomes "\n".
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += source[i];
    }
  }
  // Removes at most one break: "a\n\n" becomes "a\n".
  if (!keepTrailingNewline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// Normalizing must come first, since line counting and both trimming options look for "\n" alone.
// Each break maps to one "\n", so token lines still match the caller's source.
std::vector<Token> tokenize(const std::string& source, const LexerOptions& options) {
  return Lexer(normalizeSource(source, options.keepTrailingNewline), options).run();
}

}  // namespace jinja
