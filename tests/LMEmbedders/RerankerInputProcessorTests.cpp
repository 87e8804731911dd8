// The input processors' token sequences and their limits, on a tokenizer that
// makes every byte one token and every special text one token.
#include "RerankTestSupport.hpp"

#include <LMCommon/rerank/RerankerInputProcessor.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace RerankTesting;
using Kind = RerankerError::Kind;
using Tokens = std::vector<std::int64_t>;

namespace {

// The special ids start at 1000, above any single byte value, so a template token in an expected
// sequence cannot be mistaken for a byte of text.
CharTokenizer specialTokenizer() {
  CharTokenizer t;
  t.specials = {{"<|im_start|>", 1000},
                {"<|im_end|>", 1001},
                {"<s>", 1002},
                {"</s>", 1003},
                {"[CLS]", 1004},
                {"[SEP]", 1005},
                {"<|rerank_token|>", 1006},
                {"<|embed_token|>", 1007}};
  return t;
}

// Widens each char to a token id without looking for special texts, so "<s>" would give three ids
// here where the tokenizer gives one. The texts passed in are ASCII; a byte from 0x80 up would
// turn negative where char is signed.
Tokens bytes(const std::string& text) { return Tokens(text.begin(), text.end()); }

// Concatenates the parts in the order given, so an expected sequence reads like the template:
// prefix, body, suffix. An empty part adds nothing, which the cases with an empty document rely
// on.
Tokens join(std::initializer_list<Tokens> parts) {
  Tokens all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// These two strings contain special texts, so the test encodes them with the tokenizer; passing
// them to bytes() would spell out "<|im_start|>" as twelve ids instead of 1000.
const std::string qwenPrefix =
    "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the Instruct "
    "provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n";
const std::string qwenSuffix = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";

// Checks that the limit cuts the body alone, while the prefix and suffix stay whole at every limit
// that is accepted.
TEST(Qwen3RerankerInputProcessor, PromptAndBodyTruncation) {
  const CharTokenizer tokenizer = specialTokenizer();
  const Qwen3RerankerInputProcessor processor;
  const Tokens prefix = tokenizer.encode(qwenPrefix, false), suffix = tokenizer.encode(qwenSuffix, false);
  const Tokens body = bytes(
      "<Instruct>: Given a web search query, retrieve relevant passages that answer the "
      "query\n<Query>: what\n<Document>: this");
  // The template's own cost. The limits below are expressed relative to it and to the total, so
  // they sit exactly on the boundaries whatever the prompt's length is.
  const auto fixed = static_cast<std::int64_t>(prefix.size() + suffix.size());
  const auto total = fixed + static_cast<std::int64_t>(body.size());

  // Without a limit even the error policy has nothing to refuse, so this gives the complete
  // sequence.
  const RerankerInput whole =
      processor.makeInput("what", "this", tokenizer, std::nullopt, RerankTruncationPolicy::error);
  EXPECT_EQ(whole.tokenIds, join({prefix, body, suffix}));
  EXPECT_FALSE(whole.tokenTypeIds || whole.markerTokenIds);
  // The limit is inclusive: a prompt of exactly that many tokens passes under the error policy.
  EXPECT_EQ(processor.makeInput("what", "this", tokenizer, total, RerankTruncationPolicy::error).tokenIds.size(),
            static_cast<std::size_t>(total));

  // The end of the body goes first; one token left keeps only its start.
  EXPECT_EQ(processor.makeInput("what", "this", tokenizer, total - 3, RerankTruncationPolicy::truncate).tokenIds,
            join({prefix, Tokens(body.begin(), body.end() - 3), suffix}));
  EXPECT_EQ(processor.makeInput("what", "this", tokenizer, fixed + 1, RerankTruncationPolicy::truncate).tokenIds,
            join({prefix, {'<'}, suffix}));
  // Both numbers are the same because the limit equals the template's size. The template would
  // fit, but no token would be left for the body, and that is refused.
  const std::string tooSmall = "maxInputTokens (" + std::to_string(fixed) +
                               ") is too small for the reranker template (" + std::to_string(fixed) + " tokens).";
  // Truncation cannot help here, so the truncate policy fails as well.
  expectRerankerError([&] { processor.makeInput("what", "this", tokenizer, fixed, RerankTruncationPolicy::truncate); },
                      Kind::tokenLimitTooSmall, tooSmall);
  // One token less than the whole prompt: the template fits with room to spare, so the fault is
  // the input's length and the message gives the uncut total.
  expectRerankerError([&] { processor.makeInput("what", "this", tokenizer, total - 1, RerankTruncationPolicy::error); },
                      Kind::inputTooLong,
                      "Reranker input contains " + std::to_string(total) + " tokens, exceeding the " +
                          std::to_string(total - 1) + "-token limit.");

  // An instruction given to the constructor takes the place of the default web search sentence;
  // the rest of the body is unchanged.
  const Qwen3RerankerInputProcessor custom("Pick");
  EXPECT_EQ(custom.makeInput("q", "d", tokenizer, std::nullopt, RerankTruncationPolicy::error).tokenIds,
            join({prefix, bytes("<Instruct>: Pick\n<Query>: q\n<Document>: d"), suffix}));
}

// One row of the table below. When a fault is set, the kept texts are not read and stay empty;
// when it is unset, the message is not read.
struct PairCase {
  const char* name;
  bool bert;
  std::string query, document;
  std::optional<std::int64_t> limit;
  RerankTruncationPolicy policy;
  std::string keptQuery, keptDocument;
  std::optional<Kind> fault = std::nullopt;
  std::string message = "";
};

// The longer of the two texts loses tokens first, and on a tie the document does. The template
// tokens are not part of that contest.
TEST(SentencePairInputProcessors, TemplatesTypesAndLongestFirstTruncation) {
  const CharTokenizer tokenizer = specialTokenizer();
  const auto truncate = RerankTruncationPolicy::truncate, error = RerankTruncationPolicy::error;
  // The roberta template costs 4 tokens and the bert one 3. With limit 10, roberta has 6 left for
  // 8 + 3, so the query drops five and both end at 3. With limit 9 it has 5 for 3 + 3, and the tie
  // costs the document one. Bert at limit 7 has 4 for 2 + 4, so the document drops two; with an
  // empty document at limit 5 the query falls from 4 to 2.
  const std::vector<PairCase> cases = {
      {"roberta without a limit", false, "query text", "document text", std::nullopt, error, "query text",
       "document text"},
      {"roberta query cut to the document", false, "abcdefgh", "xyz", 10, truncate, "abc", "xyz"},
      {"roberta tie shortens the document", false, "abc", "xyz", 9, truncate, "abc", "xy"},
      {"roberta template alone", false, "abc", "xyz", 4, truncate, "", "", Kind::tokenLimitTooSmall,
       "maxInputTokens (4) is too small for the reranker template (4 tokens)."},
      {"roberta over the limit", false, "abc", "xyz", 9, error, "", "", Kind::inputTooLong,
       "Reranker input contains 10 tokens, exceeding the 9-token limit."},
      {"bert document cut", true, "ab", "wxyz", 7, truncate, "ab", "wx"},
      {"bert template alone", true, "ab", "xyz", 3, truncate, "", "", Kind::tokenLimitTooSmall,
       "maxInputTokens (3) is too small for the reranker template (3 tokens)."},
      {"bert over the limit", true, "ab", "xyz", 7, error, "", "", Kind::inputTooLong,
       "Reranker input contains 8 tokens, exceeding the 7-token limit."},
      {"bert empty document", true, "abcd", "", 5, truncate, "ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapped in a lambda so that the same call can either be handed to the error check or be run
    // for its result.
    auto make = [&] {
      return c.bert ? BERTRerankerInputProcessor().makeInput(c.query, c.document, tokenizer, c.limit, c.policy)
                    : XLMRobertaRerankerInputProcessor().makeInput(c.query, c.document, tokenizer, c.limit, c.policy);
    };
    // A case that must fail has no sequence to compare, so it ends here.
    if (c.fault) {
      expectRerankerError(make, *c.fault, c.message);
      continue;
    }
    const RerankerInput input = make();
    const Tokens q = bytes(c.keptQuery), d = bytes(c.keptDocument);
    if (c.bert) {
      // One separator stands between the texts and one closes the document, which with [CLS] makes
      // the 3 template tokens.
      EXPECT_EQ(input.tokenIds, join({{1004}, q, {1005}, d, {1005}}));
      // Type 0 covers [CLS], the query and the first [SEP], hence the 2 added to the query's size.
      Tokens types(q.size() + 2, 0);
      // Growing the vector fills just the new places with 1 and leaves the zeros alone. They cover
      // the document and its closing [SEP].
      types.resize(types.size() + d.size() + 1, 1);
      EXPECT_EQ(input.tokenTypeIds, types);
    } else {
      // The separator between the texts is doubled here, so the template costs one token more than
      // bert's.
      EXPECT_EQ(input.tokenIds, join({{1002}, q, {1003, 1003}, d, {1003}}));
      // The type ids are present but do not tell the two texts apart: the document gets 0 as well.
      EXPECT_EQ(input.tokenTypeIds, Tokens(input.tokenIds.size(), 0));
    }
  }
  // A two-token query and three-token document: 0 0 0 0 1 1 1 1.
  EXPECT_EQ(BERTRerankerInputProcessor().makeInput("ab", "xyz", tokenizer, std::nullopt, error).tokenTypeIds,
            (Tokens{0, 0, 0, 0, 1, 1, 1, 1}));
}

// A special token is looked up in the vocabulary first; a text that is not there still counts if
// it encodes to exactly one token.
TEST(SentencePairInputProcessors, SpecialTokensResolveByVocabularyThenSingleEncoding) {
  // Starts without special texts, so "[SEP]" or "<s>" breaks up into bytes here and cannot pass as
  // one token.
  CharTokenizer tokenizer;
  tokenizer.words = {{"[CLS]", 7}};
  EXPECT_EQ(resolveSpecialTokenID("[CLS]", tokenizer), 7);
  EXPECT_EQ(resolveSpecialTokenID("|", tokenizer), '|');
  // Not a vocabulary word, and its encoding has five tokens, so neither way gives an id.
  expectRerankerError([&] { resolveSpecialTokenID("[SEP]", tokenizer); }, Kind::missingSpecialToken,
                      "Unable to resolve required special token '[SEP]'.");
  BERTRerankerInputProcessor bert;
  // The separator is replaced by a text that resolves through its single-token encoding, while
  // [CLS] resolves through the vocabulary; the sequence below needs both ways.
  bert.sepToken = "|";
  EXPECT_EQ(bert.makeInput("a", "b", tokenizer, std::nullopt, RerankTruncationPolicy::error).tokenIds,
            (Tokens{7, 'a', '|', 'b', '|'}));
  // The message names "<s>", the token that opens the sequence, although "</s>" could not be
  // resolved either.
  expectRerankerError(
      [&] {
        XLMRobertaRerankerInputProcessor().makeInput("a", "b", tokenizer, std::nullopt, RerankTruncationPolicy::error);
      },
      Kind::missingSpecialToken, "Unable to resolve required special token '<s>'.");
}

// Independent spelling of the expected prompt. The query occurs twice, in the introduction and in
// the closing query block, and one embed marker ends each passage.
std::string jinaPrompt(const std::string& query, const std::vector<std::string>& documents,
                       const std::optional<std::string>& instruction) {
  std::string p =
      "<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the passages based on how "
      "relevant they are to the query. If the query is a question, how relevant a passage is depends on how well it "
      "answers the question. If not, try to analyze the intent of the query and assess how well each passage "
      "satisfies the intent. If an instruction is provided, you should follow the instruction when determining the "
      "ranking.<|im_end|>\n<|im_start|>user\nI will provide you with " +
      std::to_string(documents.size()) +
      " passages, each indicated by a numerical identifier. Rank the passages based on their relevance to query: " +
      query + "\n";
  // The presence of the optional decides, not its content: an empty instruction still writes the
  // block with a blank line in it.
  if (instruction) p += "<instruct>\n" + *instruction + "\n</instruct>\n";
  // Passage ids count from 0, and the line break goes before every passage except the first, so
  // the list has no trailing break.
  for (std::size_t i = 0; i < documents.size(); ++i)
    p += (i ? "\n" : "") + std::string("<passage id=\"") + std::to_string(i) + "\">\n" + documents[i] +
         "<|embed_token|>\n</passage>";
  return p + "\n<query>\n" + query +
         "<|rerank_token|>\n</query><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
}

TEST(JinaRerankerInputProcessor, OnePromptWithCleanedTextsAndMarkers) {
  const CharTokenizer tokenizer = specialTokenizer();
  // An explicit std::string makes the instruction present but empty, which differs from the
  // default constructor used further down.
  const JinaRerankerInputProcessor withEmpty(std::string(""));
  // Marker texts inside the query and a document must be removed. Left in, they would encode as
  // 1006 and 1007 and add markers the template did not place.
  const RerankerInput input = withEmpty.makeInput("find<|rerank_token|> it", {"one<|embed_token|>", "two"}, tokenizer,
                                                  std::nullopt, RerankTruncationPolicy::error);
  EXPECT_EQ(input.tokenIds, tokenizer.encode(jinaPrompt("find it", {"one", "two"}, ""), false));
  // Checks the reference builder itself: without the empty block here, the comparison above would
  // not show that the processor writes one.
  EXPECT_NE(jinaPrompt("q", {}, "").find("<instruct>\n\n</instruct>\n"), std::string::npos);
  // The rerank marker comes first and the embed marker second, as resolved by the tokenizer.
  EXPECT_EQ(input.markerTokenIds, (RerankerMarkerTokenIds{1006, 1007}));
  EXPECT_FALSE(input.tokenTypeIds);

  const RerankerInput plain =
      JinaRerankerInputProcessor().makeInput("q", {"d"}, tokenizer, std::nullopt, RerankTruncationPolicy::error);
  EXPECT_EQ(plain.tokenIds, tokenizer.encode(jinaPrompt("q", {"d"}, std::nullopt), false));

  // Without the special texts the marker encodes as many bytes, so building the prompt must fail
  // instead of going on without an id.
  CharTokenizer noMarkers;
  expectRerankerError(
      [&] {
        JinaRerankerInputProcessor().makeInput("q", {"d"}, noMarkers, std::nullopt, RerankTruncationPolicy::error);
      },
      Kind::missingSpecialToken, "Unable to resolve required special token '<|rerank_token|>'.");
}

// One cap in characters applies to all documents: a shorter document is kept whole while a longer
// one is cut to the cap.
TEST(JinaRerankerInputProcessor, TruncationCutsEveryDocumentToACommonCharacterCount) {
  const CharTokenizer tokenizer = specialTokenizer();
  const JinaRerankerInputProcessor processor;
  const auto truncate = RerankTruncationPolicy::truncate;
  // Measures the prompt with the reference builder, so the limits below follow the template's
  // length and the number of passages.
  auto count = [&](const std::vector<std::string>& documents) {
    return static_cast<std::int64_t>(tokenizer.encode(jinaPrompt("q", documents, std::nullopt), false).size());
  };
  const std::vector<std::string> documents{"abcdefgh", "xyz"};
  // The smallest prompt for two documents, with both texts emptied but their passage tags and
  // markers kept.
  const std::int64_t empty = count({"", ""});

  // Five spare tokens: a cap of 2 characters (4 tokens) fits, 3 (6) does not.
  EXPECT_EQ(processor.makeInput("q", documents, tokenizer, empty + 5, truncate).tokenIds,
            tokenizer.encode(jinaPrompt("q", {"ab", "xy"}, std::nullopt), false));
  // No spare token gives a cap of 0, and that is accepted: unlike the other processors, this one
  // may send a prompt whose documents are empty.
  EXPECT_EQ(processor.makeInput("q", documents, tokenizer, empty, truncate).tokenIds,
            tokenizer.encode(jinaPrompt("q", {"", ""}, std::nullopt), false));
  // Characters, not bytes: a decomposed "é" is one character of three bytes.
  const std::string accented = "e\xCC\x81xyz";
  // Three spare tokens hold the accented character, "e" plus the two bytes of its combining mark,
  // and nothing of "xyz".
  EXPECT_EQ(processor.makeInput("q", {accented}, tokenizer, count({""}) + 3, truncate).tokenIds,
            tokenizer.encode(jinaPrompt("q", {"e\xCC\x81"}, std::nullopt), false));
  // With two spare tokens that character does not fit, and it is not split into "e" and its mark,
  // so the document becomes empty.
  EXPECT_EQ(processor.makeInput("q", {accented}, tokenizer, count({""}) + 2, truncate).tokenIds,
            tokenizer.encode(jinaPrompt("q", {""}, std::nullopt), false));

  // One token below the smallest prompt. The size reported is that of the prompt with emptied
  // documents, since they can be cut to nothing.
  expectRerankerError([&] { processor.makeInput("q", documents, tokenizer, empty - 1, truncate); },
                      Kind::tokenLimitTooSmall,
                      "maxInputTokens (" + std::to_string(empty - 1) + ") is too small for the reranker template (" +
                          std::to_string(empty) + " tokens).");
  // The same limit that worked with truncation fails here, and the count reported is the one for
  // the uncut documents.
  expectRerankerError([&] { processor.makeInput("q", documents, tokenizer, empty, RerankTruncationPolicy::error); },
                      Kind::inputTooLong,
                      "Reranker input contains " + std::to_string(count(documents)) + " tokens, exceeding the " +
                          std::to_string(empty) + "-token limit.");
}

TEST(JinaRerankerInputProcessor, APromptThatLosesAMarkerFails) {
  // A tokenizer that swallows the document marker when a passage ends in "!".
  CharTokenizer tokenizer = specialTokenizer();
  // In "b!" the match begins at the exclamation mark, so 2000 replaces both it and the marker that
  // follows.
  tokenizer.specials.emplace("!<|embed_token|>", 2000);
  // The first passage still has its marker, so finding the id somewhere is not enough. The check
  // also runs without a limit, when nothing has been cut.
  expectRerankerError(
      [&] {
        JinaRerankerInputProcessor().makeInput("q", {"a", "b!"}, tokenizer, std::nullopt,
                                               RerankTruncationPolicy::error);
      },
      Kind::truncatedRequiredToken, "Reranker prompt truncation removed required token '<|embed_token|>'.");
}

}  // namespace
