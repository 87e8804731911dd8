// The object layer over the C interface: the vocabulary read from a model
// tokenizer, and a constraint's masks, commits, refusals and errors.
#include <MLXGuidedGeneration/GrammarConstraint.hpp>
#include <MLXGuidedGeneration/GrammarError.hpp>
#include <MLXGuidedGeneration/TokenizerVocabExtractor.hpp>

#include "TableTokenizer.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace MLXGuidedGeneration;
using GuidedTesting::TableTokenizer;

namespace {

VocabType typeOf(std::vector<std::string> texts) {
  std::map<LMCommon::TokenID, std::string> table;
  for (std::size_t i = 0; i < texts.size(); ++i) table[LMCommon::TokenID(i)] = texts[i];
  return TokenizerVocabExtractor::extract(TableTokenizer(table)).vocabType;
}

// 0 "{", 1 "}", 2 "\"", 3 "a", 4 ":", 5 "1", 6 "<eos>"
std::shared_ptr<const GrammarTokenizer> smallVocabulary() {
  // A token's place in this list is its id, so the order fixes each id and mask bit the tests
  // below rely on. The last argument, 6, makes "<eos>" the stop token.
  return std::make_shared<const GrammarTokenizer>(std::vector<std::string>{"{", "}", "\"", "a", ":", "1", "<eos>"},
                                                  VocabType::raw, 6);
}

// Returns the kind of the GrammarError that build throws. An exception of another type is not
// caught here and fails the test by itself.
GrammarError::Kind errorKind(auto build) {
  try {
    build();
  } catch (const GrammarError& e) {
    return e.kind();
  }
  // Reached only when build returned normally. The failure has to be recorded here, because the
  // value returned next is a filler, and a comparison with forkFailed would otherwise pass
  // unnoticed.
  ADD_FAILURE() << "no GrammarError";
  return GrammarError::Kind::forkFailed;
}

}  // namespace

TEST(TokenizerVocabExtractor, CountsUpToTheFirstGapAndTellsTheVocabularyType) {
  const auto vocab =
      TokenizerVocabExtractor::extract(TableTokenizer({{0, "a"}, {1, "b"}, {2, "c"}, {4, "after the gap"}}));
  // Ids 0, 1 and 2 exist and 3 does not, so the list ends after "c" and the entry at id 4 is left
  // out.
  EXPECT_EQ(vocab.vocab, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(vocab.vocabType, VocabType::raw);
  EXPECT_TRUE(TokenizerVocabExtractor::extract(TableTokenizer({})).vocab.empty());

  struct Case {
    std::vector<std::string> texts;
    VocabType type;
  };
  // Hex digits of a byte token may be lower case, but "<0xZZ>" has none and "<0x0A>x" goes on
  // after the bracket, so both count as plain text. The last row holds U+0144, one past the
  // byte-level range, then U+00E9 and U+4E2D, which do not mark a byte-level vocabulary either.
  const Case cases[] = {
      {{"\xC4\xA0the", "<0x0A>"}, VocabType::byteFallback},  // byte tokens win over U+0120
      {{"<0x0a>"}, VocabType::byteFallback},
      {{"<0xZZ>", "<0x0A>x"}, VocabType::raw},
      {{"\xC4\xA0the", "x"}, VocabType::byteLevel},
      {{"\xC5\x83"}, VocabType::byteLevel},  // U+0143, the last byte-level character
      {{"\xC5\x84", "caf\xC3\xA9", "\xE4\xB8\xAD"}, VocabType::raw},
  };
  for (const auto& c : cases) EXPECT_EQ(typeOf(c.texts), c.type) << c.texts[0];
}

TEST(GrammarConstraint, MasksCommitsAndRefusalsFollowTheGrammar) {
  // The grammar accepts a single text, {"a":1}, so each step has exactly one legal token and the
  // masks can be written out in full.
  GrammarConstraint constraint(smallVocabulary(), GrammarConstraint::EBNF{R"(root ::= "{" "\"a\":1" "}")", {}}, false,
                               nullptr);
  // Seven tokens fit in one 32-bit word, where bit i stands for token i.
  EXPECT_EQ(constraint.bitmaskWords(), 1u);
  const auto start = constraint.nextMask();
  EXPECT_TRUE(start.needsApply);
  EXPECT_FALSE(start.isTerminated);
  EXPECT_EQ(start.mask, std::vector<int32_t>{1});  // only "{"

  try {
    constraint.commit(3);
    FAIL() << "the grammar took a token it does not allow";
  } catch (const GrammarError& e) {
    EXPECT_EQ(e.kind(), GrammarError::Kind::commitFailed);
    EXPECT_EQ(e.message(), "xg_matcher_accept_token token=3 returned status -2");
  }
  // A refused token leaves the matcher where it was. If it moved, the commits below would start
  // from the wrong place.
  EXPECT_EQ(constraint.nextMask().mask, start.mask);

  // The ids spell {, ", a, ", :, 1 and }. Even the last one does not terminate the constraint: the
  // text is complete, but only the stop token ends it.
  for (int32_t t : {0, 2, 3, 2, 4, 5, 1}) EXPECT_FALSE(constraint.commit(t).isTerminated) << t;
  EXPECT_EQ(constraint.nextMask().mask, std::vector<int32_t>{1 << 6});  // only the stop token
  EXPECT_TRUE(constraint.commit(6).isTerminated);
  EXPECT_TRUE(constraint.nextMask().isTerminated);
  // The token taken back is the stop token, which undoes the termination too.
  constraint.rollback(1);
  EXPECT_FALSE(constraint.nextMask().isTerminated);
  // Eight tokens were committed and one was taken back, so seven are left and 99 is too many.
  EXPECT_EQ(errorKind([&] { constraint.rollback(99); }), GrammarError::Kind::rollbackFailed);
}

TEST(GrammarConstraint, ConstructionAndForkErrorsHaveTheirKinds) {
  auto vocabulary = smallVocabulary();
  using Kind = GrammarError::Kind;
  EXPECT_EQ(errorKind([&] { GrammarConstraint(vocabulary, GrammarConstraint::JSONSchema{"{nope"}, false, nullptr); }),
            Kind::invalidJSONSchema);
  // This text is valid JSON but no valid schema, since "type" cannot be a number. It gets the same
  // kind as text that does not parse.
  EXPECT_EQ(
      errorKind([&] { GrammarConstraint(vocabulary, GrammarConstraint::JSONSchema{R"({"type":7})"}, false, nullptr); }),
      Kind::invalidJSONSchema);
  EXPECT_EQ(errorKind([&] {
              GrammarConstraint(vocabulary, GrammarConstraint::EBNF{"root ::= (", {}}, false, nullptr);
            }),
            Kind::constraintCompilationFailed);
  // A structural tag is given as JSON too, and broken JSON in it is reported with the schema's
  // kind.
  EXPECT_EQ(errorKind([&] { GrammarConstraint(vocabulary, GrammarConstraint::StructuralTag{"["}, false, nullptr); }),
            Kind::invalidJSONSchema);

  auto constraint = std::make_shared<GrammarConstraint>(
      vocabulary, GrammarConstraint::JSONSchema{R"({"type":"object"})"}, false, nullptr);
  try {
    constraint->fork();
    FAIL() << "fork succeeded";
  } catch (const GrammarError& e) {
    EXPECT_EQ(e.kind(), Kind::forkFailed);
    EXPECT_EQ(e.message(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
  }
  // The failed fork leaves the constraint usable: token 0 is "{", which opens the object.
  EXPECT_NO_THROW(constraint->commit(0));

  // 33 tokens need two 32-bit words. The stop token, 32, is bit 0 of the second one.
  std::vector<std::string> texts(33, "x");
  texts[32] = "<eos>";
  GrammarConstraint wide(std::make_shared<const GrammarTokenizer>(texts, VocabType::raw, 32),
                         GrammarConstraint::EBNF{R"(root ::= "x")", "root"}, false, nullptr);
  EXPECT_EQ(wide.nextMask().mask.size(), 2u);
}

TEST(GrammarConstraint, FastForwardTakesTheForcedTokensBeforeTheOneThatCompletesTheText) {
  const std::vector<std::string> texts = {"{", "a", "b", "c", "<eos>"};
  std::map<LMCommon::TokenID, std::string> table;
  for (std::size_t i = 0; i < texts.size(); ++i) table[LMCommon::TokenID(i)] = texts[i];
  // The host splits forced text into ids and the vocabulary tells the matcher what those ids mean.
  // Both come from the same texts, so they agree.
  const auto host = std::make_shared<const TableTokenizer>(table);
  const auto vocabulary = std::make_shared<const GrammarTokenizer>(texts, VocabType::raw, 4);

  GrammarConstraint three(vocabulary, GrammarConstraint::EBNF{R"(root ::= "{" "abc")", {}}, true, host);
  EXPECT_EQ(three.commit(0).tokens, (std::vector<int32_t>{1, 2}));  // "c" is left to the model
  // Bit 3 alone is set, so tokens 1 and 2 were already accepted inside commit; a caller must not
  // commit them again.
  EXPECT_EQ(three.nextMask().mask, std::vector<int32_t>{1 << 3});
  EXPECT_EQ(three.fastForwardDisagreementCount(), 0);

  // The forced text is a single token that also completes the text, so nothing is left to
  // fast-forward.
  GrammarConstraint one(vocabulary, GrammarConstraint::EBNF{R"(root ::= "{" "c")", {}}, true, host);
  EXPECT_TRUE(one.commit(0).tokens.empty());

  // A host tokenizer that splits the forced text differently: the matcher
  // refuses its second token, and the first stays accepted.
  auto withoutB = table;
  // Only the host loses id 2; the matcher's vocabulary still has "b" there.
  withoutB.erase(2);
  GrammarConstraint disagreeing(vocabulary, GrammarConstraint::EBNF{R"(root ::= "{" "abc")", {}}, true,
                                std::make_shared<const TableTokenizer>(withoutB));
  EXPECT_EQ(disagreeing.commit(0).tokens, std::vector<int32_t>{1});
  EXPECT_EQ(disagreeing.fastForwardDisagreementCount(), 1);

  GrammarConstraint off(vocabulary, GrammarConstraint::EBNF{R"(root ::= "{" "abc")", {}}, false, host);
  EXPECT_TRUE(off.commit(0).tokens.empty());
}
