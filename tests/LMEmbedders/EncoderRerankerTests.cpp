// The encoder reranker: score policies, padded batches, batching, the BERT
// rerankers' scoring set-up, and scores of a tiny classification folder
// against a plain-loop forward pass.
#include "BertReference.hpp"
#include "RerankTestSupport.hpp"

#include <LMEmbedders/BertRerankers.hpp>
#include <LMEmbedders/EncoderReranker.hpp>

#include <LMCommon/rerank/CausalLMReranker.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/rerank/Reranker.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace EmbedderTesting;
using namespace LMEmbedders;
using namespace RerankTesting;
using LMCommon::RerankerError;
using LMCommon::RerankerScoreTransform;
using LMCommon::RerankScoreKind;
using Kind = RerankerError::Kind;
using Policy = EncoderRerankerScorePolicy;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// One classifier row and what a policy makes of it. When `fault` is set, `score` is ignored and
// the error kind and message are compared instead.
struct PolicyCase {
  const char* name;
  Policy policy;
  std::vector<double> row;
  double score;
  std::optional<Kind> fault = std::nullopt;
  std::string message = "";
};

TEST(EncoderRerankerScorePolicy, RowsBecomeScores) {
  const auto identity = RerankerScoreTransform::identity, sigmoid = RerankerScoreTransform::sigmoid;
  // Worked values: the margin is 3 - 2 = 1, and sigmoid(1) is 0.7311; softmax of {ln 3, 0} is 3 /
  // (3 + 1) = 0.75. The {1000, 1000} row would give infinity over infinity if exponentiated
  // directly, so 0.5 shows that the row is shifted first. Indexes 5 and 7 are both out of bounds,
  // and the message naming 5 fixes the order of the checks.
  const std::vector<PolicyCase> cases = {
      {"single logit", Policy::singleLogit(sigmoid), {0.0}, 0.5},
      {"single logit over two labels",
       Policy::singleLogit(identity),
       {1.0, 2.0},
       0,
       Kind::unsupportedModel,
       "singleLogit requires exactly one classifier output, but received 2."},
      {"class logit", Policy::classLogit(1, identity), {2.0, -3.5}, -3.5},
      {"class logit out of bounds",
       Policy::classLogit(2, identity),
       {1.0, 2.0},
       0,
       Kind::unsupportedModel,
       "Reranker class index 2 is out of bounds for 2 labels."},
      {"margin", Policy::binaryMargin(1, 0, sigmoid), {2.0, 3.0}, 0.7310585786300049},
      {"margin names the negative index",
       Policy::binaryMargin(1, -1, identity),
       {2.0, 3.0},
       0,
       Kind::unsupportedModel,
       "Reranker class index -1 is out of bounds for 2 labels."},
      {"margin checks positive first",
       Policy::binaryMargin(5, 7, identity),
       {2.0, 3.0},
       0,
       Kind::unsupportedModel,
       "Reranker class index 5 is out of bounds for 2 labels."},
      {"softmax without overflow", Policy::softmaxProbability(1), {1000.0, 1000.0}, 0.5},
      {"softmax", Policy::softmaxProbability(0), {std::log(3.0), 0.0}, 0.75},
      {"softmax of an infinite row",
       Policy::softmaxProbability(0),
       {inf, 1.0},
       0,
       Kind::nonFiniteScore,
       "Reranker returned non-finite score inf for document 4."},
      {"softmax out of bounds",
       Policy::softmaxProbability(3),
       {1.0, 2.0},
       0,
       Kind::unsupportedModel,
       "Reranker class index 3 is out of bounds for 2 labels."},
      {"infinite logit under sigmoid", Policy::singleLogit(sigmoid), {inf}, 1.0},
  };
  // The 4 passed to score() is the document index. It does not affect the score and shows up in
  // the non-finite message as "document 4".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault)
      expectRerankerError([&] { c.policy.score(c.row, 4); }, *c.fault, c.message);
    else
      EXPECT_NEAR(c.policy.score(c.row, 4), c.score, 1e-12);
  }
  // An identity logit of infinity is returned as it is; the run refuses it.
  EXPECT_EQ(Policy::singleLogit(identity).score({inf}, 0), inf);
}

// Inputs are handed over as pointers, so the named locals have to outlive each call. The batch is
// as wide as its longest input, here the 4 tokens of b.
TEST(EncoderRerankerBatch, RowsArePaddedAtTheEndWithMaskAndTypes) {
  const LMCommon::RerankerInput a{{7, 8}, std::nullopt, std::nullopt}, b{{3, 4, 5, 6}, std::nullopt, std::nullopt};
  // Pad id 1 rather than 0 shows that the argument is used for the filler. The mask, not the id,
  // tells padding from content, as a real token may have the same id.
  auto batch = makeEncoderRerankerBatch({&a, &b}, 1);
  EXPECT_EQ(batch.tokenIds.toVector<int>(), (std::vector<int>{7, 8, 1, 1, 3, 4, 5, 6}));
  EXPECT_EQ(batch.attentionMask.toVector<int>(), (std::vector<int>{1, 1, 0, 0, 1, 1, 1, 1}));
  // No input carries token types, so the batch has none either, rather than a tensor of zeros.
  EXPECT_FALSE(batch.tokenTypeIds);

  const LMCommon::RerankerInput typed{{1, 2, 3}, std::vector<std::int64_t>{0, 0, 1}, std::nullopt};
  // One typed input is enough to give the whole batch types. The row of b, which has none, is
  // filled with zeros, and so is the padded end of the typed row.
  batch = makeEncoderRerankerBatch({&typed, &b}, 0);
  ASSERT_TRUE(batch.tokenTypeIds);
  EXPECT_EQ(batch.tokenTypeIds->shape(), (arrays::Shape{2, 4}));
  EXPECT_EQ(batch.tokenTypeIds->toVector<int>(), (std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0}));

  // Types must match the ids one to one. Two types for three ids are refused rather than padded,
  // which would shift the segment boundary unnoticed.
  const LMCommon::RerankerInput mismatched{{1, 2, 3}, std::vector<std::int64_t>{0, 1}, std::nullopt};
  expectRerankerError([&] { makeEncoderRerankerBatch({&mismatched}, 0); }, Kind::unsupportedModel,
                      "tokenTypeIds count 2 does not match tokenIds count 3.");
  // An input without tokens is an error, not a row made up of padding.
  const LMCommon::RerankerInput empty{{}, std::nullopt, std::nullopt};
  expectRerankerError([&] { makeEncoderRerankerBatch({&empty}, 0); }, Kind::emptyPrompt, "Reranker prompt is empty.");
}

TEST(RerankBatches, SortedInputsFillBatchesWithinRowsAndTokens) {
  struct Case {
    std::vector<std::int64_t> lengths;
    std::int64_t maxBatchSize, maxBatchTokens;
    std::vector<std::vector<std::size_t>> batches;
  };
  // Lengths are given in ascending order and the results are indexes into them. In the first case
  // three rows padded to width 4 take exactly the 12 tokens allowed, so the 6 opens a new batch.
  // {5, 5, 5} is split by the row limit alone. A row longer than the token limit still gets a
  // batch of its own, as 50 and 60 do under 10, and a row limit of 0 acts like 1. Without lengths
  // there are no batches.
  const std::vector<Case> cases = {
      {{3, 3, 4, 6}, 8, 12, {{0, 1, 2}, {3}}},
      {{30, 30, 30, 40}, 8, 100, {{0, 1, 2}, {3}}},
      {{30, 30, 60}, 8, 100, {{0, 1}, {2}}},
      {{5, 5, 5}, 2, 1000, {{0, 1}, {2}}},
      {{50, 60}, 8, 10, {{0}, {1}}},
      {{1, 1}, 0, 10, {{0}, {1}}},
      {{}, 8, 10, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LMCommon::makeRerankBatches(c.lengths, c.maxBatchSize, c.maxBatchTokens), c.batches);
}

// Decodes from JSON text, so the cases exercise the reading of the label maps and defaults as
// config.json would supply them.
BertConfiguration bertConfiguration(const std::string& json) {
  return BertConfiguration::decode(LMCommon::JSON5Reader::parse(json));
}

TEST(BertRerankerConfiguration, PolicyEncoderAndLimitFollowTheConfiguration) {
  using InputKind = EncoderRerankerModelConfiguration::InputKind;
  // An empty policy means that the positive class could not be told from the labels; an empty
  // maxInputTokens means that the configuration sets no limit.
  struct Case {
    const char* json;
    std::optional<Policy> policy;
    InputKind kind;
    std::optional<std::int64_t> maxInputTokens;
  };
  const Policy sigmoid = Policy::singleLogit(RerankerScoreTransform::sigmoid);
  // A single label means one sigmoid logit, even when that label is called "no". With more labels
  // the positive one is found by name whatever its case, from id2label or label2id, so "YES": 2
  // selects index 2. The generic pair LABEL_0 and LABEL_1 selects index 1, while two unnamed
  // labels select nothing. RoBERTa positions start after the pad id, so 514 positions with pad id
  // 1 leave room for 512 tokens, where BERT keeps its full 512. A limit of 0 counts as none.
  const std::vector<Case> cases = {
      {R"({"model_type": "bert", "num_labels": 1, "id2label": {"0": "no"}, "max_position_embeddings": 512})", sigmoid,
       InputKind::bert, 512},
      {R"({"model_type": "bert", "id2label": {"0": "LABEL_0", "1": "LABEL_1"}})", Policy::softmaxProbability(1),
       InputKind::bert, std::nullopt},
      {R"({"model_type": "xlm-roberta", "id2label": {"0": "Not Relevant", "1": "Relevant"},
          "max_position_embeddings": 514, "pad_token_id": 1})",
       Policy::softmaxProbability(1), InputKind::xlmRoberta, 512},
      {R"({"model_type": "roberta", "label2id": {"YES": 2, "NO": 0, "maybe": 1}})", Policy::softmaxProbability(2),
       InputKind::xlmRoberta, std::nullopt},
      {R"({"model_type": "bert", "id2label": {"0": "contradiction", "1": "Entailment", "2": "neutral"}})",
       Policy::softmaxProbability(1), InputKind::bert, std::nullopt},
      {R"({"model_type": "bert", "num_labels": 2, "max_position_embeddings": 0})", std::nullopt, InputKind::bert,
       std::nullopt},
      {R"({"model_type": "bert"})", sigmoid, InputKind::bert, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto configuration = encoderRerankerConfiguration(bertConfiguration(c.json));
    EXPECT_EQ(configuration.scorePolicy, c.policy);
    EXPECT_EQ(configuration.inputKind, c.kind);
    EXPECT_EQ(configuration.maxInputTokens, c.maxInputTokens);
    // Holds for each case, including the one without a policy, so the score kind alone does not
    // show that a model can score.
    EXPECT_EQ(configuration.scoreKind, RerankScoreKind::normalizedRelevance);
  }
  const auto roberta = bertConfiguration(R"({"model_type": "xlm-roberta", "pad_token_id": 1, "hidden_size": 8,
    "num_attention_heads": 2, "intermediate_size": 8, "num_hidden_layers": 1, "vocab_size": 12})");
  // Asks the built model, since the pad id belongs to its reranker configuration. The id has to
  // arrive there as 1 for batches to be filled with the right token.
  EXPECT_EQ(BertRerankerModel(roberta).rerankerConfiguration().padTokenID, 1);
}

// Letters a-z are ids 5-30; [CLS] 1, [SEP] 2; pad 0.
std::shared_ptr<CharTokenizer> letterTokenizer() {
  // The byte mapping is meant for lower-case letters: 'a' is 5 and 'z' is 30, clear of the special
  // ids and below the test models' vocabulary of 40. Other characters would fall outside that
  // range.
  auto t = std::make_shared<CharTokenizer>();
  t->specials = {{"[CLS]", 1}, {"[SEP]", 2}};
  t->byteId = [](unsigned char b) { return static_cast<LMCommon::TokenID>(b - 'a' + 5); };
  return t;
}

// Repeats the tokenizer's mapping by hand so that the reference does not depend on the tokenizer;
// "hi" gives 12, 13. A change to letterTokenizer has to be made here too.
std::vector<int> letters(const std::string& text) {
  std::vector<int> ids;
  for (char c : text) ids.push_back(c - 'a' + 5);
  return ids;
}

// softmax(classifier(tanh(pooler(h0))))[1] of [CLS] query [SEP] document [SEP].
double referenceScore(const Checkpoint& c, const std::string& query, const std::string& document) {
  // Segment 0 covers [CLS], the query and the first [SEP]; segment 1 covers the document and the
  // last [SEP]. "hi" with "cat" gives ids 1 12 13 2 7 5 24 2 and types 0 0 0 0 1 1 1 1.
  std::vector<int> ids{1}, types{0};
  for (int id : letters(query)) ids.push_back(id), types.push_back(0);
  ids.push_back(2), types.push_back(0);
  for (int id : letters(document)) ids.push_back(id), types.push_back(1);
  ids.push_back(2), types.push_back(1);
  // Each pair runs by itself without padding, so agreement with the batched scores also shows that
  // padding does not change a result.
  const Rows h = bertReference(c, ids, types, ids.size());
  // The pooler reads position 0, the [CLS] token, and ignores the other rows.
  auto pooled = linear(h[0], c["bert.pooler.dense.weight"], &c["bert.pooler.dense.bias"]);
  for (auto& v : pooled) v = std::tanh(v);
  const auto logits = linear(pooled, c["classifier.weight"], &c["classifier.bias"]);
  // Subtracting the larger logit keeps the exponentials at or below 1 without changing their
  // ratio. Class 1 is the one scored because the folder's labels are LABEL_0 and LABEL_1.
  const double m = std::max(logits[0], logits[1]);
  const double e0 = std::exp(logits[0] - m), e1 = std::exp(logits[1] - m);
  return e1 / (e0 + e1);
}

TEST(EncoderReranker, ScoresOfATinyFolderEqualAPlainForwardPass) {
  ScratchFolder folder;
  Checkpoint checkpoint = bertCheckpoint();
  // Weight rows are outputs, so two rows give the two logits that id2label names. Both classifier
  // tensors have to be added before write(), or the folder would lack them.
  checkpoint.add("classifier.weight", {2, bertWidth}, 1.5f);
  checkpoint.add("classifier.bias", {2}, 0.5f);
  checkpoint.write(folder.path() / "model.safetensors");
  // The sizes here must agree with the tensor shapes in the checkpoint. The 16 positions also set
  // the token limit that cuts the last document below.
  folder.write("config.json", R"({"model_type": "bert", "architectures": ["BertForSequenceClassification"],
    "hidden_size": 16, "num_attention_heads": 2, "intermediate_size": 32, "num_hidden_layers": 2, "vocab_size": 40,
    "max_position_embeddings": 16, "layer_norm_eps": 1e-12, "id2label": {"0": "LABEL_0", "1": "LABEL_1"}})");
  // Scoring encodes text, so this folder is loaded with the letter tokenizer; loadFolder's
  // NullTokenizer would turn each string into no tokens.
  auto container = run(EmbedderModelFactory::shared()->loadContainer(
      folder.path(), std::make_shared<FixedTokenizerLoader>(letterTokenizer())));
  ASSERT_EQ(run(rerankScoreKind(*container)), RerankScoreKind::normalizedRelevance);

  // Pair lengths 10, 8, 10 and 21; the last is cut to the 16 positions
  // (query 2, document 11); with 20 batch tokens the batches are [8, 10],
  // [10] and [16].
  const std::vector<std::string> documents{"hello", "cat", "world", "abcdefghijklmnop"};
  // Three special tokens and the two query letters leave 16 - 5 = 11 places, so the last document
  // keeps "abcdefghijk". The reference is given this text because it does no truncation itself.
  const std::vector<std::string> kept{"hello", "cat", "world", "abcdefghijk"};
  // Batches are formed by length, yet the scores must come back in the order of `documents`, which
  // the comparison by index below checks.
  const std::vector<double> scores = run(rerankScores(*container, "hi", documents, options(8, 20)));
  ASSERT_EQ(scores.size(), 4u);
  std::vector<double> expected;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    expected.push_back(referenceScore(checkpoint, "hi", kept[i]));
    // The model's arithmetic and the double-precision sums of the reference round differently, so
    // the match is close rather than exact.
    EXPECT_NEAR(scores[i], expected[i], 1e-4) << documents[i];
  }
  // One pair per call scores the same.
  const std::vector<double> single = run(rerankScores(*container, "hi", documents, options(1, 20)));
  // With one row per batch no pair is padded. Both runs use the same model, hence a tighter
  // tolerance than against the reference.
  for (std::size_t i = 0; i < documents.size(); ++i) EXPECT_NEAR(single[i], scores[i], 1e-5);

  // Ranked through a container: the reference order.
  LMCommon::RerankerContainer reranker("tiny", RerankScoreKind::normalizedRelevance,
                                       [container](std::string query, std::vector<std::string> texts,
                                                   std::optional<std::string>, LMCommon::RerankExecutionOptions o) {
                                         // The callback captures the container's shared pointer by
                                         // value, so the model lives as long as the reranker does.
                                         // The optional string argument is left unnamed and
                                         // unused.
                                         return rerankScores(*container, std::move(query), std::move(texts), o);
                                       });
  const auto ranked = run(reranker.rerank(LMCommon::RerankRequest{"hi", documents}, options(8, 20)));
  std::vector<std::int64_t> order(documents.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indexes by falling reference score; a stable sort leaves equal scores in document order.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return expected[a] > expected[b]; });
  // Stops the test on a size mismatch, before the loop indexes ranked.results.
  ASSERT_EQ(ranked.results.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(ranked.results[i].index, order[i]);

  // The pair encoder's own failure passes through.
  expectRerankerError(
      [&] {
        // Same documents, but with the error policy the 21-token pair is reported instead of cut.
        // The whole call fails, although the other three pairs would fit.
        run(rerankScores(*container, "hi", documents, options(8, 20, 1, LMCommon::RerankTruncationPolicy::error)));
      },
      Kind::inputTooLong, "Reranker input contains 21 tokens, exceeding the 16-token limit.");
}

// Builds a container in memory: the folder path does not have to exist, since the weights are
// random and the tokenizer is passed in. The model has to be filled first, because its pointer is
// then moved into the context.
std::shared_ptr<EmbedderModelContainer> containerOf(std::shared_ptr<EmbeddingModel> model) {
  fillRandom(*model);
  return std::make_shared<EmbedderModelContainer>(
      EmbedderModelContext(LMCommon::ModelConfiguration(std::filesystem::path("/nowhere/tiny")), std::move(model),
                           letterTokenizer(), std::make_shared<Pooling>(PoolingStrategy::none)));
}

TEST(EncoderReranker, ModelsThatCannotScoreAreRefused) {
  const std::string small = R"("hidden_size": 8, "num_attention_heads": 2, "intermediate_size": 8,
    "num_hidden_layers": 1, "vocab_size": 40)";
  // A bare encoder has no classification head. Asking for its score kind gives an empty result
  // rather than an error, while scoring a document fails with a message that names the model
  // class.
  auto plain = containerOf(std::make_shared<BertModel>(bertConfiguration(R"({"model_type": "bert", )" + small + "}")));
  EXPECT_FALSE(run(rerankScoreKind(*plain)));
  expectRerankerError([&] { run(rerankScores(*plain, "q", {"d"}, options())); }, Kind::unsupportedModel,
                      "BertModel does not expose reranker logits.");
  // An empty list never reaches the model.
  EXPECT_TRUE(run(rerankScores(*plain, "q", {}, options())).empty());

  // This model does have a classifier, but two labels without names leave its score policy empty,
  // as in the configuration cases above. It is refused for missing metadata, not for missing
  // logits, so the two messages must stay distinct.
  auto unlabelled = containerOf(std::make_shared<BertSequenceClassificationRerankerModel>(
      bertConfiguration(R"({"model_type": "bert", "num_labels": 2, )" + small + "}")));
  EXPECT_FALSE(run(rerankScoreKind(*unlabelled)));
  expectRerankerError([&] { run(rerankScores(*unlabelled, "q", {"d"}, options())); }, Kind::unsupportedModel,
                      "Unable to identify the positive class for this encoder reranker. Provide id2label or label2id "
                      "metadata in config.json.");
}

}  // namespace
