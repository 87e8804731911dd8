/*
 * Runs a state machine over the bytes not yet consumed, so a growing text is not rescanned from
 * its start. Two pieces of state drive it: the token being read and, between tokens, the
 * expectation of what may come next. A stack holds one separator state per open container, which
 * tells how to go on once a nested value ends. The scan loop advances the offset only after a byte
 * has been accepted, so the offset marks the end of the value when it completes.
 */
#include <LMCommon/toolcalls/JSONPrefixScanner.hpp>

#include <optional>

namespace LMCommon {

namespace {

bool isWhitespace(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
bool isHexDigit(unsigned char b) { return isDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

}  // namespace

JSONPrefixScanResult JSONPrefixScanner::scan(std::string_view text) {
  while (consumed_ < text.size()) {
    auto byte = static_cast<unsigned char>(text[consumed_]);
    // A number has no closing byte of its own, so the byte after it must also be handled as a
    // separator or closer. In [12] the closing bracket first ends the number and then, through
    // handleNone, closes the array.
    Step step = handle(byte);
    // The byte that ends a number is looked at once more, between tokens.
    if (step == Step::again) step = handleNone(byte);
    switch (step) {
      case Step::invalid: return JSONPrefixScanResult::invalid();
      case Step::tooDeep: return JSONPrefixScanResult::tooDeep();
      // Reached when a byte follows a finished value. For "12 " the space ends the number while
      // consumed_ is still 2, so the space stays outside the value.
      case Step::completeBefore: return JSONPrefixScanResult::complete(consumed_);
      case Step::again:
      case Step::read: break;
    }
    ++consumed_;
    // Checked after the byte is counted, so a closing quote, brace or last literal letter lies
    // inside the offset: {} gives 2.
    if (expectation_ == Expectation::end && token_.kind == Token::Kind::none)
      return JSONPrefixScanResult::complete(consumed_);
  }
  // A top-level number ends up here even when it looks finished, because 12 may still grow into
  // 123.
  return JSONPrefixScanResult::needsMoreInput();
}

JSONPrefixScanner::Step JSONPrefixScanner::handle(unsigned char byte) {
  switch (token_.kind) {
    case Token::Kind::none: return handleNone(byte);
    case Token::Kind::string:
      if (byte == '"') {
        // The key flag has to be saved before the token is reset, since it decides whether a colon
        // or a separator comes next.
        bool wasKey = token_.key;
        token_ = Token{};
        if (wasKey)
          expectation_ = Expectation::colon;
        else
          finishValue();
        return Step::read;
      }
      if (byte == '\\') {
        token_.kind = Token::Kind::escape;
        return Step::read;
      }
      // Raw control bytes are refused inside strings, as JSON requires them escaped. Bytes from
      // 0x80 up pass without a check of their UTF-8 form.
      return byte < 0x20 ? Step::invalid : Step::read;
    case Token::Kind::escape:
      switch (byte) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '"':
        case '/':
        case '\\': token_.kind = Token::Kind::string; return Step::read;
        case 'u':
          token_.kind = Token::Kind::unicode;
          token_.remaining = 4;
          return Step::read;
        default: return Step::invalid;
      }
    case Token::Kind::unicode:
      if (!isHexDigit(byte)) return Step::invalid;
      if (--token_.remaining == 0) token_.kind = Token::Kind::string;
      return Step::read;
    case Token::Kind::literal:
      // literalRest shrinks by one byte per match, so a literal may be split across calls: after
      // "tr" it still holds "ue".
      if (token_.literalRest.empty() || byte != static_cast<unsigned char>(token_.literalRest.front()))
        return Step::invalid;
      token_.literalRest.remove_prefix(1);
      if (token_.literalRest.empty()) {
        token_ = Token{};
        finishValue();
      }
      return Step::read;
    case Token::Kind::number: return handleNumber(byte);
  }
  return Step::invalid;
}

JSONPrefixScanner::Step JSONPrefixScanner::handleNone(unsigned char byte) {
  // This test comes before the whitespace test; otherwise whitespace after a finished value would
  // be consumed and move the end offset.
  if (expectation_ == Expectation::end) return Step::completeBefore;
  if (isWhitespace(byte)) return Step::read;

  auto startValue = [&]() -> Step {
    Token token;
    switch (byte) {
      case '"': token.kind = Token::Kind::string; break;
      case '-':
        token.kind = Token::Kind::number;
        token.number = NumberState::sign;
        break;
      case '0':
        token.kind = Token::Kind::number;
        token.number = NumberState::zero;
        break;
      case '[': return open(Expectation::arraySeparator, Expectation::arrayValueOrEnd);
      // Containers return straight from open() and leave token_ at none, because the bytes inside
      // them are judged by the expectation.
      case '{': return open(Expectation::objectSeparator, Expectation::keyOrEnd);
      case 't':
        token.kind = Token::Kind::literal;
        token.literalRest = "rue";
        break;
      case 'f':
        token.kind = Token::Kind::literal;
        token.literalRest = "alse";
        break;
      case 'n':
        token.kind = Token::Kind::literal;
        token.literalRest = "ull";
        break;
      default:
        if (byte < '1' || byte > '9') return Step::invalid;
        token.kind = Token::Kind::number;
        token.number = NumberState::integer;
    }
    token_ = token;
    return Step::read;
  };

  switch (expectation_) {
    case Expectation::arrayValueOrEnd:
      if (byte == ']') {
        close();
        return Step::read;
      }
      return startValue();
    case Expectation::value: return startValue();
    // keyOrEnd holds only right after an opening brace and key only after a comma, so {} is
    // accepted while a closing brace after a comma is not.
    case Expectation::keyOrEnd:
    case Expectation::key:
      if (byte == '"') {
        token_ = Token{};
        token_.kind = Token::Kind::string;
        token_.key = true;
        return Step::read;
      }
      if (byte == '}' && expectation_ == Expectation::keyOrEnd) {
        close();
        return Step::read;
      }
      return Step::invalid;
    case Expectation::colon:
      if (byte != ':') return Step::invalid;
      expectation_ = Expectation::value;
      return Step::read;
    case Expectation::arraySeparator:
    case Expectation::objectSeparator: {
      bool array = expectation_ == Expectation::arraySeparator;
      if (byte == ',') {
        // After a comma an array expects a value, not arrayValueOrEnd, which makes [1,] invalid.
        expectation_ = array ? Expectation::value : Expectation::key;
        return Step::read;
      }
      if (byte == (array ? ']' : '}')) {
        close();
        return Step::read;
      }
      return Step::invalid;
    }
    case Expectation::end: break;
  }
  return Step::invalid;
}

// Steps through the JSON number grammar and picks a next state if the byte can extend the number.
// For -0.5e+3 the states are sign, zero, point, fraction, exponent, exponentSign, exponentDigits.
JSONPrefixScanner::Step JSONPrefixScanner::handleNumber(unsigned char byte) {
  using S = NumberState;
  S state = token_.number;
  std::optional<S> next;
  if (byte == '0' || (byte >= '1' && byte <= '9')) {
    switch (state) {
      case S::sign: next = byte == '0' ? S::zero : S::integer; break;
      // No digit may follow a leading zero. In [01 the number ends at 0 and the 1 is then refused
      // where a separator is expected.
      case S::zero: break;
      case S::integer: next = S::integer; break;
      case S::point:
      case S::fraction: next = S::fraction; break;
      case S::exponent:
      case S::exponentSign:
      case S::exponentDigits: next = S::exponentDigits; break;
    }
  } else if (byte == '.') {
    if (state == S::zero || state == S::integer) next = S::point;
  } else if (byte == 'e' || byte == 'E') {
    if (state == S::zero || state == S::integer || state == S::fraction) next = S::exponent;
  } else if (byte == '+' || byte == '-') {
    if (state == S::exponent) next = S::exponentSign;
  }
  if (next) {
    token_.number = *next;
    return Step::read;
  }
  // Only these four states form a whole number, so 1. or 1e+ followed by another byte is invalid.
  if (state == S::zero || state == S::integer || state == S::fraction || state == S::exponentDigits) {
    token_ = Token{};
    finishValue();
    return Step::again;
  }
  return Step::invalid;
}

JSONPrefixScanner::Step JSONPrefixScanner::open(Expectation separator, Expectation inside) {
  // Up to 256 containers may be open at once; the next opening bracket or brace gives tooDeep.
  if (parents_.size() >= maximumDepth) return Step::tooDeep;
  // The entry says what follows a value inside this container. For [{ the stack holds
  // arraySeparator and objectSeparator, and closing the object brings arraySeparator back.
  parents_.push_back(separator);
  expectation_ = inside;
  return Step::read;
}

// Needs an open container. The states that lead here are set by open() or come from the stack, so
// there is an entry to pop.
void JSONPrefixScanner::close() {
  parents_.pop_back();
  expectation_ = parents_.empty() ? Expectation::end : parents_.back();
}

void JSONPrefixScanner::finishValue() {
  token_ = Token{};
  expectation_ = parents_.empty() ? Expectation::end : parents_.back();
}

}  // namespace LMCommon
