/*
 * Checks the arithmetic and the printed form of the generation statistics, and the typed views on
 * stream events. The helper completion() fills a record from plain numbers and lines() cuts a
 * summary into rows, so a test can compare single rows. Tests that print numbers use the fixture,
 * which fixes the locale before each test; the event test formats nothing and does without it.
 * Times are chosen as exact binary fractions where a rate is compared as text.
 */
#include <LMCommon/generation/GenerateCompletionInfo.hpp>
#include <LMCommon/generation/GenerateResult.hpp>
#include <LMCommon/generation/Generation.hpp>
#include <LMCommon/generation/GenerationStatisticsFormat.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace LMCommon;

namespace {

// Summaries follow LC_NUMERIC; the tests pin the C conventions.
struct CLocale : testing::Test {
  // LC_ALL takes precedence over LC_NUMERIC and LANG in the environment, so setting this one
  // variable decides the decimal separator.
  void SetUp() override { setenv("LC_ALL", "C", 1); }
  void TearDown() override { unsetenv("LC_ALL"); }
};

// The prompt count covers only tokens that were processed, and the cached count those that were
// reused. The total is their sum, so the two must not overlap.
GenerateCompletionInfo completion(std::int64_t prompt, std::int64_t cached, std::int64_t generated, double promptTime,
                                  double generateTime) {
  GenerateCompletionInfo info;
  info.promptTokenCount = prompt;
  info.cachedPromptTokenCount = cached;
  info.generationTokenCount = generated;
  info.promptTime = promptTime;
  info.generateTime = generateTime;
  return info;
}

// Text with n line feeds gives n + 1 entries. A stray line feed at the end of a summary would
// therefore show up as an extra empty row and fail the size checks.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

using GenerationStatistics = CLocale;

TEST_F(GenerationStatistics, CompletionSummaryLines) {
  // 12 tokens in 0.5s make 24 per second, and 40 in 2s make 20. With no cached tokens the summary
  // has no third row.
  const auto plain = completion(12, 0, 40, 0.5, 2.0);
  EXPECT_EQ(plain.summary(),
            "Prompt:     12 tokens, 24 tokens/s, 0.5s\n"
            "Generation: 40 tokens, 20 tokens/s, 2s");

  // The prompt rate uses only the 30 processed tokens, 30 / 0.25 = 120, while the efficiency uses
  // the total, 90 / (30 + 90) = 0.75.
  const auto cached = completion(30, 90, 8, 0.25, 0.125);
  EXPECT_EQ(cached.totalPromptTokenCount(), 120);
  EXPECT_DOUBLE_EQ(cached.cacheEfficiency(), 0.75);
  const auto summary = lines(cached.summary());
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[0], "Prompt:     30 tokens, 120 tokens/s, 0.25s");
  EXPECT_EQ(summary[1], "Generation: 8 tokens, 64 tokens/s, 0.125s");
  EXPECT_EQ(summary[2], "Cache:      90/120 prompt tokens reused, 75% efficiency");
  // A single cached token is enough to bring the cache row, even when all other figures are zero.
  EXPECT_EQ(lines(completion(0, 1, 0, 0, 0).summary()).size(), 3u);
}

TEST_F(GenerationStatistics, RatesStayFiniteOnEmptyIntervals) {
  // A zero-length interval gives a rate of 0, never infinity or NaN.
  const auto instant = completion(5, 0, 0, 0, 0);
  EXPECT_EQ(instant.promptTokensPerSecond(), 0.0);
  EXPECT_EQ(instant.tokensPerSecond(), 0.0);
  EXPECT_EQ(instant.summary(),
            "Prompt:     5 tokens, 0 tokens/s, 0s\n"
            "Generation: 0 tokens, 0 tokens/s, 0s");
  // With neither processed nor cached tokens the ratio would be 0 / 0, so the result is defined as
  // 0.
  EXPECT_EQ(completion(0, 0, 0, 1, 1).cacheEfficiency(), 0.0);
  // Negative and NaN intervals are treated like an empty one.
  EXPECT_EQ(tokensPerSecondRate(3, -1.0), 0.0);
  EXPECT_EQ(tokensPerSecondRate(3, std::nan("")), 0.0);
  // 1e-320 is positive but subnormal, and 3 / 1e-320 is beyond the largest double. Checking the
  // interval alone would not catch this; the quotient has to be finite too.
  EXPECT_EQ(tokensPerSecondRate(3, 1e-320), 0.0);  // the quotient overflows

  GenerateResult result(LMInput::Text(arrays::Array(std::vector<std::int32_t>{1, 2})), {}, "", 0, 0);
  EXPECT_EQ(result.promptTokensPerSecond(), 0.0);
  EXPECT_EQ(result.tokensPerSecond(), 0.0);
}

TEST_F(GenerationStatistics, NumberRendering) {
  // Values keep at most three decimals and lose trailing zeros. Ties go to the even digit: 0.0005
  // becomes 0, while 0.0015 becomes 0.002. Large values get no grouping or exponent, and a
  // negative value that rounds to zero loses its sign.
  struct Case {
    double value;
    const char* decimal;
  } cases[] = {
      {0, "0"},
      {2, "2"},
      {0.5, "0.5"},
      {1.23456, "1.235"},
      {0.0005, "0"},
      {0.0015, "0.002"},
      {1234567.25, "1234567.25"},
      {-2.5, "-2.5"},
      {-0.0001, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStatisticDecimal(c.value), c.decimal) << c.value;
  EXPECT_EQ(formatStatisticPercent(0.25), "25%");
  EXPECT_EQ(formatStatisticPercent(1), "100%");
  EXPECT_EQ(formatStatisticPercent(0.125), "12%");  // half to even
}

TEST_F(GenerationStatistics, ResultViewsAndSummary) {
  GenerateResult result(LMInput::Text(arrays::Array(std::vector<std::int32_t>{5, 6, 7, 8})), {10, 11, 12}, "abc", 0.5,
                        1.5);
  EXPECT_EQ(result.tokens(), result.tokenIds);
  // The prompt array holds Int32 ids, and the view widens them to 64 bits.
  EXPECT_EQ(result.promptTokens(), (std::vector<std::int64_t>{5, 6, 7, 8}));
  EXPECT_EQ(result.promptTokenIds(), result.promptTokens());
  EXPECT_EQ(result.promptTokenCount(), 4);
  EXPECT_EQ(result.generationTokenCount(), 3);
  // 4 / 0.5 gives 8 tokens per second and 3 / 1.5 gives 2.
  EXPECT_EQ(result.summary(),
            "Prompt:     4 tokens, 8 tokens/s, 0.5s\n"
            "Generation: 3 tokens, 2 tokens/s, 1.5s");
}

TEST(GenerationEvents, ViewsAndCollect) {
  const auto info = completion(1, 2, 3, 0.1, 0.2);
  std::vector<Generation> events;
  // One event of each kind is folded in through collect, which returns the earlier list with the
  // new event at its end. The checks below show that a view has a value only for its own kind.
  for (const auto& event :
       {Generation::chunk("Hel"), Generation::toolCall(ToolCall{ToolCall::Function("f", {}), std::nullopt}),
        Generation::info(info),
        Generation::rejectedToolCall(RejectedToolCall(RejectedToolCall::Reason::undeclaredTool, ToolCallFormat::json,
                                                      "g", std::nullopt, "{\"name\":\"g\"}"))})
    events = Generation::collect(events, event);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].chunk(), "Hel");
  EXPECT_EQ(events[0].info(), std::nullopt);
  EXPECT_EQ(events[1].toolCall()->function.name, "f");
  EXPECT_EQ(events[1].chunk(), std::nullopt);
  EXPECT_EQ(events[2].info()->generationTokenCount, 3);
  EXPECT_EQ(events[2].rejectedToolCall(), std::nullopt);
  ASSERT_TRUE(events[3].rejectedToolCall());
  EXPECT_EQ(events[3].rejectedToolCall()->toolName, "g");
  EXPECT_EQ(events[3].toolCall(), std::nullopt);
  // Without an earlier list, collect starts a new one.
  EXPECT_EQ(Generation::collect(std::nullopt, Generation::chunk("x")).size(), 1u);

  auto tokens = TokenGeneration::collect(std::nullopt, TokenGeneration::token(7));
  tokens = TokenGeneration::collect(tokens, TokenGeneration::info(info));
  EXPECT_EQ(tokens[0].token(), 7);
  EXPECT_EQ(tokens[0].info(), std::nullopt);
  EXPECT_EQ(tokens[1].token(), std::nullopt);
  EXPECT_EQ(tokens[1].info()->cachedPromptTokenCount, 2);
}
