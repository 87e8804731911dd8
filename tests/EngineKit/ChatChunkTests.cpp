/*
 * Checks how streamed chat chunks and metrics replies are decoded from JSON, and the figures
 * derived from them, such as context used and prompt progress. Decoding goes through one helper
 * that throws on unreadable input, so the tests either compare whole values or expect a
 * DecodingError. Wanted values are mostly written by position, so they depend on the field order
 * of the structs. Much of what is pinned down is the difference between an absent field and one
 * that is present but empty.
 */
#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/EngineJSON.hpp>

#include <gtest/gtest.h>

#include <string>

namespace EngineKit {
namespace {

using DTO = ChatCompletionChunkDTO;

template <class T>
T read(const std::string& text) {
  return OrvaneCore::makeSnakeCaseJSONDecoder().decode<T>(text);
}

TEST(ChatCompletionChunkDTO, ReadsTheHelpersChunkWithUsageTimingsAndProgress) {
  // The JSON also holds id, created, role and cached_tokens, which the wanted value does not
  // mention, so such keys must not disturb the read. The whole number 30 for predicted_ms reads as
  // 30.0.
  auto dto = read<DTO>(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",
        "choices":[{"index":0,"delta":{"role":"assistant","content":"Hi","reasoning_content":"hmm",
          "tool_calls":[{"index":0,"id":"t","type":"function","function":{"name":"f","arguments":"{"}}]},
          "finish_reason":"tool_calls"}],
        "usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}},
        "timings":{"prompt_n":8,"prompt_ms":20.5,"prompt_per_second":390.2,"predicted_n":3,"predicted_ms":30,
          "predicted_per_second":100.0,"cache_n":4,"draft_n":10,"draft_n_accepted":7},
        "prompt_progress":{"total":12,"cache":4,"processed":8,"time_ms":20.5}})");
  DTO want;
  want.choices = std::vector<DTO::Choice>{
      {DTO::Choice::Delta{"Hi", "hmm",
                          std::vector<ChatToolCallDelta>{{0, "t", "function", ChatToolCallDelta::Function{"f", "{"}}}},
       "tool_calls"}};
  want.usage = ChatUsage{12, 3, 15};
  want.timings = EngineTimings{8, 20.5, 390.2, 3, 30.0, 100.0, 4, 10, 7};
  want.promptProgress = PromptProgress{12, 4, 8, 20.5};
  EXPECT_EQ(dto, want);
}

TEST(ChatCompletionChunkDTO, ReadsLenientlyWhereKeysAreMissingNullOrOtherwiseSpelt) {
  // Null reads as absent, while {} gives a value that is present with its fields unset, and [] a
  // present but empty list. Whole numbers may be spelt 7.0 or 1e3, and promptTokens is accepted
  // beside prompt_tokens.
  const struct {
    const char* json;
    DTO want;
  } cases[] = {
      {R"({"choices":[{"delta":{},"finish_reason":null}]})",
       DTO{std::vector<DTO::Choice>{{DTO::Choice::Delta{}, std::nullopt}}, {}, {}, {}, {}}},
      {R"({"choices":[],"timings":{}})", DTO{std::vector<DTO::Choice>{}, {}, EngineTimings{}, {}, {}}},
      {R"({"usage":null,"error":null,"prompt_progress":null})", DTO{}},
      {R"({"usage":{"promptTokens":5,"total_tokens":7.0}})", DTO{{}, ChatUsage{5, {}, 7}, {}, {}, {}}},
      {R"({"error":{"message":"boom","type":"server_error"}})", DTO{{}, {}, {}, {}, DTO::APIError{"boom"}}},
      {R"({"error":{}})", DTO{{}, {}, {}, {}, DTO::APIError{}}},
      {R"({"prompt_progress":{"total":1e3,"cache":0,"processed":10}})",
       DTO{{}, {}, {}, PromptProgress{1000, 0, 10, std::nullopt}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read<DTO>(c.json), c.want) << c.json;
}

TEST(ChatCompletionChunkDTO, UnreadablePayloadsFail) {
  // Progress without "cache" fails, although time_ms may be missing. Integers refuse 1.5, the
  // quoted "1" and 9223372036854775808, which is one above the largest signed 64-bit value. The
  // "data: " prefix of an event stream is not accepted either, so it has to be removed before
  // decoding.
  const char* cases[] = {
      R"({"prompt_progress":{"total":10,"processed":2}})",
      R"({"choices":{}})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"usage":{"prompt_tokens":1.5}})",
      R"({"usage":{"prompt_tokens":"1"}})",
      R"({"timings":{"prompt_ms":"fast"}})",
      R"({"usage":{"prompt_tokens":9223372036854775808}})",
      R"([1])",
      R"(data: {})",
  };
  for (const auto* c : cases) EXPECT_THROW(read<DTO>(c), OrvaneCore::DecodingError) << c;
}

TEST(MetricsDTO, ReadsOptionalMetricsAndRefusesNegativeMemory) {
  // The memory size is the largest unsigned 64-bit number, so a signed field could not hold it;
  // the -1 below must fail and not wrap round to that same value.
  EXPECT_EQ(read<MetricsDTO>(R"({"tokens_per_second":41.5,"prompt_tokens_per_second":300,"context_used":10,)"
                             R"("context_total":4096,"memory_bytes":18446744073709551615})"),
            (MetricsDTO{41.5, 300.0, 10, 4096, 18446744073709551615ULL}));
  EXPECT_EQ(read<MetricsDTO>(R"({"context_used":0,"context_total":8})"), (MetricsDTO{{}, {}, 0, 8, {}}));
  EXPECT_THROW(read<MetricsDTO>(R"({"memory_bytes":-1})"), OrvaneCore::DecodingError);
}

using Count = std::optional<std::int64_t>;

// Sets the counts by name and leaves the durations and rates at their defaults, which keeps the
// table below short.
EngineTimings counts(Count promptN, Count predictedN, Count cacheN, Count draftN, Count draftNAccepted) {
  EngineTimings t;
  t.promptN = promptN;
  t.predictedN = predictedN;
  t.cacheN = cacheN;
  t.draftN = draftN;
  t.draftNAccepted = draftNAccepted;
  return t;
}

TEST(EngineTimings, DerivesContextUsedAndDraftAcceptance) {
  // Context used adds prompt, predicted and cached counts: 10 + 5 + 100 = 115. A prompt or
  // predicted count is enough by itself, but a cached count alone gives no result. Acceptance is
  // accepted over drafted, 7 / 10 = 0.7, and is absent when nothing was drafted or the accepted
  // count is missing.
  const struct {
    EngineTimings timings;
    std::optional<std::int64_t> contextUsed;
    std::optional<double> draftAcceptance;
  } cases[] = {
      {counts(10, {}, {}, {}, {}), 10, std::nullopt},         {counts({}, {}, 100, {}, {}), std::nullopt, std::nullopt},
      {counts(10, 5, 100, {}, {}), 115, std::nullopt},        {counts({}, 3, {}, 10, 7), 3, 0.7},
      {counts({}, {}, {}, 0, 0), std::nullopt, std::nullopt}, {counts({}, {}, {}, 10, {}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.timings.contextUsed(), c.contextUsed);
    EXPECT_EQ(c.timings.draftAcceptance(), c.draftAcceptance);
  }
}

TEST(PromptProgress, FractionAndPercentAreClampedAndRounded) {
  // The fraction is processed over total, held between 0 and 1, and a total of zero or less gives
  // 0. Percent rounds to the nearest whole number with halves going up: 1 of 8 is 12.5, so 13, and
  // 1 of 200 is 0.5, so 1.
  const struct {
    std::int64_t total, processed;
    double fraction;
    std::int64_t percent;
  } cases[] = {
      {0, 5, 0, 0},   {-3, 1, 0, 0}, {8, 1, 0.125, 13},  {4, 3, 0.75, 75},
      {4, 9, 1, 100}, {4, -2, 0, 0}, {200, 1, 0.005, 1}, {3, 1, 1.0 / 3, 33},
  };
  for (const auto& c : cases) {
    // The cached count stays 0 throughout, so the rows differ in total and processed alone.
    PromptProgress p{c.total, 0, c.processed, std::nullopt};
    EXPECT_DOUBLE_EQ(p.fraction(), c.fraction) << c.processed << "/" << c.total;
    EXPECT_EQ(p.percent(), c.percent) << c.processed << "/" << c.total;
  }
}

TEST(ChatChunk, DefaultsMakeTheEmptyChunkAndAnyFieldMakesItNonEmpty) {
  EXPECT_EQ(ChatChunk{}, (ChatChunk{"", "", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ChatChunk timed;
  // Timings with no field set still count as present, so this chunk is not the empty one.
  timed.timings = EngineTimings{};
  EXPECT_NE(timed, ChatChunk{});
  // The same text as content and as reasoning must not compare equal, or the two kinds of output
  // could be confused.
  ChatChunk content{"a", "", {}, {}, {}, {}, {}};
  ChatChunk reasoning{"", "a", {}, {}, {}, {}, {}};
  EXPECT_NE(content, reasoning);
  // Equal chunks must hash alike, otherwise hashed containers could not find them.
  std::hash<ChatChunk> h;
  EXPECT_EQ(h(content), h(ChatChunk(content)));
}

}  // namespace
}  // namespace EngineKit
