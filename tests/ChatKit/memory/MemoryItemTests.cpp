/*
 * Pins down the forms in which notes are kept and shown: scopes as text, embeddings as raw float
 * bytes, kinds as raw values, plus an item's short id and token estimate. Most checks convert a
 * value and back again, so both a refused input and a changed spelling come to light. Stored rows
 * depend on these forms, so a change that breaks a test here can also make existing rows
 * unreadable.
 */
#include <ChatKit/memory/MemoryItem.hpp>

#include <gtest/gtest.h>

namespace ChatKit {
namespace {

// Dereferenced while the program starts, so the literal has to be a valid UUID.
const UUID memoryTestID = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(MemoryScopeText, StoredFormsParseAndRefuse) {
  struct Case {
    std::string text;
    std::optional<std::string> storedAgain;  // nothing: does not parse
  };
  // "global" must match in exact case. An agent name is any text after the first colon, kept to
  // the letter with its spaces and further colons. A project id is read in either case but written
  // back in capitals, so one project has a single stored form.
  const Case cases[] = {
      {"global", "global"},
      {"Global", std::nullopt},
      {"GLOBAL", std::nullopt},
      {"agent:", std::nullopt},
      {"agent:Writer", "agent:Writer"},
      {"agent: spaced ", "agent: spaced "},
      {"agent:a:b", "agent:a:b"},
      {"project:e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "project:E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"project:E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "project:E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"project:not-a-uuid", std::nullopt},
      {"project:", std::nullopt},
      {"", std::nullopt},
      {"team:x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto scope = MemoryScope::fromStoredText(c.text);
    // Stops the test on a mismatch, because storedAgain is dereferenced below whenever the text
    // parsed.
    ASSERT_EQ(scope.has_value(), c.storedAgain.has_value()) << c.text;
    if (scope) {
      EXPECT_EQ(scope->storedText(), *c.storedAgain) << c.text;
    }
  }
  EXPECT_EQ(MemoryScope::project(memoryTestID), *MemoryScope::fromStoredText("project:e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  EXPECT_NE(MemoryScope::agent("a"), MemoryScope::agent("b"));
  // Ordered as the texts are: "agent:…" < "global" < "project:…".
  EXPECT_LT(MemoryScope::agent("z"), MemoryScope::global());
  EXPECT_LT(MemoryScope::global(), MemoryScope::project(memoryTestID));

  std::vector<std::string> texts;
  for (const auto& s : MemoryScope::recallScopes(std::string("Writer"), memoryTestID)) texts.push_back(s.storedText());
  EXPECT_EQ(texts, (std::vector<std::string>{"global", "agent:Writer", "project:" + memoryTestID.uuidString()}));
  // Without an agent or a project, the global scope alone is left.
  EXPECT_EQ(MemoryScope::recallScopes(std::nullopt, std::nullopt).size(), 1u);
}

TEST(MemoryVectorBytes, LittleEndianFloatsWithoutHeader) {
  const std::vector<float> v{1.0f, -2.5f};
  const std::string bytes = MemoryVector::encode(v);
  // 1.0f is 0x3F800000 and -2.5f is 0xC0200000, each written lowest byte first. The explicit
  // length 8 is needed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(MemoryVector::decode(bytes), v);
  // Six bytes are one float and a half, so the whole input is refused instead of yielding the
  // first value.
  EXPECT_EQ(MemoryVector::decode(bytes.substr(0, 6)), std::nullopt);
  EXPECT_EQ(MemoryVector::encode({}), "");
  EXPECT_EQ(MemoryVector::decode(""), std::nullopt);
}

TEST(MemoryItemRecord, KindsEstimatesAndTheEmbeddingModel) {
  for (MemoryKind k : allMemoryKinds) EXPECT_EQ(memoryKindFromRaw(rawValue(k)), k);
  // Raw kinds match in exact case here, unlike in the extractor's parser, which accepts "Profile".
  EXPECT_EQ(memoryKindFromRaw("Profile"), std::nullopt);

  const Date now{};
  MemoryItem plain(memoryTestID, MemoryScope::agent("Writer"), MemoryKind::profile, "", std::nullopt, now, std::nullopt,
                   0, false, std::nullopt, std::string("embedder"));
  EXPECT_EQ(plain.scope, "agent:Writer");
  EXPECT_EQ(plain.embedding, std::nullopt);
  EXPECT_EQ(plain.embeddingModel, std::nullopt);  // kept only with an embedding
  EXPECT_EQ(plain.shortID(), "e621e1f8");

  // ceil(characters / 3.5) + 2, counting what a reader sees as one character.
  const std::pair<std::string, std::int64_t> estimates[] = {
      {"", 2}, {"abcdefg", 4}, {"abcdefgh", 5}, {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 4}};
  // Seven characters give 7 / 3.5 + 2 = 4, and eight give 2.29 rounded up to 3, plus 2 = 5. The
  // accented text has 14 code points but seven visible characters, so it gives 4 and not 6.
  for (const auto& [text, tokens] : estimates) {
    plain.text = text;
    EXPECT_EQ(plain.tokenEstimate(), tokens) << text;
  }

  const MemoryItem embedded(memoryTestID, MemoryScope::global(), MemoryKind::fact, "x", std::nullopt, now, now, 3, true,
                            std::vector<float>{0.5f}, std::string("embedder"));
  // The item holds the encoded bytes, not the floats it was built from.
  EXPECT_EQ(embedded.embedding, MemoryVector::encode({0.5f}));
  EXPECT_EQ(embedded.embeddingModel, "embedder");
}

}  // namespace
}  // namespace ChatKit
