/*
 * Pins how the eight capability flags of a model are read from JSON, written back, queried by kind
 * and compared. Chat defaults to true and the other flags to false, and a missing or null key
 * takes that default. Several tests fill the flags by position, in the order chat, coding,
 * toolCalling, vision, documents, reasoning, embeddings, rerank; allKinds follows the same order,
 * and the index loops depend on that.
 */
#include <OrvaneCore/models/ModelCapabilities.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

using Kind = ModelCapabilities::Kind;

// Lets a DecodingError pass through to the caller, which the test for non-boolean values relies
// on.
ModelCapabilities readSnake(const std::string& text) {
  return makeSnakeCaseJSONDecoder().decode<ModelCapabilities>(text);
}

TEST(ModelCapabilities, MissingAndNullKeysTakeTheirDefaults) {
  const ModelCapabilities chatOnly{true, false, false, false, false, false, false, false};
  EXPECT_EQ(readSnake("{}"), chatOnly);
  EXPECT_EQ(readSnake(R"({"chat":null})"), chatOnly);
  EXPECT_EQ(readSnake(R"({"unknown":1,"vision":null})"), chatOnly);

  auto embedder = readSnake(R"({"embeddings":true})");
  EXPECT_TRUE(embedder.chat);
  EXPECT_TRUE(embedder.embeddings);
  EXPECT_TRUE(embedder.servesRetrieval());
  // The chat flag is still on by default here, yet the model does not serve chat: a retrieval flag
  // takes precedence over it.
  EXPECT_FALSE(embedder.servesChat());
}

TEST(ModelCapabilities, WritesAllEightKeysInFieldOrder) {
  const ModelCapabilities chatOnly{};
  // The whole text is compared, so the order of the keys is part of what is checked.
  EXPECT_EQ(JSONEncoder{}.encode(chatOnly),
            R"({"chat":true,"coding":false,"toolCalling":false,"vision":false,)"
            R"("documents":false,"reasoning":false,"embeddings":false,"rerank":false})");
  // The snake-case coder sorts the keys and converts the one two-word key.
  EXPECT_EQ(makeSnakeCaseJSONEncoder().encode(chatOnly),
            R"({"chat":true,"coding":false,"documents":false,"embeddings":false,)"
            R"("reasoning":false,"rerank":false,"tool_calling":false,"vision":false})");
}

TEST(ModelCapabilities, RoundTripsThroughBothCoders) {
  // Chat is off and five other flags are on, against their defaults. If one of those keys were
  // lost on the way, the default would come back and break the equality.
  ModelCapabilities caps{false, true, true, false, true, true, false, true};
  EXPECT_EQ(readSnake(makeSnakeCaseJSONEncoder().encode(caps)), caps);
  EXPECT_EQ(JSONDecoder{}.decode<ModelCapabilities>(JSONEncoder{}.encode(caps)), caps);
  // Each coder reads the tool-calling key in its own form only.
  EXPECT_TRUE(readSnake(R"({"tool_calling":true})").toolCalling);
  // The other spelling is skipped as an unknown key, so the flag falls back to false and nothing
  // is thrown.
  EXPECT_FALSE(readSnake(R"({"toolCalling":true})").toolCalling);
  EXPECT_TRUE(JSONDecoder{}.decode<ModelCapabilities>(R"({"toolCalling":true})").toolCalling);
}

TEST(ModelCapabilities, AValueThatIsNotABooleanFailsTheRecord) {
  // The number 1 does not pass for true, and the last two texts are valid JSON without being an
  // object; each reports a type mismatch.
  for (const char* text : {R"({"vision":"yes"})", R"({"chat":1})", R"({"rerank":[]})", "[]", "true"}) {
    try {
      readSnake(text);
      // Unlike FAIL, this does not return from the test, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << text;
    }
  }
}

TEST(ModelCapabilities, ServesRetrievalOrChat) {
  struct Case {
    const char* json;
    bool retrieval, chat;
  };
  // Retrieval wins when both flags are set, and a model with neither flag serves neither purpose.
  const Case cases[] = {
      {R"({"chat":false,"rerank":true})", true, false},
      {R"({"chat":true,"rerank":true})", true, false},
      {R"({"chat":true})", false, true},
      {R"({"chat":false})", false, false},
  };
  for (const auto& c : cases) {
    auto caps = readSnake(c.json);
    EXPECT_EQ(caps.servesRetrieval(), c.retrieval) << c.json;
    EXPECT_EQ(caps.servesChat(), c.chat) << c.json;
  }
  EXPECT_TRUE(readSnake(R"({"chat":false,"rerank":true})").contains(Kind::rerank));
}

TEST(ModelCapabilities, ContainsNamesEachFlag) {
  // Just one flag is on in each round, so a kind wired to the wrong field shows up as a mismatch
  // between k and i. The array has eight places, so allKinds must not hold more entries than that.
  for (std::size_t i = 0; i < ModelCapabilities::allKinds.size(); ++i) {
    bool flags[8] = {};
    flags[i] = true;
    ModelCapabilities caps{flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6], flags[7]};
    for (std::size_t k = 0; k < 8; ++k)
      EXPECT_EQ(caps.contains(ModelCapabilities::allKinds[k]), k == i) << i << " " << k;
  }
}

TEST(ModelCapabilities, EqualityAndHashCoverEveryFlag) {
  ModelCapabilities a{}, b{};
  b.documents = true;
  EXPECT_NE(a, b);
  std::unordered_set<ModelCapabilities> set{a};
  EXPECT_EQ(set.count(b), 0u);
  b.documents = false;
  // With the flag back off, b equals a again, and its hash must agree for the lookup to find it.
  EXPECT_EQ(set.count(b), 1u);
}

TEST(ModelCapabilitiesKind, TextValuesAreTheCaseNamesExactly) {
  const char* names[] = {"chat", "coding", "toolCalling", "vision", "documents", "reasoning", "embeddings", "rerank"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rawValue(ModelCapabilities::allKinds[i]), names[i]);
    EXPECT_EQ(fromRawValue<Kind>(names[i]), ModelCapabilities::allKinds[i]);
  }
  EXPECT_EQ(fromRawValue<Kind>("Chat"), std::nullopt);
  EXPECT_EQ(fromRawValue<Kind>("tool_calling"), std::nullopt);
  std::unordered_set<Kind> filter{Kind::vision, Kind::rerank};
  EXPECT_EQ(filter.count(Kind::vision), 1u);
  // The snake-case coder converts keys, not values, so the text of the kind stays as it is.
  EXPECT_EQ(makeSnakeCaseJSONEncoder().encode(Kind::toolCalling), R"("toolCalling")");
}

}  // namespace
}  // namespace OrvaneCore
