// The Qwen3-VL model on tiny random weights: a picture prompt against the
// independent double-precision pass, a long prompt with two pictures run in
// windows against one pass, continuation on a warm cache, the refusals raised
// before anything runs, and the checkpoint key renames.
#include "Qwen3VLFixtures.hpp"

#include <LMVision/families/qwenvl/Qwen3VLModel.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;
using LMCommon::LMInput;
using LMCommon::THW;

namespace {

// Text ids made by qwen3Prompt run from 3 to 276, so they can't collide with these three.
constexpr std::int32_t pad = 290, visionStart = 288, visionEnd = 289;

// Builds the model through its registry row and from dumped JSON, so each test also passes through
// the creator and the configuration decoder. The cast to Qwen3VL gives the tests access to the
// concrete type, and the seed selects the weights.
std::shared_ptr<Qwen3VL> tinyQwen3VL(std::uint32_t seed) {
  std::shared_ptr<Qwen3VL> model;
  for (auto& [type, creator] : VLMTypeRegistry::rows())
    if (type == "qwen3_vl")
      model = std::dynamic_pointer_cast<Qwen3VL>(creator(VisionTesting::tinyQwen3VLConfig().dump()));
  model->update(VisionTesting::randomQwen3Weights(*model, seed));
  return model;
}

// One picture as the model receives it: a grid counted in patches before merging, and one
// flattened patch per row, so rows must number grid.product().
struct Picture {
  THW grid;
  Array rows;
};

// A row holds 96 values: 3 channels x 2 frames x 4 x 4 pixels, matching the patch convolution's
// kernel. A 4 x 6 grid therefore gives 24 rows.
Picture qwen3Picture(std::int64_t h, std::int64_t w, std::uint32_t seed) {
  return {THW(1, h, w), VisionTesting::qwen3RandomRows(h * w, 96, seed)};
}

// Text ids cycling below the special ones, with each picture's block at the
// given position.
std::vector<std::int32_t> qwen3Prompt(std::int64_t length, const std::vector<std::pair<std::int64_t, Picture>>& at) {
  std::vector<std::int32_t> ids;
  std::size_t next = 0;
  while (static_cast<std::int64_t>(ids.size()) < length) {
    // The position is matched by equality, so entries must be in ascending order and none may fall
    // inside an earlier block. A missed entry would also hold back the ones after it.
    if (next < at.size() && static_cast<std::int64_t>(ids.size()) == at[next].first) {
      ids.push_back(visionStart);
      // Each 2 x 2 group of patches becomes one placeholder, hence the division by 4: a 4 x 6 grid
      // has 24 patches and takes 6 placeholders, 8 ids with the two markers.
      ids.insert(ids.end(), static_cast<std::size_t>(at[next].second.grid.product() / 4), pad);
      ids.push_back(visionEnd);
      ++next;
    } else {
      // The id depends on the position alone and repeats every 40 positions: 3, 10, 17 and so on
      // up to 276, then 3 again.
      ids.push_back(static_cast<std::int32_t>(3 + ids.size() * 7 % 280));
    }
  }
  return ids;
}

// Makes a batch of one. The rows of all pictures are joined in the order of the grids, which is
// the only record of where one picture ends and the next begins, so both lists must follow the
// order of the blocks in the prompt.
LMInput qwen3Input(const std::vector<std::int32_t>& ids, const std::vector<Picture>& pictures) {
  LMInput::Text text(Array(ids, {1, static_cast<std::int64_t>(ids.size())}));
  if (pictures.empty()) return LMInput(text, std::nullopt);
  std::vector<Array> rows;
  std::vector<THW> grids;
  for (const Picture& p : pictures) {
    rows.push_back(p.rows);
    grids.push_back(p.grid);
  }
  return LMInput(text, LMInput::ProcessedImage{arrays::concatenate(rows, 0), std::nullopt, grids});
}

// Throws std::bad_variant_access if prepare returned another alternative. The reference points
// into the result, which must outlive it.
const LMCommon::LMOutput& qwen3Output(const LMCommon::PrepareResult& result) {
  return std::get<LMCommon::LMOutput>(result.value);
}

LMCommon::PrefillParameters steps(std::int64_t size) {
  LMCommon::PrefillParameters p;
  p.stepSize = size;
  return p;
}

// Keeps only the last position along axis 1, so results can be compared whether they hold logits
// for the whole prompt or just for its final window.
std::vector<float> lastRow(const Array& logits) {
  const Array last = arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1));
  return arrays::contiguous(arrays::astype(last, arrays::Dtype::Float32)).toVector<float>();
}

// Compares by the largest absolute difference over the row. The size check comes first because the
// loop indexes b by a's length.
void expectRowsClose(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
  ASSERT_EQ(a.size(), b.size());
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LT(worst, tolerance);
}

// Reads the position correction stored with the output. The value 12345 stands for a missing state
// or key, so a comparison with an expected delta fails instead of throwing.
std::int32_t qwen3Delta(const LMCommon::LMOutput& out) {
  const auto delta = out.state ? out.state->get(Qwen3VLLanguage::ropeDeltasKey()) : std::nullopt;
  return delta ? arrays::astype(*delta, arrays::Dtype::Int32).toVector<std::int32_t>().at(0) : 12345;
}

}  // namespace

TEST(Qwen3VLModel, PictureLogitsEqualTheIndependentComputation) {
  auto model = tinyQwen3VL(7);
  const Picture a = qwen3Picture(4, 6, 1), b = qwen3Picture(2, 2, 2);
  // The first block fills positions 3 to 10, with six placeholders at 4 to 9; the second fills 14
  // to 16, with one placeholder at 15.
  const auto ids = qwen3Prompt(24, {{3, a}, {14, b}});
  // The reference reads the weights out of this same model, so a difference in the logits comes
  // from the computation and not from the numbers it starts with.
  const auto expected = VisionTesting::qwen3ReferenceLogits(
      VisionTesting::tinyQwen3TowerShape(), VisionTesting::tinyQwen3TextShape(),
      VisionTesting::referenceWeightsOf(*model), std::vector<std::int64_t>(ids.begin(), ids.end()),
      VisionTesting::qwen3Rows(arrays::concatenate({a.rows, b.rows}, 0)), {{1, 4, 6}, {1, 2, 2}});
  // The reference returns one row of logits per token; only the last is compared, narrowed from
  // double to float.
  const std::vector<float> reference(expected.back().begin(), expected.back().end());
  // One pass, and windows of 5 (the second picture's placeholders cut by a
  // window bound).
  for (std::int64_t step : {512, 5}) {
    // Each step size needs its own cache, since a reused one would already hold the prompt. The
    // 512 step exceeds the 24 tokens and so makes a single pass.
    auto cache = model->newCache(nullptr);
    const auto result = model->prepare(qwen3Input(ids, {a, b}), cache, std::nullopt, steps(step));
    expectRowsClose(lastRow(qwen3Output(result).logits), reference, 2e-3f);
    EXPECT_EQ(cache.front()->offset(), static_cast<std::int64_t>(ids.size())) << step;
  }
}

TEST(Qwen3VLModel, ALongPromptInWindowsEqualsOnePass) {
  auto model = tinyQwen3VL(9);
  const Picture a = qwen3Picture(8, 8, 3), b = qwen3Picture(4, 8, 4);
  // The 8 x 8 picture takes 16 placeholders at 101 to 116 and the 4 x 8 one takes 8 at 1501 to
  // 1508. Text fills the rest, so the length comes out at exactly 2000.
  const auto ids = qwen3Prompt(2000, {{100, a}, {1500, b}});
  ASSERT_EQ(ids.size(), 2000u);
  const LMInput input = qwen3Input(ids, {a, b});

  // A step of 4096 is longer than the prompt, which makes this the unsplit pass the windowed one
  // is measured against.
  auto oneCache = model->newCache(nullptr);
  const auto one = model->prepare(input, oneCache, std::nullopt, steps(4096));
  auto windowCache = model->newCache(nullptr);
  std::vector<std::int64_t> progress;
  // The step size stays at its default here, so the test also covers the windows a caller gets
  // without asking. The callback records the running token count.
  LMCommon::PrefillParameters defaults;
  defaults.progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); };
  const auto windowed = model->prepare(input, windowCache, std::nullopt, defaults);
  EXPECT_GE(progress.size(), 4u);  // three windows of 512 and the rest
  EXPECT_EQ(progress.back(), 2000);
  expectRowsClose(lastRow(qwen3Output(windowed).logits), lastRow(qwen3Output(one).logits), 1e-3f);
  EXPECT_EQ(qwen3Delta(qwen3Output(windowed)), qwen3Delta(qwen3Output(one)));
  // Merged, the pictures are 4 x 4 and 2 x 4. Each advances the position by its longer side, 4,
  // while using 16 and 8 tokens, so the delta is -12 - 4 = -16.
  EXPECT_EQ(qwen3Delta(qwen3Output(one)), -(16 - 4) - (8 - 4));

  // The next step continues from the delta on both caches alike.
  const LMInput::Text next(Array(std::vector<std::int32_t>{42}, {1, 1}));
  // With 2000 tokens cached and a delta of -16, the new token belongs at position 1984. Both calls
  // must reach it from their own cache and state.
  const auto a1 = model->callAsFunction(next, &oneCache, qwen3Output(one).state);
  const auto a2 = model->callAsFunction(next, &windowCache, qwen3Output(windowed).state);
  expectRowsClose(lastRow(a1.logits), lastRow(a2.logits), 1e-3f);
}

TEST(Qwen3VLModel, ContinuationOnAWarmCacheFollowsTheStoredDelta) {
  auto model = tinyQwen3VL(5);
  // A 10 x 20 picture: 50 placeholders over 10 positions, a delta of -40.
  const Picture a = qwen3Picture(10, 20, 6);
  const auto prefix = qwen3Prompt(120, {{20, a}});
  auto cache = model->newCache(nullptr);
  const auto first = model->prepare(qwen3Input(prefix, {a}), cache, std::nullopt, LMCommon::PrefillParameters());
  ASSERT_EQ(qwen3Delta(qwen3Output(first)), -40);

  // The reference run sees prefix and new tokens as one prompt of 127, starting from an empty
  // cache.
  std::vector<std::int32_t> whole = prefix;
  const std::vector<std::int32_t> more{11, 12, 13, 14, 15, 16, 17};
  whole.insert(whole.end(), more.begin(), more.end());
  auto fresh = model->newCache(nullptr);
  const auto once = model->prepare(qwen3Input(whole, {a}), fresh, std::nullopt, LMCommon::PrefillParameters());

  // The second call carries no picture, so the shift of -40 can only come from the state returned
  // by the first.
  const auto continued =
      model->prepare(qwen3Input(more, {}), cache, qwen3Output(first).state, LMCommon::PrefillParameters());
  // The new tokens are numbered from 80 on; the delta stays relative to 120.
  expectRowsClose(lastRow(qwen3Output(continued).logits), lastRow(qwen3Output(once).logits), 1e-3f);
  EXPECT_EQ(qwen3Delta(qwen3Output(continued)), -40);
  EXPECT_EQ(cache.front()->offset(), 127);
}

TEST(Qwen3VLModel, RefusalsComeBeforeAnythingRuns) {
  auto model = tinyQwen3VL(3);
  // Three text tokens warm the cache, and the returned state is dropped on purpose: the next calls
  // then have a filled cache and nothing to say where positions continue.
  auto cache = model->newCache(nullptr);
  (void)model->prepare(qwen3Input({5, 6, 7}, {}), cache, std::nullopt, LMCommon::PrefillParameters());
  ASSERT_EQ(cache.front()->offset(), 3);

  try {
    (void)model->prepare(qwen3Input({8, 9}, {}), cache, std::nullopt, LMCommon::PrefillParameters());
    ADD_FAILURE() << "a warm cache without deltas was accepted";
  } catch (const LMCommon::ContinuationStateError& e) {
    EXPECT_EQ(e, LMCommon::ContinuationStateError::missingState("Qwen3VL", "qwen35vl.ropeDeltas"));
  }
  // Two rows on the warm cache, again without state. The batch error is expected here, so that
  // check must win over the one for missing state.
  const LMInput two(Array(std::vector<std::int32_t>{8, 9, 8, 9}, {2, 2}));
  try {
    (void)model->prepare(two, cache, std::nullopt, LMCommon::PrefillParameters());
    ADD_FAILURE() << "a batch continuation was accepted";
  } catch (const LMCommon::ContinuationStateError& e) {
    EXPECT_EQ(e, LMCommon::ContinuationStateError::unsupportedBatchContinuation("Qwen3VL"));
  }
  // Calling the model directly must refuse just as prepare does when the cache is warm and the
  // state is absent.
  EXPECT_THROW(
      (void)model->callAsFunction(LMInput::Text(Array(std::vector<std::int32_t>{8}, {1, 1})), &cache, std::nullopt),
      LMCommon::ContinuationStateError);
  // Still the three tokens from the start: none of the refused calls may have advanced the cache.
  EXPECT_EQ(cache.front()->offset(), 3);

  // 63 placeholders against a 16 x 16 picture's 64 rows.
  std::vector<std::int32_t> ids{5, visionStart};
  ids.insert(ids.end(), 63, pad);
  ids.push_back(visionEnd);
  auto fresh = model->newCache(nullptr);
  try {
    (void)model->prepare(qwen3Input(ids, {qwen3Picture(16, 16, 1)}), fresh, std::nullopt,
                         LMCommon::PrefillParameters());
    ADD_FAILURE() << "the mismatch was accepted";
  } catch (const Qwen3VLError& e) {
    EXPECT_EQ(e.kind(), Qwen3VLError::Kind::featureTokenMismatch);
    // The error counts placeholders as expected and picture rows after merging as actual: 16 x 16
    // = 256 patches, divided by 4, gives 64.
    EXPECT_EQ(e.expected(), 63);
    EXPECT_EQ(e.actual(), 64);
    EXPECT_NE(std::string(e.what()).find("63"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("64"), std::string::npos);
  }
  // The counts are compared before the language model stores anything, so the caller's cache stays
  // usable.
  EXPECT_EQ(fresh.front()->offset(), 0);
}

TEST(Qwen3VLModel, CheckpointKeysMoveUnderTheirModules) {
  auto model = tinyQwen3VL(1);
  LMCommon::WeightMap weights;
  // One sample key for each kind of move: the vision tower, the decoder layers, the output head
  // and the patch convolution. The zeros don't matter, as only names and shapes are checked.
  weights.emplace("model.visual.blocks.0.attn.qkv.weight", arrays::zeros({96, 32}));
  weights.emplace("model.language_model.layers.0.mlp.up_proj.weight", arrays::zeros({64, 32}));
  weights.emplace("lm_head.weight", arrays::zeros({300, 32}));
  weights.emplace("model.visual.patch_embed.proj.weight", arrays::zeros({32, 3, 2, 4, 4}));
  const auto tied = model->sanitize(weights);
  EXPECT_TRUE(tied.count("vision_tower.blocks.0.attn.qkv.weight"));
  EXPECT_TRUE(tied.count("language_model.model.layers.0.mlp.up_proj.weight"));
  // The tiny configuration ties the head to the embeddings, so a separate head in the checkpoint
  // is dropped instead of renamed.
  EXPECT_FALSE(tied.count("language_model.lm_head.weight"));
  // The convolution weight also changes layout, from channels first (32, 3, 2, 4, 4) to channels
  // last (32, 2, 4, 4, 3).
  EXPECT_EQ(tied.at("vision_tower.patch_embed.proj.weight").shape(), (arrays::Shape{32, 2, 4, 4, 3}));

  auto json = VisionTesting::tinyQwen3VLConfig();
  // The same weight map with tying switched off: now the head must be kept, and the model must own
  // a module to receive it.
  json["text_config"]["tie_word_embeddings"] = false;
  const Qwen3VL untied(Qwen3VLConfiguration::decode(json));
  EXPECT_TRUE(untied.sanitize(weights).count("language_model.lm_head.weight"));
  EXPECT_TRUE(untied.languageModel().child("lm_head") != nullptr);
  // One entry per layer: two layers with two key/value heads each.
  EXPECT_EQ(untied.kvHeads(), (std::vector<std::int64_t>{2, 2}));
}
