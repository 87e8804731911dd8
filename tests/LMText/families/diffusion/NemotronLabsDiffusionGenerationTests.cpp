// The diffusion model's generation procedures on tiny diffusion folders: the
// real model where its own choices are checked (the self-speculative output
// equals autoregressive decoding with the adapters off, whatever a random
// adapter drafts), and a scripted model, whose logits a test dictates,
// where a case needs chosen predictions (acceptance, ties, end tokens). A
// pass counter shows that refused arguments start no pass.
#include "DenseModelTestSupport.hpp"

#include <LMText/families/diffusion/NemotronLabsDiffusion.hpp>

#include <LMCommon/adapters/LoRAConfiguration.hpp>
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/adapters/LoRALinear.hpp>

#include <arrays/Random.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

using namespace LMText;
using namespace LMTextTesting;

namespace {

// One model pass as the scripted model saw it.
struct DiffusionPass {
  std::vector<std::int32_t> tokens;
  bool bidirectional = false;
  std::int64_t offset = 0;
  bool adaptersOn = false;
};

// Per position the token to make the argmax and its logit (all others 0);
// an empty list keeps the model's own logits.
using DiffusionScript = std::function<std::vector<std::pair<std::int64_t, float>>(const DiffusionPass&)>;

class ScriptedDiffusionModel : public NemotronLabsDiffusionModel {
 public:
  using NemotronLabsDiffusionModel::callAsFunction;
  using NemotronLabsDiffusionModel::NemotronLabsDiffusionModel;

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override {
    return pass(inputs, cache, false, NemotronLabsDiffusionModel::callAsFunction(inputs, cache));
  }
  arrays::Array bidirectionalLogits(const arrays::Array& inputs, Caches* cache = nullptr) override {
    return pass(inputs, cache, true, NemotronLabsDiffusionModel::bidirectionalLogits(inputs, cache));
  }

  std::vector<DiffusionPass> passes;
  DiffusionScript script;

 private:
  arrays::Array pass(const arrays::Array& inputs, Caches* cache, bool bidirectional, const arrays::Array& real) {
    DiffusionPass p;
    p.tokens = arrays::astype(inputs, arrays::Dtype::Int32).toVector<std::int32_t>();
    p.bidirectional = bidirectional;
    // The offset before this pass appended its positions.
    p.offset = cache && !cache->empty() ? (*cache)[0]->offset() - static_cast<std::int64_t>(p.tokens.size()) : 0;
    for (auto& [path, m] : namedModules())
      if (auto* layer = dynamic_cast<LMCommon::LoRALayer*>(m)) {
        p.adaptersOn = layer->loraEnabled();
        break;
      }
    passes.push_back(p);
    if (!script) return real;
    const auto chosen = script(p);
    if (chosen.empty()) return real;
    const std::size_t V = static_cast<std::size_t>(vocabularySize());
    std::vector<float> values(chosen.size() * V, 0.0f);
    for (std::size_t i = 0; i < chosen.size(); ++i)
      values[i * V + static_cast<std::size_t>(chosen[i].first)] = chosen[i].second;
    return arrays::Array(values, {1, static_cast<std::int64_t>(chosen.size()), static_cast<std::int64_t>(V)});
  }
};

struct DiffusionFactory {
  TextModelTypeRegistry types{
      {{"nemotron_labs_diffusion", makeModelCreator<NemotronLabsDiffusionConfiguration, ScriptedDiffusionModel>()}}};
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions;
  LLMModelFactory factory{types, known, conventions};
  std::shared_ptr<FolderTokenizerLoader> loader = std::make_shared<FolderTokenizerLoader>();
};

tinymodel::TinyModelOptions diffusionFolderOptions(std::uint64_t seed) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::nemotronDiffusion;
  options.seed = seed;
  options.successorHead = 64;
  return options;
}

LMCommon::ModelContext loadScriptedDiffusion(const std::filesystem::path& folder) {
  DiffusionFactory f;
  return run(f.factory.load(folder, f.loader));
}

struct TinyDiffusionModel {
  explicit TinyDiffusionModel(std::uint64_t seed = 7)
      : folder(diffusionFolderOptions(seed)),
        context(loadScriptedDiffusion(folder.path())),
        model(std::dynamic_pointer_cast<ScriptedDiffusionModel>(context.model)) {}
  TinyModelFolder folder;
  LMCommon::ModelContext context;
  std::shared_ptr<ScriptedDiffusionModel> model;
};

// A rank-4 adapter on every projection whose update is large enough to
// change the model's predictions.
void attachRandomAdapter(ScriptedDiffusionModel& model, std::uint64_t seed) {
  const LMCommon::LoRAConfiguration configuration(2, LMCommon::LoRAConfiguration::FineTuneType::lora,
                                                  LMCommon::LoRAConfiguration::LoRAParameters(4, 2.0f));
  LMCommon::LoRAContainer::from(model, configuration);
  auto key = arrays::random::key(seed);
  for (auto& [path, m] : model.namedModules())
    if (auto* layer = dynamic_cast<LMCommon::LoRALinear*>(m)) {
      auto [now, next] = arrays::random::split2(key);
      key = next;
      const arrays::Shape shape = layer->loraB().shape();
      layer->setParameter("lora_b", arrays::random::uniform(-0.5f, 0.5f, shape, arrays::Dtype::Float32, now));
    }
  model.setTraining(false);
}

std::size_t bidirectionalPasses(const ScriptedDiffusionModel& model) {
  return static_cast<std::size_t>(
      std::count_if(model.passes.begin(), model.passes.end(), [](const DiffusionPass& p) { return p.bidirectional; }));
}

const std::vector<std::int64_t> diffusionPrompt = {1, 17, 42, 100, 150, 200};

std::vector<std::int64_t> joinedTokens(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(DiffusionTransferCounts, EvenStepsWithTheRemainderFirst) {
  EXPECT_EQ(transferTokenCounts(7, 3), (std::vector<std::int64_t>{3, 2, 2}));
  EXPECT_EQ(transferTokenCounts(4, 4), (std::vector<std::int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(transferTokenCounts(2, 4), (std::vector<std::int64_t>{1, 1, 0, 0}));
  EXPECT_EQ(transferTokenCounts(0, 2), (std::vector<std::int64_t>{0, 0}));
  EXPECT_THROW(transferTokenCounts(3, 0), std::invalid_argument);
}

TEST(DiffusionAutoregressive, GreedyTokensPassCountsAndTheEndToken) {
  TinyDiffusionModel tiny;
  auto& model = *tiny.model;
  const auto none = model.generateAutoregressive(diffusionPrompt, 0);
  EXPECT_EQ(none.tokens, diffusionPrompt);
  EXPECT_EQ(none.nfe, 1);

  const auto six = model.generateAutoregressive(diffusionPrompt, 6);
  EXPECT_EQ(six.nfe, 7);
  const std::vector<std::int32_t> prompt32(diffusionPrompt.begin(), diffusionPrompt.end());
  const auto expected = greedy(model, prompt32, 6);
  EXPECT_EQ(six.tokens, joinedTokens(diffusionPrompt, std::vector<std::int64_t>(expected.begin(), expected.end())));

  // The end token third: the call stops on it, without running it.
  const auto ended = model.generateAutoregressive(diffusionPrompt, 6, six.tokens[8]);
  EXPECT_EQ(ended.tokens, std::vector<std::int64_t>(six.tokens.begin(), six.tokens.begin() + 9));
  EXPECT_EQ(ended.nfe, 3);
  const auto first = model.generateAutoregressive(diffusionPrompt, 6, six.tokens[6]);
  EXPECT_EQ(first.tokens, joinedTokens(diffusionPrompt, {six.tokens[6]}));
  EXPECT_EQ(first.nfe, 1);
}

TEST(DiffusionBlocks, WithoutAThresholdEachStepUnmasksOnePosition) {
  TinyDiffusionModel tiny;
  auto& model = *tiny.model;
  const std::int64_t mask = model.configuration().maskTokenId;
  std::vector<std::size_t> masksAfterStep;
  const auto result = model.generateBlockDiffusion(
      diffusionPrompt, 8, 4, std::nullopt, std::nullopt, [&](const std::vector<std::int64_t>& x, std::int64_t) {
        masksAfterStep.push_back(static_cast<std::size_t>(std::count(x.begin(), x.end(), mask)));
      });
  // Two blocks of four steps and a commit each, after the prefill.
  EXPECT_EQ(masksAfterStep, (std::vector<std::size_t>{3, 2, 1, 0, 3, 2, 1, 0}));
  EXPECT_EQ(result.nfe, 1 + 2 * (4 + 1));
  EXPECT_EQ(result.tokens.size(), diffusionPrompt.size() + 8);
  EXPECT_EQ(std::count(result.tokens.begin(), result.tokens.end(), mask), 0);
  // Each bidirectional pass reads one block over the cached prefix, and its
  // positions are trimmed away again before the next.
  for (const DiffusionPass& p : model.passes)
    if (p.bidirectional) {
      EXPECT_EQ(p.tokens.size(), 4u);
      EXPECT_TRUE(p.offset == 6 || p.offset == 10) << p.offset;
    }
  EXPECT_EQ(bidirectionalPasses(model), 8u);

  // A threshold of 0 is no threshold; a threshold no position reaches
  // still unmasks one position a step.
  EXPECT_EQ(model.generateBlockDiffusion(diffusionPrompt, 8, 4, 0.0f).tokens, result.tokens);
  masksAfterStep.clear();
  const auto strict = model.generateBlockDiffusion(
      diffusionPrompt, 8, 4, 0.999f, std::nullopt, [&](const std::vector<std::int64_t>& x, std::int64_t) {
        masksAfterStep.push_back(static_cast<std::size_t>(std::count(x.begin(), x.end(), mask)));
      });
  EXPECT_EQ(masksAfterStep, (std::vector<std::size_t>{3, 2, 1, 0, 3, 2, 1, 0}));
  EXPECT_EQ(strict.nfe, 11);
}

TEST(DiffusionBlocks, ThresholdsTiesAndTheEndToken) {
  TinyDiffusionModel tiny;
  auto& model = *tiny.model;
  const std::int64_t mask = model.configuration().maskTokenId;
  std::vector<std::vector<std::int64_t>> steps;
  auto record = [&](const std::vector<std::int64_t>& x, std::int64_t) {
    steps.emplace_back(x.begin() + static_cast<std::ptrdiff_t>(diffusionPrompt.size()), x.end());
  };
  const std::int64_t M = mask;

  // Equal confidences everywhere: the lower position first, in both modes.
  model.script = [](const DiffusionPass& p) {
    std::vector<std::pair<std::int64_t, float>> out;
    if (!p.bidirectional) return out;
    for (std::size_t j = 0; j < p.tokens.size(); ++j) out.push_back({static_cast<std::int64_t>(20 + j), 1.0f});
    return out;
  };
  for (std::optional<float> threshold : {std::optional<float>(), std::optional<float>(0.9f)}) {
    steps.clear();
    model.generateBlockDiffusion(diffusionPrompt, 4, 4, threshold, std::nullopt, record);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], (std::vector<std::int64_t>{20, M, M, M}));
    EXPECT_EQ(steps[1], (std::vector<std::int64_t>{20, 21, M, M}));
  }

  // Confident predictions all pass the threshold together: one step a
  // block.
  model.script = [](const DiffusionPass& p) {
    std::vector<std::pair<std::int64_t, float>> out;
    if (!p.bidirectional) return out;
    for (std::size_t j = 0; j < p.tokens.size(); ++j) out.push_back({static_cast<std::int64_t>(30 + j), 30.0f});
    return out;
  };
  const auto together = model.generateBlockDiffusion(diffusionPrompt, 8, 4, 0.9f);
  EXPECT_EQ(together.nfe, 1 + 2 * 2);
  EXPECT_EQ(together.tokens, joinedTokens(diffusionPrompt, {30, 31, 32, 33, 30, 31, 32, 33}));
  // Without the threshold the raw logits order the positions, one a step.
  EXPECT_EQ(model.generateBlockDiffusion(diffusionPrompt, 8, 4).nfe, 11);

  // The end token (5) decoded at position 3 after positions 0-2: the block
  // stops denoising with later positions still masked, and the call
  // returns through the end token after the commit.
  model.script = [](const DiffusionPass& p) {
    std::vector<std::pair<std::int64_t, float>> out;
    if (!p.bidirectional) return out;
    const float heights[] = {9, 8, 7, 6, 1, 1, 1, 1};
    const std::int64_t tokens[] = {40, 41, 42, 5, 43, 44, 45, 46};
    for (std::size_t j = 0; j < p.tokens.size(); ++j) out.push_back({tokens[j], heights[j]});
    return out;
  };
  steps.clear();
  model.passes.clear();
  const auto ended = model.generateBlockDiffusion(diffusionPrompt, 16, 8, std::nullopt, 5, record);
  EXPECT_EQ(ended.tokens, joinedTokens(diffusionPrompt, {40, 41, 42, 5}));
  EXPECT_EQ(ended.nfe, 1 + 4 + 1);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps.back(), (std::vector<std::int64_t>{40, 41, 42, 5, M, M, M, M}));
  // The commit ran over the block as it stood, masks included.
  ASSERT_EQ(model.passes.size(), 6u);
  EXPECT_FALSE(model.passes.back().bidirectional);
  EXPECT_EQ(model.passes.back().tokens,
            (std::vector<std::int32_t>{40, 41, 42, 5, static_cast<std::int32_t>(M), static_cast<std::int32_t>(M),
                                       static_cast<std::int32_t>(M), static_cast<std::int32_t>(M)}));
}

TEST(DiffusionSelfSpeculative, AcceptanceAndTheCachesRolledBack) {
  TinyDiffusionModel tiny;
  auto& model = *tiny.model;
  const std::int64_t M = model.configuration().maskTokenId;
  constexpr std::int64_t t = 50, a = 51, x = 60;

  // Cycle one drafts [t, a, b, c] (b = 52, c = 53); the verifier answers
  // [a, x, ...]: d = 1.
  // Cycle two drafts from x and its verifier agrees with every draft.
  model.script = [&](const DiffusionPass& p) -> std::vector<std::pair<std::int64_t, float>> {
    const std::size_t n = p.tokens.size();
    if (!p.bidirectional && n == diffusionPrompt.size()) {
      std::vector<std::pair<std::int64_t, float>> out(n, {1, 5.0f});
      out.back() = {t, 5.0f};
      return out;
    }
    if (p.bidirectional) {
      if (p.tokens[0] == t) return {{0, 5.0f}, {a, 5.0f}, {52, 5.0f}, {53, 5.0f}};
      return {{0, 5.0f}, {71, 5.0f}, {72, 5.0f}, {73, 5.0f}};
    }
    if (p.tokens[0] == t) return {{a, 5.0f}, {x, 5.0f}, {70, 5.0f}, {70, 5.0f}};
    return {{71, 5.0f}, {72, 5.0f}, {73, 5.0f}, {74, 5.0f}};
  };
  const auto result = model.generateSelfSpeculative(diffusionPrompt, 7, 4);
  EXPECT_EQ(result.tokens, joinedTokens(diffusionPrompt, {t, a, x, 71, 72, 73, 74}));
  EXPECT_EQ(result.nfe, 1 + 2 * 2);
  ASSERT_EQ(model.passes.size(), 5u);
  // The second draft starts from x over the prompt, t and a (base + 2).
  EXPECT_EQ(model.passes[3].tokens,
            (std::vector<std::int32_t>{static_cast<std::int32_t>(x), static_cast<std::int32_t>(M),
                                       static_cast<std::int32_t>(M), static_cast<std::int32_t>(M)}));
  EXPECT_EQ(model.passes[3].offset, 6 + 2);
  EXPECT_EQ(model.passes[4].offset, 6 + 2);

  // All drafts confirmed with maxNewTokens 3: one cycle makes 1 + 4 tokens
  // and the first three are returned.
  model.passes.clear();
  const auto three = model.generateSelfSpeculative(diffusionPrompt, 3, 4);
  EXPECT_EQ(three.tokens, joinedTokens(diffusionPrompt, {t, a, x}));
  model.script = [&](const DiffusionPass& p) -> std::vector<std::pair<std::int64_t, float>> {
    const std::size_t n = p.tokens.size();
    // Every pass predicts, at each position, the input token plus one.
    std::vector<std::pair<std::int64_t, float>> out;
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t before = p.bidirectional ? p.tokens[0] + static_cast<std::int64_t>(j) - 1 : p.tokens[j];
      out.push_back({before + 1, 5.0f});
    }
    return out;
  };
  model.passes.clear();
  const auto agreeing = model.generateSelfSpeculative(diffusionPrompt, 3, 4);
  EXPECT_EQ(agreeing.tokens, joinedTokens(diffusionPrompt, {201, 202, 203}));
  EXPECT_EQ(agreeing.nfe, 3);
  // Four tokens a cycle while all agree.
  const auto nine = model.generateSelfSpeculative(diffusionPrompt, 9, 4);
  EXPECT_EQ(nine.tokens, joinedTokens(diffusionPrompt, {201, 202, 203, 204, 205, 206, 207, 208, 209}));
  EXPECT_EQ(nine.nfe, 1 + 2 * 2);

  // The end token among the accepted ones ends the call there.
  const auto ended = model.generateSelfSpeculative(diffusionPrompt, 20, 4, 203);
  EXPECT_EQ(ended.tokens, joinedTokens(diffusionPrompt, {201, 202, 203}));
  // An end token first returns at once.
  const auto first = model.generateSelfSpeculative(diffusionPrompt, 20, 4, 201);
  EXPECT_EQ(first.tokens, joinedTokens(diffusionPrompt, {201}));
  EXPECT_EQ(first.nfe, 1);

  // A prediction equal to the mask token still fills its position, so
  // drafting ends.
  model.script = [&](const DiffusionPass& p) -> std::vector<std::pair<std::int64_t, float>> {
    if (!p.bidirectional) return {};
    return std::vector<std::pair<std::int64_t, float>>(p.tokens.size(), {M, 5.0f});
  };
  for (float threshold : {0.0f, 0.5f})
    EXPECT_EQ(model.generateSelfSpeculative(diffusionPrompt, 6, 3, std::nullopt, nullptr, threshold).tokens.size(),
              diffusionPrompt.size() + 6);
}

TEST(DiffusionSelfSpeculative, TheOutputIsTheVerifiersWhateverTheAdapterDrafts) {
  for (std::uint64_t seed : {3u, 7u, 11u}) {
    TinyDiffusionModel tiny(seed);
    auto& model = *tiny.model;
    attachRandomAdapter(model, seed);
    model.setLoRAEnabled(false);
    const auto expected = model.generateAutoregressive(diffusionPrompt, 12);
    // The adapter changes the drafts: its logits differ from the plain ones.
    model.setLoRAEnabled(true);
    const std::vector<float> on = logitValues(model.bidirectionalLogits(tokenArray({1, 17, 42})));
    model.setLoRAEnabled(false);
    const std::vector<float> off = logitValues(model.bidirectionalLogits(tokenArray({1, 17, 42})));
    float difference = 0;
    for (std::size_t i = 0; i < on.size(); ++i) difference = std::max(difference, std::abs(on[i] - off[i]));
    EXPECT_GT(difference, 0.1f);

    for (std::int64_t draft : {1, 2, 3, 5})
      for (float threshold : {0.0f, 0.3f, 0.9f}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " draft " << draft << " threshold " << threshold);
        model.passes.clear();
        const auto result = model.generateSelfSpeculative(diffusionPrompt, 12, draft, std::nullopt, nullptr, threshold);
        EXPECT_EQ(result.tokens, expected.tokens);
        EXPECT_EQ(result.nfe, static_cast<std::int64_t>(model.passes.size()));
        for (const DiffusionPass& p : model.passes) EXPECT_EQ(p.adaptersOn, p.bidirectional);
        // Draft length 1 never drafts: one verify pass a token.
        if (draft == 1) {
          EXPECT_EQ(bidirectionalPasses(model), 0u);
          EXPECT_EQ(result.nfe, 12);
        }
        for (LMCommon::LoRALayer* layer : [&] {
               std::vector<LMCommon::LoRALayer*> layers;
               for (auto& [path, m] : model.namedModules())
                 if (auto* l = dynamic_cast<LMCommon::LoRALayer*>(m)) layers.push_back(l);
               return layers;
             }())
          ASSERT_FALSE(layer->loraEnabled());
      }
  }
}

TEST(DiffusionRefusals, BadArgumentsAreRefusedBeforeAnyPass) {
  TinyDiffusionModel tiny;
  auto& model = *tiny.model;
  const std::int64_t above = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  const std::int64_t below = std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1;
  const std::vector<std::int64_t> empty;
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"block length 0", [&] { model.generateBlockDiffusion(diffusionPrompt, 0, 0); }},
      {"block length -4", [&] { model.generateBlockDiffusion(diffusionPrompt, 8, -4); }},
      {"length not a multiple", [&] { model.generateBlockDiffusion(diffusionPrompt, 6, 4); }},
      {"negative length", [&] { model.generateBlockDiffusion(diffusionPrompt, -4, 4); }},
      {"block end token too large", [&] { model.generateBlockDiffusion(diffusionPrompt, 4, 4, std::nullopt, above); }},
      {"block empty prompt", [&] { model.generateBlockDiffusion(empty, 4, 4); }},
      {"negative maxNewTokens", [&] { model.generateAutoregressive(diffusionPrompt, -1); }},
      {"prompt token too large",
       [&] {
         model.generateAutoregressive({1, above}, 4);
       }},
      {"end token too small", [&] { model.generateAutoregressive(diffusionPrompt, 4, below); }},
      {"empty prompt", [&] { model.generateAutoregressive(empty, 4); }},
      {"draft length 0", [&] { model.generateSelfSpeculative(diffusionPrompt, 4, 0); }},
      {"draft length 0 and one token", [&] { model.generateSelfSpeculative(diffusionPrompt, 1, 0); }},
      {"speculative negative maxNewTokens", [&] { model.generateSelfSpeculative(diffusionPrompt, -1, 2); }},
      {"speculative prompt token too small", [&] { model.generateSelfSpeculative({below}, 4, 2); }},
      {"speculative empty prompt", [&] { model.generateSelfSpeculative(empty, 4, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), std::invalid_argument);
    EXPECT_EQ(model.passes.size(), 0u);
  }

  // A model without layers has no caches to work with.
  NemotronLabsDiffusionConfiguration bare = tiny.model->configuration();
  bare.hiddenLayers = 0;
  ScriptedDiffusionModel layerless(bare);
  EXPECT_TRUE(layerless.makeGenerationCache().empty());
  EXPECT_THROW(layerless.generateAutoregressive(diffusionPrompt, 2), std::invalid_argument);
  EXPECT_THROW(layerless.generateBlockDiffusion(diffusionPrompt, 4, 4), std::invalid_argument);
  EXPECT_THROW(layerless.generateSelfSpeculative(diffusionPrompt, 4, 2), std::invalid_argument);
  EXPECT_EQ(layerless.passes.size(), 0u);
}
