/*
 * Turns expression text into a double by recursive descent, computing values while reading, with
 * no syntax tree. evaluate checks the length, rewrites symbols such as × and π to ASCII, hands the
 * text to a Parser and refuses a result that is not finite. Inside the parser each level calls the
 * one that binds tighter: expression, term, signedOperand, power, factorialOperand, primary;
 * primary returns to expression for parentheses, as name does for arguments. These methods share
 * the cursor pos_ and the nesting counter depth_.
 */
#include <AgentKit/tools/Calculator.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

namespace AgentKit::Calculator {

namespace TextUnits = OrvaneCore::TextUnits;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double e = 2.718281828459045;
constexpr double tau = 6.283185307179586;

// Numbers are read the C locale's way whatever LC_NUMERIC the process has.
double readCNumber(const std::string& text, bool& ok) {
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double value = ::strtod_l(text.c_str(), &end, cLocale);
  ok = !text.empty() && end == text.c_str() + text.size();
  return value;
}

bool isASCIIDigit(std::string_view c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }

std::string countText(int n) { return std::to_string(n); }

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {
    for (auto c : TextUnits::characters(text_)) chars_.push_back(c);
  }

  double run() {
    double value = expression();
    skipSpace();
    if (pos_ < chars_.size()) throw unexpected();
    return value;
  }

 private:
  bool atEnd() const { return pos_ >= chars_.size(); }
  std::string_view current() const { return chars_[pos_]; }

  void skipSpace() {
    while (!atEnd() && TextUnits::isWhiteSpace(TextUnits::firstCodePoint(current()))) ++pos_;
  }

  // Skips white space, then steps over `c` when it is next.
  bool take(std::string_view c) {
    skipSpace();
    if (!atEnd() && current() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Failure unexpected() const {
    return Failure("Unexpected '" + std::string(current()) + "' at position " + std::to_string(pos_ + 1) + ".");
  }

  // Counts open expressions and exponents against maxDepth. The outermost expression already takes
  // one level, so 63 nested parentheses pass and the 64th throws. A throw leaves depth_ raised,
  // which does not matter because parsing ends there.
  void enter() {
    if (++depth_ > maxDepth) throw Failure("The expression is nested too deeply.");
  }

  double expression() {
    enter();
    double value = term();
    for (;;) {
      if (take("+"))
        value += term();
      else if (take("-"))
        value -= term();
      else
        break;
    }
    --depth_;
    return value;
  }

  double term() {
    double value = signedOperand();
    for (;;) {
      if (take("*")) {
        value *= signedOperand();
      } else if (take("/")) {
        double divisor = signedOperand();
        // Checked before dividing, since 1 / 0 would give infinity and 5 / (1 / 0) would then come
        // out as an ordinary 0.
        if (divisor == 0) throw Failure("Division by zero.");
        value /= divisor;
      } else if (take("%")) {
        double divisor = signedOperand();
        if (divisor == 0) throw Failure("Remainder by zero.");
        // fmod keeps the sign of the left operand: -7 % 3 is -1.
        value = std::fmod(value, divisor);
      } else {
        return value;
      }
    }
  }

  // Signs are counted in a loop rather than by recursion, so a long run of
  // them needs no stack.
  double signedOperand() {
    bool negate = false;
    for (;;) {
      if (take("-"))
        negate = !negate;
      else if (take("+"))
        continue;
      else
        break;
    }
    // The sign is applied after power has run, so -2^2 is -(2^2) = -4; an even run of minus signs
    // cancels out.
    double value = power();
    return negate ? -value : value;
  }

  double power() {
    double base = factorialOperand();
    if (!take("^")) return base;
    // Reading the exponent through signedOperand allows 2^-1 = 0.5 and, as that calls power again,
    // groups from the right: 2^3^2 is 2^9 = 512. Each such recursion counts as a level, or a chain
    // of ^ would escape maxDepth.
    enter();
    double exponent = signedOperand();
    --depth_;
    return std::pow(base, exponent);
  }

  double factorialOperand() {
    double value = primary();
    // Repeated marks apply in turn, so 3!! is 6! = 720. 170 is the limit because 171! exceeds the
    // largest double; 0! skips the loop and stays 1.
    while (take("!")) {
      if (!std::isfinite(value) || value < 0 || value > 170 || std::trunc(value) != value)
        throw Failure("Factorial needs a whole number from 0 to 170.");
      double product = 1;
      for (int i = 2; i <= static_cast<int>(value); ++i) product *= i;
      value = product;
    }
    return value;
  }

  double primary() {
    skipSpace();
    if (atEnd()) throw Failure("The expression ends too early.");
    if (current() == "(") {
      ++pos_;
      double value = expression();
      if (!take(")")) throw Failure("A ')' is missing.");
      return value;
    }
    char32_t c = TextUnits::firstCodePoint(current());
    if (current() == "." || TextUnits::isNumeric(c)) return number();
    if (TextUnits::isLetter(c)) return name();
    throw unexpected();
  }

  double number() {
    std::string text;
    auto isNumberChar = [](std::string_view ch) {
      return ch.size() == 1 && ((ch[0] >= '0' && ch[0] <= '9') || ch[0] == '.' || ch[0] == '_');
    };
    while (!atEnd() && isNumberChar(current())) text += chars_[pos_++];
    // An e counts as an exponent only when a digit follows, possibly after a sign: 2e3 is 2000.
    // Otherwise pos_ goes back to the e, which stays unread, so 2e fails with "Unexpected 'e' at
    // position 2."
    if (!atEnd() && (current() == "e" || current() == "E")) {
      std::size_t mark = pos_;
      std::string exponent(current());
      ++pos_;
      if (!atEnd() && (current() == "+" || current() == "-")) exponent += chars_[pos_++];
      if (!atEnd() && isASCIIDigit(current())) {
        while (!atEnd() && isASCIIDigit(current())) exponent += chars_[pos_++];
        text += exponent;
      } else {
        pos_ = mark;
      }
    }
    std::string digits;
    for (char ch : text)
      if (ch != '_') digits += ch;
    bool ok = false;
    double value = readCNumber(digits, ok);
    if (!ok) throw Failure("'" + text + "' is not a number.");
    return value;
  }

  double name() {
    std::string word;
    while (!atEnd()) {
      char32_t c = TextUnits::firstCodePoint(current());
      if (!TextUnits::isLetter(c) && !TextUnits::isNumeric(c)) break;
      word += chars_[pos_++];
    }
    word = TextUnits::lowercased(word);
    if (word == "pi") return pi;
    if (word == "e") return e;
    if (word == "tau") return tau;
    auto fn = functions().find(word);
    if (fn == functions().end()) {
      std::string list;
      for (const auto& [n, range] : functions()) list += (list.empty() ? "" : ", ") + n;
      throw Failure("Unknown name '" + word + "'. Functions: " + list + "; constants: pi, e.");
    }
    if (!take("(")) throw Failure(word + " needs parentheses, e.g. " + word + "(2).");
    std::vector<double> args;
    if (!take(")")) {
      do {
        args.push_back(expression());
      } while (take(",") || take(";"));
      if (!take(")")) throw Failure("A ')' is missing after " + word + "(…).");
    }
    // The count check has to precede apply, which reads a[0] without looking: sqrt() arrives here
    // with no arguments and fails since 0 is below 1.
    auto [low, high] = fn->second;
    int count = static_cast<int>(args.size());
    if (count < low || count > high) {
      if (low == high) throw Failure(word + " takes " + countText(low) + " argument(s).");
      throw Failure(word + " takes " + countText(low) + " to " + countText(high) + " argument(s).");
    }
    return apply(word, args);
  }

  static double apply(const std::string& fn, const std::vector<double>& a) {
    double x = a[0];
    if (fn == "sqrt") {
      if (x < 0) throw Failure("sqrt of a negative number.");
      return std::sqrt(x);
    }
    if (fn == "ln" || fn == "log" || fn == "log2" || fn == "log10") {
      if (!(x > 0)) throw Failure(fn + " needs a number above 0.");
      if (fn == "ln") return std::log(x);
      if (fn == "log2") return std::log2(x);
      if (fn == "log10" || a.size() == 1) return std::log10(x);
      double base = a[1];
      if (!(base > 0) || base == 1) throw Failure("log's base must be above 0 and not 1.");
      // Change of base: log(8, 2) is ln 8 / ln 2 = 3. Base 1 would divide by ln 1 = 0.
      return std::log(x) / std::log(base);
    }
    if (fn == "asin" || fn == "acos") {
      if (!(x >= -1 && x <= 1)) throw Failure(fn + " needs a number from -1 to 1.");
      return fn == "asin" ? std::asin(x) : std::acos(x);
    }
    if (fn == "round") {
      double factor = 1;
      if (a.size() == 2) {
        if (!(a[1] >= 0 && a[1] <= 15)) throw Failure("round takes 0 to 15 decimal places.");
        // round(3.14159, 2) scales by 100, rounds 314.159 to 314 and gives 3.14; a fractional
        // place count is itself rounded first, 1.6 to 2.
        factor = std::pow(10.0, std::round(a[1]));
      }
      return std::round(x * factor) / factor;
    }
    if (fn == "min" || fn == "max") {
      double out = x;
      for (double v : a) out = fn == "min" ? std::min(out, v) : std::max(out, v);
      return out;
    }
    if (fn == "cbrt") return std::cbrt(x);
    if (fn == "abs") return std::fabs(x);
    if (fn == "floor") return std::floor(x);
    if (fn == "ceil") return std::ceil(x);
    if (fn == "exp") return std::exp(x);
    if (fn == "sin") return std::sin(x);
    if (fn == "cos") return std::cos(x);
    if (fn == "tan") return std::tan(x);
    if (fn == "atan") return std::atan(x);
    // Names not matched above end here and read a[1]. An entry added to functions() needs its own
    // branch before this line.
    return std::pow(x, a[1]);  // pow
  }

  std::string text_;
  // Views into text_, one per character as TextUnits splits them, so pos_ counts characters rather
  // than bytes. text_ must stay unchanged, and a copied Parser would still view the first one's
  // text.
  std::vector<std::string_view> chars_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

const std::map<std::string, std::pair<int, int>>& functions() {
  static const std::map<std::string, std::pair<int, int>> table{
      {"sqrt", {1, 1}}, {"cbrt", {1, 1}}, {"abs", {1, 1}},  {"round", {1, 2}}, {"floor", {1, 1}},
      {"ceil", {1, 1}}, {"ln", {1, 1}},   {"log", {1, 2}},  {"log2", {1, 1}},  {"log10", {1, 1}},
      {"exp", {1, 1}},  {"sin", {1, 1}},  {"cos", {1, 1}},  {"tan", {1, 1}},   {"asin", {1, 1}},
      {"acos", {1, 1}}, {"atan", {1, 1}}, {"min", {1, 64}}, {"max", {1, 64}},  {"pow", {2, 2}},
  };
  return table;
}

double evaluate(std::string_view expression) {
  if (TextUnits::characterCount(expression) > maxCharacters)
    throw Failure("The expression is longer than " + std::to_string(maxCharacters) + " characters.");
  std::string text(expression);
  // Symbols become what the parser reads. ** has to turn into ^ here, since term would take the
  // first * and fail on the second.
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"×", "*"}, {"÷", "/"}, {"−", "-"}, {"**", "^"}, {"π", "pi"}})
    text = DefinitionText::replaceAll(std::move(text), from, to);
  double value = Parser(text).run();
  // Catches overflow such as 10^400 and undefined results such as (-8)^0.5, which pow returns as
  // NaN.
  if (!std::isfinite(value)) throw Failure("The result is not a finite number.");
  return value;
}

std::string format(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    if (value == 0) return "0";
    return std::to_string(static_cast<long long>(value));
  }
  // to_chars writes as printf does in the C locale.
  char buffer[64];
  // Twelve significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3; with sign, point
  // and exponent the text stays far below 64 bytes.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 12);
  return std::string(buffer, end);
}

}  // namespace AgentKit::Calculator
