/*
 * Pins down when an EngineClientError counts as a context overflow and when two errors are equal.
 * A table of errors with expected answers covers the first, and direct comparisons plus a hash
 * check cover the second.
 */
#include <EngineKit/EngineClientError.hpp>

#include <gtest/gtest.h>

namespace EngineKit {
namespace {

TEST(EngineClientError, RecognisesContextOverflowByPhraseWhateverTheLetterCase) {
  // Status 400 alone does not mean overflow; the message decides. The malformedChunk row stays
  // false although its text says "context length".
  const struct {
    EngineClientError error;
    bool overflow;
  } cases[] = {
      {EngineClientError::http(400), false},
      {EngineClientError::http(400, "bad request"), false},
      {EngineClientError::server(
           "THE REQUEST EXCEEDS THE AVAILABLE CONTEXT SIZE, try increasing it (prompt tokens: 9)"),
       true},
      {EngineClientError::http(400, "prompt is longer than N_CTX"), true},
      {EngineClientError::http(400, "This model's maximum context length is 4096 tokens"), true},
      {EngineClientError::server("Exceeded the maximum context window of the model."), true},
      {EngineClientError::http(400, "{\"code\":\"exceed_context_size_error\"}"), true},
      {EngineClientError::server("the model stopped"), false},
      {EngineClientError::malformedChunk("context length"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.isContextOverflow(), c.overflow) << c.error.what();
}

TEST(EngineClientError, ComparesByCaseAndPayload) {
  EXPECT_EQ(EngineClientError::http(500, "x"), EngineClientError::http(500, "x"));
  // A message is part of the payload, so the same status with and without one must differ.
  EXPECT_NE(EngineClientError::http(500, "x"), EngineClientError::http(500));
  EXPECT_NE(EngineClientError::server("x"), EngineClientError::malformedChunk("x"));
  std::hash<EngineClientError> h;
  EXPECT_EQ(h(EngineClientError::server("x")), h(EngineClientError::server("x")));
}

}  // namespace
}  // namespace EngineKit
