// Yes/no scores of a tiny Qwen3 text folder against a plain-loop forward pass
// (batched and one prompt at a time through windowed prefill), the scorers'
// refusals, and listwise scoring through a model that records its input.
#include "Qwen3Reference.hpp"
#include "RerankTestSupport.hpp"

#include <LMText/registry/LLMModelFactory.hpp>

#include <LMCommon/rerank/CausalLMReranker.hpp>
#include <LMCommon/rerank/ListwiseRerankerModel.hpp>
#include <LMCommon/rerank/Reranker.hpp>

#include <arrays/Safetensors.hpp>
#include <conc/CancellationToken.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numeric>

using namespace EmbedderTesting;
using namespace RerankTesting;
using namespace LMCommon;
using Kind = RerankerError::Kind;

namespace {

// Both lie above 37, the highest id a byte can fold onto, and still fit the vocabulary of 40.
constexpr TokenID yesId = 38, noId = 39;

// Bytes fold onto ids 3-37; the chat markers are 1 and 2; "yes" and "no" are
// vocabulary words.
std::shared_ptr<CharTokenizer> foldingTokenizer() {
  auto t = std::make_shared<CharTokenizer>();
  t->specials = {{"<|im_start|>", 1}, {"<|im_end|>", 2}};
  t->words = {{"yes", yesId}, {"no", noId}};
  // For example 'y' is 121, and 121 % 35 = 16 gives id 19. Several bytes share an id, which does
  // no harm because the reference reads the same ids.
  t->byteId = [](unsigned char b) { return static_cast<TokenID>(3 + b % 35); };
  return t;
}

// One set of weights serves both sides of the comparison: it is saved to disk for the real loader
// and kept in memory for score(), so a difference in scores comes from the computation and not
// from the data.
struct Qwen3Folder {
  ScratchFolder folder;
  Checkpoint checkpoint = qwen3Checkpoint();

  // The inner model's weights under "model.", tied output, no rotary tables.
  Qwen3Folder() {
    std::map<std::string, arrays::Array> weights;
    for (const auto& name : checkpoint.names()) {
      // Leaving out lm_head.weight goes with tie_word_embeddings in the config; score() uses the
      // embedding table as output layer in the same way.
      if (name == "lm_head.weight" || name.find("rotary_emb") != std::string::npos) continue;
      const Tensor& t = checkpoint[name];
      weights.emplace("model." + name, arrays::Array(t.values, t.shape));
    }
    arrays::saveSafetensors(folder.path() / "model.safetensors", weights, {{"format", "mlx"}});
    // The sizes must agree with the checkpoint's shapes. head_dim has to be spelled out, because
    // 16 / 4 would give 4 instead of 8.
    folder.write("config.json", R"({"model_type": "qwen3", "hidden_size": 16, "num_hidden_layers": 2,
      "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
      "rms_norm_eps": 1e-6, "vocab_size": 40, "rope_theta": 10000, "tie_word_embeddings": true})");
  }

  // The tokenizer comes from the caller and not from the folder, so tests can change the
  // vocabulary while the weights stay the same.
  std::shared_ptr<ModelContainer> load(std::shared_ptr<Tokenizer> tokenizer) const {
    return run(LMText::LLMModelFactory::shared()->loadContainer(
        folder.path(), std::make_shared<FixedTokenizerLoader>(std::move(tokenizer))));
  }

  // logistic(yes - no) at the last position, the output layer being the
  // embedding table.
  double score(const std::vector<std::int64_t>& ids) const {
    const std::vector<int> row(ids.begin(), ids.end());
    const Rows h = qwen3Reference(checkpoint, row, row.size());
    const Tensor& table = checkpoint["embed_tokens.weight"];
    // A tied output layer makes a logit the dot product of the last state with the token's
    // embedding row; it is summed in double to keep rounding small.
    auto logit = [&](TokenID id) {
      double s = 0;
      for (std::int64_t d = 0; d < qWidth; ++d) s += static_cast<double>(h.back()[d]) * table.at(id, d);
      return s;
    };
    // Equal to the share of "yes" in a softmax over just these two logits: equal logits give 0.5,
    // and a lead of 1 for "yes" gives about 0.73.
    return 1.0 / (1.0 + std::exp(-(logit(yesId) - logit(noId))));
  }
};

TEST(CausalLMReranker, YesNoScoresOfATinyFolderEqualAPlainForwardPass) {
  const Qwen3Folder qwen;
  const auto tokenizer = foldingTokenizer();
  auto container = qwen.load(tokenizer);
  const std::vector<std::string> documents{"a cat", "the dog sat down", "ok"};
  const Qwen3RerankerInputProcessor processor("Rank");
  std::vector<double> expected;
  // The reference scores the token ids of the real prompt builder, so this test checks the model
  // run and not the prompt's wording. The error policy without a limit leaves the prompts uncut.
  for (const auto& d : documents)
    expected.push_back(
        qwen.score(processor.makeInput("pets", d, *tokenizer, std::nullopt, RerankTruncationPolicy::error).tokenIds));

  // One padded batch of three, then one prompt at a time in 16-token windows.
  const auto batched = run(rerankScores(*container, "pets", documents, "Rank", 4096, options(8, 4096)));
  const auto windowed = run(rerankScores(*container, "pets", documents, "Rank", 4096, options(1, 4096, 16)));
  ASSERT_EQ(batched.size(), 3u);
  ASSERT_EQ(windowed.size(), 3u);
  // Both runs are held to the same reference, so neither the padding of a batch nor the borders of
  // the windows may shift a score beyond rounding.
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_NEAR(batched[i], expected[i], 2e-4) << documents[i];
    EXPECT_NEAR(windowed[i], expected[i], 2e-4) << documents[i];
    EXPECT_GT(batched[i], 0.0);
    EXPECT_LT(batched[i], 1.0);
  }

  // The default instruction, and a limit that cuts the document's end.
  const Qwen3RerankerInputProcessor standard;
  const auto cut = standard.makeInput("pets", documents[1], *tokenizer, 200, RerankTruncationPolicy::truncate).tokenIds;
  // A length of exactly 200 shows that the limit took effect, so the comparison below really
  // covers a cut prompt.
  ASSERT_EQ(cut.size(), 200u);
  const auto limited = run(rerankScores(*container, "pets", {documents[1]}, std::nullopt, 200, options()));
  EXPECT_NEAR(limited.at(0), qwen.score(cut), 2e-4);

  // Ranked through a container: the reference order.
  RerankerContainer reranker("qwen", RerankScoreKind::normalizedRelevance,
                             [container](std::string q, std::vector<std::string> texts,
                                         std::optional<std::string> instruction, RerankExecutionOptions o) {
                               // The closure holds its own shared pointer to the container, which
                               // keeps the model alive as long as the reranker can call it.
                               return rerankScores(*container, std::move(q), std::move(texts), std::move(instruction),
                                                   4096, o);
                             });
  const auto ranked =
      run(reranker.rerank("pets", documents, std::string("Rank"), std::nullopt, std::nullopt, options()));
  // Sorts document indices by falling reference score; the stable sort leaves equal scores in
  // their original order.
  std::vector<std::int64_t> order(documents.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return expected[a] > expected[b]; });
  // Only the order is compared here, as the scores themselves were checked above.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(ranked.results.at(i).index, order[i]);
}

// "no" encodes to nothing.
class MuteNoTokenizer : public CharTokenizer {
 public:
  // Matches the whole text only, so a prompt that merely contains "no" is encoded as usual and
  // just the lookup of the classifier word comes back empty.
  std::vector<TokenID> encode(const std::string& text, bool special) const override {
    return text == "no" ? std::vector<TokenID>{} : CharTokenizer::encode(text, special);
  }
};

TEST(CausalLMReranker, ClassifierWordsMustBeSingleTokensAndNothingRunsForNoDocuments) {
  const Qwen3Folder qwen;
  auto split = foldingTokenizer();
  // Without the vocabulary entry the word falls back to its bytes.
  split->words.erase("yes");
  auto container = qwen.load(split);
  // Works out to 19, 34 and 13, since 'y', 'e' and 's' are 121, 101 and 115; the error message
  // must list them in this order.
  const std::vector<std::int64_t> yesIds{3 + 'y' % 35, 3 + 'e' % 35, 3 + 's' % 35};
  expectRerankerError([&] { run(rerankScores(*container, "q", {"d"}, std::nullopt, 4096, options())); },
                      Kind::classifierTokenIsNotSingleToken,
                      "Classifier token 'yes' must encode to exactly one token, but encoded to [" +
                          std::to_string(yesIds[0]) + ", " + std::to_string(yesIds[1]) + ", " +
                          std::to_string(yesIds[2]) + "].");

  auto mute = std::make_shared<MuteNoTokenizer>();
  // "yes" resolves here, so the error can only concern "no".
  mute->words = {{"yes", yesId}};
  auto muted = qwen.load(mute);
  expectRerankerError([&] { run(rerankScores(*muted, "q", {"d"}, std::nullopt, 4096, options())); },
                      Kind::missingClassifierToken, "Unable to resolve classifier token 'no'.");

  // While another action holds the model, empty lists still come back at once.
  std::promise<void> release;
  // A shared future can be copied, which lets the action capture it by value.
  std::shared_future<void> gate = release.get_future().share();
  // Keeps the model occupied: the action waits on the gate, which opens only at set_value below.
  auto busy = conc::spawn(conc::globalExecutor(), container->perform([gate](ModelContext&) { gate.wait(); }));
  // A call that queued for the model here would wait for a gate opened only after it returns, so a
  // regression shows up as a hang rather than a failed check.
  EXPECT_TRUE(run(rerankScores(*container, "q", {}, std::nullopt, 4096, options())).empty());
  // This model offers no listwise scores, yet an empty list gives an empty result and not the
  // unsupportedModel error.
  EXPECT_TRUE(run(listwiseRerankScores(*container, "q", {}, std::nullopt, 4096, 0, options())).empty());
  // Must come before busy.get(), which would otherwise wait forever for an action still standing
  // at the gate.
  release.set_value();
  busy.get();

  conc::CancellationToken cancelled;
  // Cancelled before the work is spawned, so the handle must deliver the cancellation error
  // instead of scores.
  cancelled.cancel();
  auto handle = conc::spawn(conc::globalExecutor(), rerankScores(*container, "q", {"d"}, std::nullopt, 4096, options()),
                            cancelled);
  EXPECT_THROW(handle.get(), conc::CancellationError);
}

// A listwise model that records what it was given and scores documents by
// their position.
class RecordingListwiseModel : public LanguageModel, public ListwiseRerankerModel {
 public:
  // Empty until the scorer is called, which lets a test reset it and prove that a refused request
  // never reached the model.
  std::optional<RerankerInput> received;
  // Starts at -1 because 0 could be mistaken for a real count.
  std::int64_t receivedCount = -1;

  std::vector<double> listwiseScores(const RerankerInput& input, std::int64_t documentCount) override {
    received = input;
    receivedCount = documentCount;
    std::vector<double> scores;
    // Three documents get 0.5, 0.25 and 0.0. These values are exact in binary, so the test can
    // compare them with ==.
    for (std::int64_t i = 0; i < documentCount; ++i) scores.push_back(0.5 - 0.25 * static_cast<double>(i));
    return scores;
  }
  // The generation methods merely fill in the interface by handing their input back; the listwise
  // path is what this class is for.
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  // Declaring this overload hides the base class's others of the same name, which the
  // using-declaration below brings back.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override { return inputs; }
  using LanguageModel::callAsFunction;
};

TEST(ListwiseRerankScores, TheModelScoresTheJinaPromptWithinTheLimit) {
  auto tokenizer = std::make_shared<CharTokenizer>();
  // The recording model never looks an id up in a table, so 300 and 301 need not fit a small
  // vocabulary.
  tokenizer->specials = {{"<|rerank_token|>", 300}, {"<|embed_token|>", 301}};
  auto model = std::make_shared<RecordingListwiseModel>();
  // The container receives a ready model, and the test keeps its own shared pointer to read what
  // was recorded.
  ModelContainer container(
      ModelContext(ModelConfiguration(std::filesystem::path("/nowhere/jina")), model, nullptr, tokenizer));
  const std::vector<std::string> documents{"first passage", "second passage", "third"};

  const auto scores =
      run(listwiseRerankScores(container, "query", documents, std::string("Be brief"), 4096, 5, options()));
  EXPECT_EQ(scores, (std::vector<double>{0.5, 0.25, 0.0}));
  EXPECT_EQ(model->receivedCount, 3);
  // Builds the prompt separately with the same instruction and no limit; equality then shows that
  // the scorer passed on the whole input.
  const RerankerInput whole =
      JinaRerankerInputProcessor(std::string("Be brief"))
          .makeInput("query", documents, *tokenizer, std::nullopt, RerankTruncationPolicy::error);
  EXPECT_EQ(model->received, whole);

  // The smaller of maxBatchTokens and maxInputTokens limits the prompt.
  const auto limit = static_cast<std::int64_t>(whole.tokenIds.size()) - 6;
  // Here the input limit is the smaller one, with 100 tokens more allowed for the batch; the call
  // further down reverses the roles, with 4096 for the input and the batch limit deciding.
  run(listwiseRerankScores(container, "query", documents, std::string("Be brief"), limit, 5, options(1, limit + 100)));
  EXPECT_EQ(model->received, JinaRerankerInputProcessor(std::string("Be brief"))
                                 .makeInput("query", documents, *tokenizer, limit, RerankTruncationPolicy::truncate));
  run(listwiseRerankScores(container, "query", documents, std::nullopt, 4096, 5, options(1, limit)));
  EXPECT_EQ(model->received, JinaRerankerInputProcessor().makeInput("query", documents, *tokenizer, limit,
                                                                    RerankTruncationPolicy::truncate));

  // Clears the earlier recording, so that finding it empty afterwards proves the six documents
  // were refused before scoring.
  model->received.reset();
  expectRerankerError(
      [&] {
        run(listwiseRerankScores(container, "q", {"a", "b", "c", "d", "e", "f"}, std::nullopt, 4096, 5, options()));
      },
      Kind::tooManyDocuments, "Reranker received 6 documents, exceeding the limit of 5.");
  EXPECT_FALSE(model->received);

  // The same weights under a plain Qwen3 config load as a model without listwise scores, and the
  // error names that model.
  const Qwen3Folder qwen;
  auto plain = qwen.load(tokenizer);
  expectRerankerError([&] { run(listwiseRerankScores(*plain, "q", {"a"}, std::nullopt, 4096, 5, options())); },
                      Kind::unsupportedModel, "Qwen3Model does not expose listwise reranker scores.");
}

// A tiny listwise folder: the Qwen3 checkpoint above with "JinaForRanking"
// and a projector file; bytes fold onto ids 3-35, the markers are 36 and 37.
struct JinaFolder {
  // Built first, so its constructor has already written the weights and a plain config.json by the
  // time the body below runs.
  Qwen3Folder backbone;
  Checkpoint projector{31};

  JinaFolder() {
    // Stored as output by input: the first layer takes a state of width 16 to 512 values, and the
    // second keeps 512.
    projector.add("linear1.weight", {512, qWidth});
    projector.add("linear2.weight", {512, 512}, 0.1f);
    projector.write(backbone.folder.path() / "projector.safetensors");
    // Replaces the backbone's config.json, adding only the architectures entry. This must happen
    // before load(), which reads the folder.
    backbone.folder.write("config.json", R"({"model_type": "qwen3", "architectures": ["JinaForRanking"],
      "hidden_size": 16, "num_hidden_layers": 2, "intermediate_size": 24, "num_attention_heads": 4,
      "num_key_value_heads": 2, "head_dim": 8, "rms_norm_eps": 1e-6, "vocab_size": 40, "rope_theta": 10000,
      "tie_word_embeddings": true})");
  }

  static std::shared_ptr<CharTokenizer> tokenizer() {
    auto t = std::make_shared<CharTokenizer>();
    t->specials = {{"<|im_start|>", 1}, {"<|im_end|>", 2}, {"<|rerank_token|>", 36}, {"<|embed_token|>", 37}};
    // The modulus is 33, not 35 as above, to keep bytes off the markers: 'D' is 68, and 68 % 35 =
    // 33 would give 36, the rerank marker, while 68 % 33 = 2 gives 5.
    t->byteId = [](unsigned char b) { return static_cast<TokenID>(3 + b % 33); };
    return t;
  }

  // Two linear layers without bias and a ReLU between them, applied to the state of one marker at
  // a time.
  std::vector<double> project(const std::vector<float>& v) const {
    auto hidden = linear(v, projector["linear1.weight"]);
    for (auto& x : hidden) x = std::max(x, 0.0f);
    const auto out = linear(hidden, projector["linear2.weight"]);
    return std::vector<double>(out.begin(), out.end());
  }

  // The cosine of each document marker's projected state with the query
  // marker's, in marker order.
  std::vector<double> scores(const std::vector<std::int64_t>& ids) const {
    const Rows h = qwen3Reference(backbone.checkpoint, std::vector<int>(ids.begin(), ids.end()), ids.size());
    std::vector<double> query;
    std::vector<std::vector<double>> documents;
    // Markers are found by id and documents are only collected here, because the query marker may
    // come after them. The ids must contain a 36, since the loop below reads the query's
    // projection; if there are several, the last one counts.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == 36) query = project(h[i]);
      if (ids[i] == 37) documents.push_back(project(h[i]));
    }
    std::vector<double> out;
    for (const auto& d : documents) {
      double dot = 0, nq = 0, nd = 0;
      for (std::size_t k = 0; k < d.size(); ++k) dot += d[k] * query[k], nq += query[k] * query[k], nd += d[k] * d[k];
      // The floor of 1e-12 avoids dividing by zero for an all-zero projection, and the clamp
      // removes rounding just outside -1 to 1.
      out.push_back(std::clamp(dot / std::max(std::sqrt(nq) * std::sqrt(nd), 1e-12), -1.0, 1.0));
    }
    return out;
  }
};

TEST(ListwiseRerankScores, CosineScoresOfATinyListwiseFolderEqualAPlainForwardPass) {
  const JinaFolder jina;
  const auto tokenizer = JinaFolder::tokenizer();
  auto container = jina.backbone.load(tokenizer);
  const std::vector<std::string> documents{"cats purr", "dogs bark loudly", "fish", "birds sing at dawn"};
  const JinaRerankerInputProcessor processor(std::string("Animals"));

  const auto whole = processor.makeInput("pets", documents, *tokenizer, std::nullopt, RerankTruncationPolicy::error);
  // Scored from the ids of the uncut prompt, which matches the call below because 4096 tokens
  // leave it whole and 4 documents stay under the limit of 8.
  const std::vector<double> expected = jina.scores(whole.tokenIds);
  const auto scores =
      run(listwiseRerankScores(*container, "pets", documents, std::string("Animals"), 4096, 8, options()));
  ASSERT_EQ(scores.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The tolerance is wider than for the yes/no scores, as these values pass through two more
    // layers and a normalisation.
    EXPECT_NEAR(scores[i], expected[i], 1e-3) << documents[i];
    EXPECT_GE(scores[i], -1.0);
    EXPECT_LE(scores[i], 1.0);
  }

  // Cut to a limit, the documents shorten together and the scores follow.
  const auto limit = static_cast<std::int64_t>(whole.tokenIds.size()) - 9;
  const auto cut = processor.makeInput("pets", documents, *tokenizer, limit, RerankTruncationPolicy::truncate);
  const auto limited =
      run(listwiseRerankScores(*container, "pets", documents, std::string("Animals"), limit, 8, options()));
  const std::vector<double> expectedCut = jina.scores(cut.tokenIds);
  for (std::size_t i = 0; i < documents.size(); ++i) EXPECT_NEAR(limited.at(i), expectedCut[i], 1e-3);

  // Ranked through a container of cosine scores: the reference order.
  RerankerContainer reranker("jina", RerankScoreKind::cosineSimilarity,
                             [container](std::string q, std::vector<std::string> texts,
                                         std::optional<std::string> instruction, RerankExecutionOptions o) {
                               return listwiseRerankScores(*container, std::move(q), std::move(texts),
                                                           std::move(instruction), 4096, 8, o);
                             });
  // Asks for the best 3 of 4 documents, so the lowest-scoring one must be missing from the
  // results.
  const auto ranked = run(reranker.rerank("pets", documents, std::string("Animals"), 3, std::nullopt, options()));
  std::vector<std::int64_t> order(documents.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return expected[a] > expected[b]; });
  ASSERT_EQ(ranked.results.size(), 3u);
  // The reference order ranks all four documents, and its first three entries must match the
  // returned indices.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ranked.results[i].index, order[i]);
}

}  // namespace
