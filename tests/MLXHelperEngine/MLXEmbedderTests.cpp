// The embeddings backend: the plan's rules (pooling, pad id, token limit,
// truncation), loading a tiny BERT folder with its failures, and embedding
// texts in batches whose padding leaves every vector as it is alone.
#include <MLXHelperEngine/EmbeddingPlan.hpp>
#include <MLXHelperEngine/LoadError.hpp>
#include <MLXHelperEngine/MLXEmbedder.hpp>

#include <LMEmbedders/Pooling.hpp>

#include <arrays/Arrays.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "support/EmbeddingFolders.hpp"
#include "support/TempDirectory.hpp"

using namespace MLXHelperEngine;
using Choice = EmbeddingPlan::PoolingChoice;
using LMEmbedders::PoolingStrategy;
using TestSupport::TempDirectory;

namespace {

// Runs the task on the global executor and blocks until it ends. An exception from the task comes
// out of get(), which the failure tests rely on to catch a LoadError.
template <class T>
T runTask(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// A tokenizer that only knows a few named tokens.
class NamedTokens : public LMCommon::Tokenizer {
 public:
  // The end-of-sequence text and the id table are given separately, so that text has an id only
  // when the table lists it as well.
  NamedTokens(std::map<std::string, LMCommon::TokenID> ids, std::optional<std::string> eos)
      : ids_(std::move(ids)), eos_(std::move(eos)) {}
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;
  // Encoding and decoding give nothing, since choosing a pad id needs just the lookup by text and
  // eosToken.
  std::vector<LMCommon::TokenID> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return {}; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string& token) const override {
    // Uses find because operator[] would insert an entry, which a const method cannot do.
    auto found = ids_.find(token);
    return found == ids_.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }

 private:
  std::map<std::string, LMCommon::TokenID> ids_;
  std::optional<std::string> eos_;
};

// Sums in double, so that rounding in float does not eat into the 1e-5 tolerance of the unit
// length check.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// The size assertion leaves only this helper, not the calling test, but it stops the loop from
// reading past the shorter vector. The tolerance allows for float rounding between a padded and an
// unpadded run.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 2e-5f) << what << " [" << i << "]";
}

}  // namespace

TEST(EmbeddingPlan, PoolingFollowsTheModelAndOtherwiseTheNames) {
  struct Case {
    PoolingStrategy strategy;
    std::string hint;
    Choice expected;
  };
  // A strategy set by the model wins over the name: "bge-small-en" with mean stays mean. Only with
  // none does the hint decide, where "bge" in either case and the snowflake-arctic name give first
  // and the rest give mean. "arctic embed" without the full name does not match.
  const Case cases[] = {
      {PoolingStrategy::mean, "bge-small-en ", Choice::mean},
      {PoolingStrategy::cls, "model ", Choice::first},
      {PoolingStrategy::first, "model ", Choice::first},
      {PoolingStrategy::last, "bge ", Choice::last},
      {PoolingStrategy::max, "model ", Choice::max},
      {PoolingStrategy::none, "bge-small-en ", Choice::first},
      {PoolingStrategy::none, "BGE-Large-EN ", Choice::first},
      {PoolingStrategy::none, "model Snowflake/snowflake-arctic-embed-s", Choice::first},
      {PoolingStrategy::none, "model ", Choice::mean},
      {PoolingStrategy::none, "arctic embed ", Choice::mean},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choosePooling(c.strategy, c.hint), c.expected) << c.hint << " " << static_cast<int>(c.strategy);
}

TEST(EmbeddingPlan, PadIdComesFromTheConfigurationThenTheTokenizer) {
  // Each tokenizer lacks one more candidate than the one before, which shows the order of the
  // search: "[PAD]", "<pad>", the end-of-sequence token, and finally 0.
  const NamedTokens full({{"[PAD]", 1}, {"<pad>", 2}, {"</s>", 3}}, "</s>");
  const NamedTokens angled({{"<pad>", 2}, {"</s>", 3}}, "</s>");
  const NamedTokens eosOnly({{"</s>", 3}}, "</s>");
  const NamedTokens bare({}, std::nullopt);
  struct Case {
    const char* config;
    const NamedTokens* tokenizer;
    std::int64_t expected;
  };
  // A configured id counts when it is a whole number that fits in 32 signed bits, so 9.0 is taken
  // as 9 and 2147483647 is still accepted. Null, a string and values out of range fall through to
  // the tokenizer; 4294967296 would become 0 if it were simply narrowed. A config that is an array
  // has no keys and falls through as well.
  const Case cases[] = {
      {R"({"pad_token_id": 7})", &full, 7},
      {R"({"pad_token_id": 0})", &bare, 0},
      {R"({"pad_token_id": 9.0})", &full, 9},
      {R"({"pad_token_id": null})", &full, 1},
      {R"({"pad_token_id": "5"})", &full, 1},
      {R"({"pad_token_id": 4294967296})", &full, 1},
      {R"({"pad_token_id": -2147483649})", &full, 1},
      {R"({"pad_token_id": 2147483647})", &full, 2147483647},
      {R"({})", &angled, 2},
      {R"({})", &eosOnly, 3},
      {R"({})", &bare, 0},
      {R"([1, 2])", &eosOnly, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choosePadTokenID(nlohmann::json::parse(c.config), *c.tokenizer), c.expected) << c.config;
}

TEST(EmbeddingPlan, TokenLimitAndTruncation) {
  // The smaller of the requested context and the model's positions wins, and an unknown position
  // count leaves the request as it is.
  EXPECT_EQ(embeddingTokenLimit(4096, 512), 512);
  EXPECT_EQ(embeddingTokenLimit(100, 512), 100);
  EXPECT_EQ(embeddingTokenLimit(300, std::nullopt), 300);
  // The limit never falls below 2, which leaves room for the first and the last token that
  // truncation keeps.
  EXPECT_EQ(embeddingTokenLimit(1, std::nullopt), 2);
  EXPECT_EQ(embeddingTokenLimit(0, 512), 2);
  // A position count of 0 is treated as unknown and not as a limit.
  EXPECT_EQ(embeddingTokenLimit(4096, 0), 4096);

  std::vector<std::int64_t> long_(600);
  // Each token equals its own index, so the values left after the cut show where they came from.
  for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<std::int64_t>(i);
  auto cut = truncatedTokens(long_, 512);
  ASSERT_EQ(cut.size(), 512u);
  // A limit of 512 keeps tokens 0 to 510 and then the very last one, 599, so a closing special
  // token survives the cut.
  EXPECT_EQ(cut[510], 510);
  EXPECT_EQ(cut[511], 599);
  EXPECT_EQ(truncatedTokens({1, 2, 3}, 3), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(truncatedTokens({1, 2, 3}, 2), (std::vector<std::int64_t>{1, 3}));
}

TEST(MLXEmbedderLoad, SettlesThePlanFromTheFolder) {
  TempDirectory root;
  // The folder's name matters here: it contains "bge", and that is what gives first pooling below.
  const auto bge = root.path() / "bge-small-en";
  TestSupport::writeTinyEmbeddingFolder(bge);
  auto embedder = runTask(MLXEmbedder::load(bge, 4096));
  EXPECT_EQ(embedder->plan().pooling, Choice::first);
  // The tiny model's own limit is smaller than the requested 4096.
  EXPECT_EQ(embedder->plan().tokenLimit, 64);
  // No pad token in the tokenizer: its end-of-sequence token pads.
  EXPECT_EQ(embedder->plan().padTokenID, tinymodel::TinyTokenizer::idOf(tinymodel::TinyTokenizer::endOfTurnToken));

  const auto plain = root.path() / "model";
  TestSupport::writeTinyEmbeddingFolder(plain, {.extraConfig = {{"pad_token_id", 3}}});
  embedder = runTask(MLXEmbedder::load(plain / "", 1));
  // The name "model" gives no hint, so pooling is mean; the pad id 3 comes from the config, and
  // the requested length of 1 is raised to 2.
  EXPECT_EQ(embedder->plan(), (EmbeddingPlan{Choice::mean, 3, 2}));

  // Rewrites the same folder. The name in the config now gives first pooling although the folder
  // is still called "model", and without the configured pad id the end token pads again.
  TestSupport::writeTinyEmbeddingFolder(plain, {.extraConfig = {{"_name_or_path", "BAAI/BGE-base"}}});
  const std::int64_t eos = tinymodel::TinyTokenizer::idOf(tinymodel::TinyTokenizer::endOfTurnToken);
  EXPECT_EQ(runTask(MLXEmbedder::load(plain, 16))->plan(), (EmbeddingPlan{Choice::first, eos, 16}));

  // A config.json that the model loader reads (JSON5) but that is not plain
  // JSON gives no name and no pad id: the tokenizer's end token pads.
  auto config = nlohmann::json::parse(std::ifstream(plain / "config.json"));
  config["pad_token_id"] = 3;
  auto text = config.dump();
  // Puts a comment line right after the opening brace. It mentions bge on purpose: the plan must
  // stay at mean pooling, so the raw text may not be searched for the name.
  text.insert(1, "// BAAI/bge-base\n");
  TestSupport::writeTextFile(plain / "config.json", text);
  EXPECT_EQ(runTask(MLXEmbedder::load(plain, 16))->plan(), (EmbeddingPlan{Choice::mean, eos, 16}));
}

TEST(MLXEmbedderLoad, FailuresAreLoadErrorsWithTheirText) {
  TempDirectory root;
  // Catches LoadError alone; another exception type escapes and fails the test.
  auto loadError = [](const std::filesystem::path& folder) -> std::string {
    try {
      runTask(MLXEmbedder::load(folder, 512));
    } catch (const LoadError& error) {
      return error.message();
    }
    return "no LoadError";
  };
  const auto folder = root.path() / "m";
  // Each step below repairs what the one before complained about, so the sequence also fixes the
  // order of the checks: folder, config.json, weights, model type. That is why the unsupported
  // "llama" is not reported while the weights are missing.
  EXPECT_EQ(loadError(folder), "Model directory not found: " + folder.string());
  std::filesystem::create_directories(folder);
  EXPECT_EQ(loadError(folder), "Missing config.json in " + folder.string());
  TestSupport::writeTextFile(folder / "config.json", R"({"model_type": "llama"})");
  EXPECT_EQ(loadError(folder), "Missing weights: no .safetensors files in " + folder.string());
  TestSupport::writeTinyEmbeddingFolder(folder, {.extraConfig = {{"model_type", "llama"}}});
  EXPECT_EQ(loadError(folder), "Unsupported model type: llama");
}

TEST(MLXEmbedderEmbed, BatchesGiveEachTextItsOwnUnitVectorInOrder) {
  TempDirectory root;
  TestSupport::writeTinyEmbeddingFolder(root.path() / "model");
  auto embedder = runTask(MLXEmbedder::load(root.path() / "model", 512));

  // 17 texts of different lengths: a batch of 16, padded to its longest,
  // and a batch of 1.
  std::vector<std::string> texts;
  // The first word has 1, 8, 15, 22, 6 and so on letters, so short and long texts sit side by side
  // and most rows of the batch need padding. Each text also starts with its own letter.
  for (int i = 0; i < 17; ++i)
    texts.push_back(std::string(static_cast<std::size_t>(1 + (i * 7) % 23), 'a' + i % 26) + " x");
  auto together = embedder->embed(texts);
  ASSERT_EQ(together.vectors.size(), texts.size());

  std::int64_t tokens = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto alone = embedder->embed({texts[i]});
    // Summing the counts of the single runs checks that padding in the batch is not counted as
    // prompt tokens.
    tokens += alone.promptTokens;
    EXPECT_NEAR(norm(together.vectors[i]), 1.0, 1e-5) << i;
    expectNear(together.vectors[i], alone.vectors[0], "text " + std::to_string(i));
  }
  EXPECT_EQ(together.promptTokens, tokens);
  // If all vectors were equal, the comparisons above would pass even with the order lost.
  EXPECT_NE(together.vectors[0], together.vectors[1]);
}

TEST(MLXEmbedderEmbed, ALongTextKeepsItsFirstTokensAndItsLast) {
  TempDirectory root;
  // Eight positions force the cut, and the folder name gives first pooling, which the run by hand
  // below has to use as well.
  TestSupport::writeTinyEmbeddingFolder(root.path() / "bge", {.maxPositions = 8});
  auto embedder = runTask(MLXEmbedder::load(root.path() / "bge", 512));
  ASSERT_EQ(embedder->plan().tokenLimit, 8);

  const std::string text = "one two three four five six seven eight nine ten eleven";
  auto result = embedder->embed({text});
  EXPECT_EQ(result.promptTokens, 8);

  // The model run by hand over the cut token list gives the same vector.
  auto expected = runTask(embedder->container()->perform(
      [text](LMEmbedders::EmbeddingModel& model, const LMCommon::Tokenizer& tokenizer, const LMEmbedders::Pooling&) {
        auto all = tokenizer.encode(text, true);
        // Without more than eight tokens nothing would be cut and the comparison would prove
        // nothing.
        EXPECT_GT(all.size(), 8u);
        // Seven tokens from the front and the last of the full list make up the limit of 8.
        std::vector<std::int32_t> ids(all.begin(), all.begin() + 7);
        ids.push_back(static_cast<std::int32_t>(all.back()));
        const arrays::Array input(ids, {1, 8});
        const arrays::Array mask(std::vector<std::int32_t>(8, 1), {1, 8});
        auto output = model.callAsFunction(input, std::nullopt, arrays::zeros({1, 8}, arrays::Dtype::Int32), mask);
        auto first = LMEmbedders::Pooling(PoolingStrategy::first)(output, mask).astype(arrays::Dtype::Float32);
        auto v = first.toVector<float>();
        // The embedder returns unit vectors, so the result by hand is scaled to length 1 before
        // the two are compared.
        const double n = norm(v);
        for (auto& x : v) x = static_cast<float>(x / n);
        return v;
      }));
  expectNear(result.vectors[0], expected, "truncated text");
}
