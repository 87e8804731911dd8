/*
 * Checks how text completion and tokenize requests are decoded and how generation events become
 * text completion replies. JSON bodies go through the static `decode` calls, and refusals are
 * compared by kind, coding path and, where given, description. Replies are built either event by
 * event with one `CompletionStreamEncoder`, or at once with its static `whole`, then compared as
 * exact JSON text. That makes key order, number format and explicit nulls part of what the tests
 * pin down.
 */
#include <gtest/gtest.h>

#include "MLXHelperCore/CompletionRequest.hpp"
#include "MLXHelperCore/JSONEncoder.hpp"
#include "MLXHelperCore/SSE.hpp"
#include "DecodeExpectations.hpp"

using namespace MLXHelperCore;
using decodetest::dotted;
using Kind = DecodingError::Kind;

// Several bodies hold two faults, and the expected path names the one that must be reported first.
// With `echo` true and `n` 2 the error is at `echo`; with a numeric prompt and `echo` true it is
// at `prompt`; with bad `top_k` and `stream` values it is at `top_k`. Reordering the checks in the
// decoder therefore breaks this table.
TEST(CompletionRequestDecoding, RefusesBadPromptsAndUnsupportedFeaturesInOrder) {
  struct Case {
    std::string body;
    Kind kind;
    std::string path;
    std::string description;  // checked when not empty
  };
  // An unsupported value and a wrong type are different kinds: `echo` true is `dataCorrupted`, but
  // `echo` 1 is `typeMismatch`. An array prompt is judged by its length as well: empty or two
  // strings gives the batching message, while `[1]` gives the plain string message.
  const Case cases[] = {
      {R"({})", Kind::dataCorrupted, "prompt", "prompt must be a string"},
      {R"({"prompt":null})", Kind::dataCorrupted, "prompt", "prompt must be a string"},
      {R"({"prompt":[1]})", Kind::dataCorrupted, "prompt", "prompt must be a string"},
      {R"({"prompt":{}})", Kind::dataCorrupted, "prompt", "prompt must be a string"},
      {R"({"prompt":[]})", Kind::dataCorrupted, "prompt",
       "prompt must be a single string; batched prompts are not supported"},
      {R"({"prompt":["a","b"]})", Kind::dataCorrupted, "prompt",
       "prompt must be a single string; batched prompts are not supported"},
      {R"({"prompt":5,"echo":true})", Kind::dataCorrupted, "prompt", "prompt must be a string"},
      {R"({"prompt":"p","echo":true,"n":2})", Kind::dataCorrupted, "echo", "echo is not supported"},
      {R"({"prompt":"p","logprobs":2,"n":3})", Kind::dataCorrupted, "logprobs", "logprobs is not supported"},
      {R"({"prompt":"p","n":0})", Kind::dataCorrupted, "n", "n must be 1"},
      {R"({"prompt":"p","n":"one"})", Kind::typeMismatch, "n", ""},
      {R"({"prompt":"p","echo":1})", Kind::typeMismatch, "echo", ""},
      {R"({"model":3,"prompt":"p"})", Kind::typeMismatch, "model", ""},
      {R"({"prompt":"p","top_k":"x","stream":"y"})", Kind::typeMismatch, "top_k", ""},
      {R"({"prompt":"p","max_tokens":1.5})", Kind::typeMismatch, "max_tokens", ""},
      {R"({"prompt":"p","stop":{}})", Kind::typeMismatch, "stop", ""},
  };
  for (const auto& c : cases) {
    auto e = decodetest::decodingError([&] { CompletionRequest::decode(c.body); });
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e->kind(), c.kind) << c.body;
    EXPECT_EQ(dotted(e->codingPath()), c.path) << c.body;
    // The `typeMismatch` rows leave the description empty, so their wording is not pinned here,
    // only their kind and path.
    if (!c.description.empty()) {
      EXPECT_EQ(e->description(), c.description) << c.body;
    }
  }
}

TEST(CompletionRequestDecoding, AcceptsEquivalentShapesAndIgnoresOtherKeys) {
  // A list holding one string counts as a single prompt, and a lone `stop` string becomes a list
  // of one. `logprobs` true and 0 pass although 2 is refused above, and `echo` false and `n` 1
  // pass because they ask for nothing unsupported.
  auto a = CompletionRequest::decode(R"({"prompt":["once"],"suffix":{"x":1},"logprobs":true,"n":1,"echo":false,)"
                                     R"("stop":"END","max_tokens":7,"seed":3})");
  EXPECT_EQ(a.prompt, "once");
  EXPECT_EQ(a.stop, std::vector<std::string>{"END"});
  EXPECT_EQ(a.maxTokens, 7);
  EXPECT_EQ(a.sampling.seed, 3u);
  auto b = CompletionRequest::decode(R"({"prompt":"once","logprobs":0,"stop":null,"n":null})");
  EXPECT_EQ(b.prompt, "once");
  // A null `stop` decodes like an absent one, leaving no list at all.
  EXPECT_FALSE(b.stop);
}

// Six events give three chunks: progress, the tool call and the empty content yield nothing.
// Reasoning is written as ordinary text, and a cancelled generation reports `stop` as its finish
// reason.
TEST(TextCompletionStream, StreamsTextDropsToolCallsAndFinishes) {
  CompletionStreamEncoder enc("cmpl-1", "m", 9);
  GenerationStats s;
  s.completionTokens = 2;
  s.stopReason = StopReason::cancelled;
  std::vector<GenerationEvent> events = {GenerationEvent::promptProgress({1, 0, 1, 0}),
                                         GenerationEvent::reasoning("r"),
                                         GenerationEvent::toolCall(GeneratedToolCall("c", "f", {})),
                                         GenerationEvent::content(""),
                                         GenerationEvent::content("t"),
                                         GenerationEvent::finished(s)};
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto c = enc.chunk(e)) out.push_back(SSE::event(*c));
  // The id, model and creation time come from the encoder's constructor, so the start of each
  // chunk is the same and can be shared by the expected texts.
  const std::string head = R"(data: {"id":"cmpl-1","object":"text_completion","created":9,"model":"m","choices":[)";
  std::vector<std::string> expected = {
      head + R"({"index":0,"text":"r","logprobs":null,"finish_reason":null}]})" + "\n\n",
      head + R"({"index":0,"text":"t","logprobs":null,"finish_reason":null}]})" + "\n\n",
      head +
          R"({"index":0,"text":"","logprobs":null,"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":0,"completion_tokens":2,"total_tokens":2},)"
          R"("timings":{"prompt_n":0,"prompt_ms":0.0,"prompt_per_second":0.0,"predicted_n":2,"predicted_ms":0.0,)"
          R"("predicted_per_second":0.0,"cache_n":0}})" +
          "\n\n",
  };
  EXPECT_EQ(out, expected);
}

// Without a finished event the reply still carries usage and timings, all zero, and the finish
// reason `stop`.
TEST(TextCompletionStream, WholeReplyJoinsTextAndFallsBackToZeroStatistics) {
  auto empty = CompletionStreamEncoder::whole({}, "m");
  EXPECT_EQ(empty.id.substr(0, 5), "cmpl-");
  // Five characters of prefix and 24 more make 29.
  EXPECT_EQ(empty.id.size(), 29u);
  std::string body = sharedJSONEncoder.encode(empty);
  // The comparison starts at `model` because the id before it differs from reply to reply.
  std::string tail = body.substr(body.find(R"("model")"));
  EXPECT_EQ(tail, R"("model":"m","choices":[{"index":0,"text":"","logprobs":null,"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},)"
                  R"("timings":{"prompt_n":0,"prompt_ms":0.0,"prompt_per_second":0.0,"predicted_n":0,)"
                  R"("predicted_ms":0.0,"predicted_per_second":0.0,"cache_n":0}})");

  GenerationStats len;
  len.stopReason = StopReason::length;
  auto whole = CompletionStreamEncoder::whole(
      {GenerationEvent::reasoning("a"), GenerationEvent::content("b"), GenerationEvent::finished(len)}, "m");
  // Reasoning and content are joined in event order, so "a" and "b" become "ab".
  EXPECT_EQ(whole.choices.at(0).text, "ab");
  EXPECT_EQ(whole.choices.at(0).finishReason, "length");
}

TEST(TokenizeRecords, DecodeAndWrite) {
  auto q = TokenizeRequest::decode(R"({"content":"hi","extra":1})");
  EXPECT_EQ(q.content, "hi");
  EXPECT_FALSE(q.addSpecial);
  // Empty content is accepted; a missing `content` key is what fails below.
  EXPECT_EQ(TokenizeRequest::decode(R"({"content":"","add_special":true})").addSpecial, true);
  auto missing = decodetest::decodingError([] { TokenizeRequest::decode(R"({"add_special":true})"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), Kind::keyNotFound);
  // The number 1 is not taken for true.
  auto wrong = decodetest::decodingError([] { TokenizeRequest::decode(R"({"content":"x","add_special":1})"); });
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->kind(), Kind::typeMismatch);
  EXPECT_EQ(sharedJSONEncoder.encode(TokenizeResponse{}), R"({"tokens":[]})");
  EXPECT_EQ(sharedJSONEncoder.encode(TokenizeResponse{{1, -2, 3}}), R"({"tokens":[1,-2,3]})");
}
