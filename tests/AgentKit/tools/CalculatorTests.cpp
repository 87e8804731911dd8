/*
 * Checks the calculator end to end: an expression goes in as text, is evaluated and formatted, and
 * the resulting string is compared exactly. result() turns a Calculator::Failure into "error: "
 * plus its message, so values and failures share one table. The later tests probe the nesting and
 * length limits from both sides, then repeat a few expressions under a locale with a decimal
 * comma. That last test changes the locale of the whole process, so it sets the old one again
 * after its checks.
 */
#include <AgentKit/tools/Calculator.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempDirectory.hpp"

using namespace AgentKit;

namespace {

std::string result(const std::string& expression) {
  try {
    return Calculator::format(Calculator::evaluate(expression));
  } catch (const Calculator::Failure& f) {
    return "error: " + f.message();
  }
}

// Compared word for word in the foo(1) case below, so a function added to the calculator's message
// needs adding here too.
const char* const functionList =
    "abs, acos, asin, atan, cbrt, ceil, cos, exp, floor, ln, log, log10, log2, max, min, pow, round, sin, sqrt, tan";

}  // namespace

TEST(Calculator, ExpressionsAndMessages) {
  struct Case {
    std::string expression, expected;
  };
  // How the less obvious cases work out: powers group from the right, 2^3^2 = 2^9 = 512; factorial
  // binds tighter than power, 2^3! = 2^6 = 64, and power tighter than a leading sign, -2^2 = -4.
  // The remainder takes the left operand's sign. Positions count from 1 and include spaces. 10^400
  // overflows, yet 1/(10^400) is 0, because only the final result has to be finite.
  const Case cases[] = {
      {"2 + 3 * 4", "14"},
      {"(2 + 3) * 4", "20"},
      {"2^3^2", "512"},
      {"-2^2", "-4"},
      {"2^-1", "0.5"},
      {"2^3!", "64"},
      {"-3!", "-6"},
      {"--2", "2"},
      {"3!!", "720"},
      {"10 % 4", "2"},
      {"-5 % 3", "-2"},
      {"5.5 % 2", "1.5"},
      {"1/0", "error: Division by zero."},
      {"0/0", "error: Division by zero."},
      {"5 % 0", "error: Remainder by zero."},
      {"3 × 4", "12"},
      {"12 ÷ 3", "4"},
      {"5 − 2", "3"},
      {"2 ** 3", "8"},
      {"2 * π", "6.28318530718"},
      {"2pi", "error: Unexpected 'p' at position 2."},
      {"2π", "error: Unexpected 'p' at position 2."},
      {"PI", "3.14159265359"},
      {"tau", "6.28318530718"},
      {"Sqrt(16)", "4"},
      {"LOG(100)", "2"},
      {"log(8, 2)", "3"},
      {"ln(e)", "1"},
      {"sqrt 4", "error: sqrt needs parentheses, e.g. sqrt(2)."},
      {"pow(2)", "error: pow takes 2 argument(s)."},
      {"max()", "error: max takes 1 to 64 argument(s)."},
      {"min(3; 1, 2)", "1"},
      {"sqrt(4", "error: A ')' is missing after sqrt(…)."},
      {"(1 + 2", "error: A ')' is missing."},
      {"foo(1)", std::string("error: Unknown name 'foo'. Functions: ") + functionList + "; constants: pi, e."},
      {"171!", "error: Factorial needs a whole number from 0 to 170."},
      {"2.5!", "error: Factorial needs a whole number from 0 to 170."},
      {"(-1)!", "error: Factorial needs a whole number from 0 to 170."},
      {"170!", "7.25741561531e+306"},
      {"0!", "1"},
      {"1_000_000", "1000000"},
      {"1.2.3", "error: '1.2.3' is not a number."},
      {".", "error: '.' is not a number."},
      {"5.", "5"},
      {".5", "0.5"},
      {"1e-3", "0.001"},
      {"2e3", "2000"},
      {"2e", "error: Unexpected 'e' at position 2."},
      {"10^400", "error: The result is not a finite number."},
      {"1/(10^400)", "0"},
      {"round(2.5)", "3"},
      {"round(-2.5)", "-3"},
      {"round(3.14159, 2)", "3.14"},
      {"round(5, 0)", "5"},
      {"round(1, 16)", "error: round takes 0 to 15 decimal places."},
      {"round(1, -1)", "error: round takes 0 to 15 decimal places."},
      {"sqrt(-1)", "error: sqrt of a negative number."},
      {"log(0)", "error: log needs a number above 0."},
      {"log(8, 1)", "error: log's base must be above 0 and not 1."},
      {"acos(2)", "error: acos needs a number from -1 to 1."},
      {"2 3", "error: Unexpected '3' at position 3."},
      {"", "error: The expression ends too early."},
      {"  \n ", "error: The expression ends too early."},
      {"1 +", "error: The expression ends too early."},
      {"4.0", "4"},
      {"-0", "0"},
      {"10^15", "1e+15"},
      {"0.1 + 0.2", "0.3"},
      {"1/3", "0.333333333333"},
      {"10^20", "1e+20"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(c.expression), c.expected) << c.expression;
}

TEST(Calculator, NestingAndLengthBounds) {
  auto nested = [](int pairs) { return std::string(pairs, '(') + "1" + std::string(pairs, ')'); };
  EXPECT_EQ(result(nested(63)), "1");
  EXPECT_EQ(result(nested(64)), "error: The expression is nested too deeply.");
  // Powers group from the right, so each further ^ nests one level deeper; the limit is the same
  // 63 as for parentheses.
  auto chain = [](int operators) {
    std::string text = "1";
    for (int i = 0; i < operators; ++i) text += "^1";
    return text;
  };
  EXPECT_EQ(result(chain(63)), "1");
  EXPECT_EQ(result(chain(64)), "error: The expression is nested too deeply.");

  std::string longest = "1" + std::string(998, ' ') + "1";  // "1 … 1": 1,000 characters
  longest[1] = '+';
  EXPECT_EQ(result(longest), "2");
  // Blanks count towards the length: one trailing space makes 1,001.
  EXPECT_EQ(result(longest + " "), "error: The expression is longer than 1000 characters.");

  // Signs are not nested calls: a long run of them needs no stack.
  EXPECT_EQ(result(std::string(998, '-') + "2"), "2");
  EXPECT_EQ(result(std::string(1000, '-')), "error: The expression ends too early.");
}

TEST(Calculator, ReadsAndWritesNumbersTheSameUnderEveryLocale) {
  const char* commaLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
  const char* chosen = nullptr;
  // Passing null only asks for the current name. It is copied because a later setlocale may
  // overwrite the returned text.
  std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null and changes nothing for a locale that is not installed; the first that
  // succeeds is already active when pick returns.
  auto pick = [&] {
    for (const char* name : commaLocales)
      if (std::setlocale(LC_NUMERIC, name)) return name;
    return static_cast<const char*>(nullptr);
  };
  chosen = pick();
  // Without an installed one, compile German into a private folder when the
  // locale sources are there.
  TestSupport::TempDirectory temp;
  if (!chosen && std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
    auto target = temp.path() / "de_DE.utf8";
    auto command = "localedef -c -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
    // localedef can report warnings through its exit status and still write the locale, so the
    // finished file counts as success too.
    if (std::system(command.c_str()) == 0 || std::filesystem::exists(target / "LC_NUMERIC")) {
      ::setenv("LOCPATH", temp.path().c_str(), 1);
      chosen = pick();
    }
  }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed here, and none could be compiled";
  // Proves the comma is really in force; otherwise the checks below would pass without testing
  // anything.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_EQ(std::string(probe), "1,5") << chosen;
  EXPECT_EQ(result("1.5 * 3"), "4.5");
  EXPECT_EQ(result("1/3"), "0.333333333333");
  EXPECT_EQ(result("10^20 + 0.5"), "1e+20");
  std::setlocale(LC_NUMERIC, previous.c_str());
  ::unsetenv("LOCPATH");
}
