/*
 * Checks embeddings from request to reply: decoding the input, judging its values, shortening and
 * packing vectors, and writing the response. Refusal has two stages: `decode` throws when a field
 * has the wrong shape, while `problem()` returns a message for a well-formed request whose values
 * are out of range. The response tests then combine a result with a request, whose format and
 * dimensions decide how the vectors are written.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "MLXHelperCore/EmbeddingsRequest.hpp"
#include "MLXHelperCore/JSONEncoder.hpp"
#include "DecodeExpectations.hpp"

using namespace MLXHelperCore;

namespace {

// Builds a body with `n` one-letter inputs; the comma goes before each item but the first, so 2
// gives `{"input":["x","x"]}`.
std::string inputList(std::size_t n) {
  std::string s = R"({"input":[)";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"x\"" : "\"x\"");
  return s + "]}";
}

}  // namespace

TEST(EmbeddingsRequestDecoding, ReadsInputShapesAndReportsProblems) {
  EXPECT_EQ(EmbeddingsRequest::decode(R"({"input":"a","model":"m"})").input,
            EmbeddingsRequest::decode(R"({"input":["a"]})").input);
  // A missing, null or wrongly typed input gives one and the same error. Even when the second list
  // item is at fault, the path stays `input` and carries no index.
  for (const char* bad : {R"({"input":1})", R"({})", R"({"input":null})", R"({"input":["a",1]})"}) {
    auto e = decodetest::decodingError([&] { EmbeddingsRequest::decode(bad); });
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(decodetest::dotted(e->codingPath()), "input");
    EXPECT_EQ(e->description(), "input must be a string or a list of strings");
  }
  EXPECT_TRUE(decodetest::decodingError([] { EmbeddingsRequest::decode(R"({"input":"a","dimensions":"2"})"); }));

  struct Case {
    std::string body;
    std::optional<std::string> problem;
  };
  // These bodies all decode; `nullopt` marks those without a problem. The item limit is inclusive,
  // so 2048 passes and 2049 does not, and the format name is case-sensitive.
  const Case cases[] = {
      {R"({"input":""})", "input must not contain an empty string"},
      {R"({"input":[]})", "input must not be empty"},
      {inputList(2048), std::nullopt},
      {inputList(2049), "input has 2049 items; the limit is 2048"},
      {R"({"input":"a","encoding_format":"Base64"})", "encoding_format must be float or base64"},
      {R"({"input":"a","encoding_format":"float"})", std::nullopt},
      {R"({"input":"a","dimensions":0})", "dimensions must be at least 1"},
  };
  // The two long lists run to thousands of characters, so a failure prints just the first 60.
  for (const auto& c : cases) EXPECT_EQ(EmbeddingsRequest::decode(c.body).problem(), c.problem) << c.body.substr(0, 60);
}

TEST(EmbeddingVectorOps, ResizeRenormalisesAndBase64PacksLittleEndian) {
  struct Case {
    std::vector<float> v;
    std::optional<std::int64_t> length;
    std::vector<float> expected;
  };
  // Cutting {3, 4, 12} to two leaves {3, 4}, whose length is 5, hence {0.6, 0.8}. A length equal
  // to or above the size, or none, returns the vector untouched and not normalised. {0, 0, 5} cut
  // to two has length zero and must stay zeros instead of turning into NaN.
  const Case cases[] = {
      {{3, 4, 12}, 2, {0.6f, 0.8f}},          {{3, 4, 12}, 3, {3, 4, 12}}, {{3, 4, 12}, 9, {3, 4, 12}},
      {{3, 4, 12}, std::nullopt, {3, 4, 12}}, {{0, 0, 5}, 2, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(EmbeddingVector::resized(c.v, c.length), c.expected);
  // 1.0f is 0x3F800000, stored as the bytes 00 00 80 3F; the first three encode to `AACA` and the
  // last to `Pw==`.
  EXPECT_EQ(EmbeddingVector::base64({1.0f}), "AACAPw==");
  EXPECT_EQ(EmbeddingVector::base64({}), "");
}

TEST(EmbeddingsResponseWriting, WritesNumbersOrPackedText) {
  EmbeddingsResult result{{{3, 4, 12}, {1, 0, 0}}, 7};
  // The dimensions of 2 apply to each vector while writing, so {3, 4, 12} appears as 0.6 and 0.8,
  // and {1, 0, 0} as 1.0 and 0.0.
  EmbeddingsRequest floats{{"a", "b"}, std::nullopt, 2};
  EXPECT_EQ(sharedJSONEncoder.encode(EmbeddingsResponse(result, floats, "m/e")),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.6,0.8]},)"
            R"({"object":"embedding","index":1,"embedding":[1.0,0.0]}],"model":"m/e",)"
            R"("usage":{"prompt_tokens":7,"total_tokens":7}})");
  EmbeddingsRequest packed{{"a", "b"}, "base64", std::nullopt};
  EmbeddingsResult one{{{1.0f}}, 1};
  EXPECT_EQ(sharedJSONEncoder.encode(EmbeddingsResponse(one, packed, "m")),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":"AACAPw=="}],"model":"m",)"
            R"("usage":{"prompt_tokens":1,"total_tokens":1}})");
  // A NaN cannot be written as a number; the packed form carries it.
  EmbeddingsResult bad{{{std::numeric_limits<float>::quiet_NaN()}}, 1};
  EXPECT_THROW(sharedJSONEncoder.encode(EmbeddingsResponse(bad, floats, "m")), EncodingError);
  EXPECT_NO_THROW(sharedJSONEncoder.encode(EmbeddingsResponse(bad, packed, "m")));
}
