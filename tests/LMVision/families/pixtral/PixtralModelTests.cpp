// The Pixtral tower's position ids, block mask and hidden-state lists; the
// tiny Pixtral folder against the double-precision reference (the tower,
// a picture prompt, cached decoding after a chunked prefill); the weight key
// rewriting; and what is refused: a merge whose image tokens do not match
// the features, a feature layer outside the tower, an image token id past
// 32 bits, a picture grid past the rotary table.
#include "PixtralFixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/pixtral/PixtralFamily.hpp>
#include <LMVision/families/pixtral/PixtralModel.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace LMVision;
using arrays::Array;
using VisionTesting::Matrix;

namespace {

// The shape is compared first because the rows lose the leading axes. The values must match
// exactly, since this is used where two outputs should be the same numbers and not merely close.
bool pixtralSameValues(const Array& a, const Array& b) {
  return a.shape() == b.shape() && VisionTesting::pixtralRows(a) == VisionTesting::pixtralRows(b);
}

// Runs the creator registered for the type and returns its error text. "no error" and "no row" are
// kept apart, so an unregistered type cannot be mistaken for an accepted configuration.
std::string pixtralCreationFailure(const LMCommon::PlainValue& config, const std::string& type) {
  for (auto& [key, creator] : VLMTypeRegistry::rows())
    if (key == type) try {
        (void)creator(config.dump());
        return "no error";
      } catch (const std::exception& e) {
        return e.what();
      }
  return "no row";
}

}  // namespace

TEST(PixtralTower, PositionIdsTheBlockMaskAndTheHiddenStateLists) {
  // 1024 / 16 = 64 patches per side: a 2 × 3 grid skips to the next row at 64.
  EXPECT_EQ(arrays::contiguous(PixtralVision::makePatchPositionIds(2, 3, 64)).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{0, 1, 2, 64, 65, 66}));

  // Two pictures of 2 and 3 patches share one sequence of 5. Patches 0 and 1 may attend to each
  // other but not to patches 2 to 4: entry (1, 0) is 0 and entry (1, 2) is -1e9.
  const auto mask = arrays::contiguous(PixtralVision::makeBlockAttentionMask({2, 3}, 1, arrays::Dtype::Float32));
  ASSERT_EQ(mask.shape(), (arrays::Shape{1, 1, 5, 5}));
  const auto values = mask.toVector<float>();
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(values[r * 5 + c], (r < 2) == (c < 2) ? 0.0f : -1e9f) << r << "," << c;

  // The tiny folder's tower (32 / 4: 8 patches per side) on a 32 × 24
  // picture: the list holds the embeddings and each layer's output.
  VisionTesting::PixtralFolder tiny;
  const auto& tower = std::dynamic_pointer_cast<PixtralVLM>(tiny.context.model)->visionTower();
  // The tower takes channels last. With 4-pixel patches, 32 × 24 gives 8 × 6 = 48 rows, the count
  // expected below.
  const Array pixels = arrays::ones({1, 32, 24, 3});
  const auto off = tower(pixels, false);
  EXPECT_FALSE(off.hiddenStates);
  EXPECT_EQ(off.hidden.shape(), (arrays::Shape{1, 48, 32}));
  // With the flag off, the embeddings field carries the same values as the final hidden state.
  // With it on, it carries the first state of the list, which differs from the final one, so
  // callers must not read it the same way in both modes.
  EXPECT_TRUE(pixtralSameValues(off.embeddings, off.hidden));
  const auto on = tower(pixels, true);
  ASSERT_TRUE(on.hiddenStates);
  // Three entries: the embeddings and the outputs of two layers.
  ASSERT_EQ(on.hiddenStates->size(), 3u);
  EXPECT_TRUE(pixtralSameValues(on.embeddings, on.hiddenStates->front()));
  EXPECT_TRUE(pixtralSameValues(on.hidden, on.hiddenStates->back()));
  EXPECT_FALSE(pixtralSameValues(on.embeddings, on.hidden));

  // A picture taller than the table covers is refused, not read past it.
  try {
    (void)tower(arrays::ones({1, 36, 4, 3}), true);
    ADD_FAILURE() << "a 9 × 1 grid passed a tower of 8 patches per side";
  } catch (const VLMError& e) {
    // 36 / 4 = 9 rows is one more than the table's 8. The kind and the grid in the message show
    // that it was this check that refused the picture and not a later failure.
    EXPECT_EQ(e.kind(), VLMError::Kind::processing);
    EXPECT_NE(std::string(e.what()).find("9 × 1"), std::string::npos) << e.what();
  }
}

TEST(PixtralModel, TheTowerAPicturePromptAndCachedDecodingEqualTheReference) {
  VisionTesting::PixtralFolder tiny;
  auto model = std::dynamic_pointer_cast<PixtralVLM>(tiny.context.model);
  ASSERT_TRUE(model);
  const VisionTesting::PixtralReference reference(tiny.folder.path());
  // 32 × 24 pixels: an 8 × 6 grid of the 8 × 8 table, so the ids skip.
  const std::int64_t H = 32, W = 24;
  const auto picture = VisionTesting::pixtralRandomPicture(H, W, 5);
  const Array pixels = VisionTesting::pixtralPixels(picture, H, W);

  // The model wants channels last and the reference channels first, hence the transpose on one
  // side only. The list is held by value because the tower's output is a temporary that ends with
  // this statement.
  const auto states = *model->visionTower()(arrays::transpose(pixels, {0, 2, 3, 1}), true).hiddenStates;
  const std::vector<Matrix> expectedStates = reference.towerStates(picture, H, W);
  ASSERT_EQ(states.size(), expectedStates.size());
  // Comparing each state, and not just the last, shows the first layer that drifts from the
  // reference.
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_LT(VisionTesting::pixtralRelativeError(VisionTesting::pixtralRows(states[i]), expectedStates[i]), 1e-4)
        << "state " << i;

  const Matrix features = reference.features(picture, H, W);
  // One feature row per patch, 8 × 6. The prompt below must contain the same number of image
  // tokens or the merge refuses it.
  ASSERT_EQ(features.size(), 48u);
  std::vector<std::int32_t> ids = VisionTesting::pixtralPrompt(48);
  // The prompt is first run with default prefill settings, then again in small chunks with fresh
  // caches. If only the second run fails, the cause lies in chunking or in the cached steps.
  auto none = model->newCache(nullptr);
  const Array full = VisionTesting::pixtralLogitsOf(model->prepare(VisionTesting::pixtralPictureInput(ids, pixels),
                                                                   none, std::nullopt, LMCommon::PrefillParameters{}));
  EXPECT_LT(VisionTesting::pixtralRelativeError(
                VisionTesting::pixtralRows(arrays::sliceAxis(full, 1, full.dim(1) - 1, full.dim(1))),
                {reference.logits(ids, features).back()}),
            2e-4);
  VisionTesting::expectCachedDecodingFollowsTheReference(*model, reference, ids, pixels, features);
}

TEST(PixtralModel, SanitizeRewritesTheCheckpointKeys) {
  VisionTesting::PixtralFolder tiny;
  auto model = std::dynamic_pointer_cast<PixtralVLM>(tiny.context.model);
  ASSERT_TRUE(model);
  // The table covers prefixes from several checkpoint layouts, one key that already has its final
  // form and must pass unchanged, and one rotary buffer that is dropped.
  const struct {
    const char* key;
    const char* expected;  // empty: dropped
  } cases[] = {
      {"vision_tower.transformer.layers.0.attention.q_proj.weight",
       "vision_tower.vision_model.transformer.layers.0.attention.q_proj.weight"},
      {"model.vision_encoder.patch_conv.weight", "vision_tower.vision_model.patch_conv.weight"},
      {"model.language_model.layers.0.mlp.up_proj.weight", "language_model.model.layers.0.mlp.up_proj.weight"},
      {"lm_head.weight", "language_model.lm_head.weight"},
      {"model.vision_projection.linear_1.bias", "multi_modal_projector.linear_1.bias"},
      {"vision_tower.vision_model.ln_pre.weight", "vision_tower.vision_model.ln_pre.weight"},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each key is rewritten in a map of its own, so the size check proves that it was neither
    // dropped nor duplicated.
    const auto out = model->sanitize(LMCommon::WeightMap{{c.key, arrays::ones({2})}});
    if (*c.expected) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out.begin()->first, c.expected);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(PixtralModel, MismatchedImageTokensAndConfigurationsOutsideTheTowerAreRefused) {
  // 3 image tokens for 4 feature rows: the merge would otherwise pair the
  // shorter list and drop the prompt between unpaired tokens.
  const Array features = arrays::ones({1, 4, 8});
  // Embeddings are zeros and features ones, so after a merge the value of a row tells which source
  // it came from.
  const Array embeddings = arrays::zeros({1, 6, 8});
  const Array ids(std::vector<std::int32_t>{1, 10, 10, 2, 10, 3}, {1, 6});
  try {
    (void)PixtralFamily::mergeImageFeatures(10, features, embeddings, ids);
    ADD_FAILURE() << "3 image tokens took 4 features";
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Kind::processing);
    // The whole text is compared because it reports both counts, which tell a caller which side is
    // short.
    EXPECT_EQ(e.text(),
              "Image token count (3) does not match image patches (4). Ensure the processor adds exactly "
              "numImagePatches image tokens.");
  }
  // With three features the counts agree. They go to positions 1, 2 and 4, where id 10 stands, and
  // the other rows keep their zeros.
  const Array merged = PixtralFamily::mergeImageFeatures(10, arrays::ones({1, 3, 8}), embeddings, ids);
  const auto rows = VisionTesting::pixtralRows(merged);
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(rows[r][0], (r == 1 || r == 2 || r == 4) ? 1.0 : 0.0) << r;

  const auto config = LMCommon::PlainValue::parse(
      tinymodel::pixtralVisionConfigJSON(VisionTesting::pixtralTextOptions(), tinymodel::PixtralVisionSizes{}));
  // The unchanged configuration must be accepted first; otherwise the refusals below could have a
  // cause other than the changed field.
  EXPECT_EQ(pixtralCreationFailure(config, "pixtral"), "no error");
  // The layer cases sit just outside each end: with 3 hidden states the last index is 2, and
  // counting from the back ends at -3. The token id is shifted as a 64-bit value because 2 to the
  // power of 33 does not fit an int; cut down to 32 bits it would turn into 0.
  const struct {
    const char* key;
    LMCommon::PlainValue value;
    const char* part;
  } cases[] = {
      {"vision_feature_layer", 3, "vision_feature_layer 3 lies outside the vision tower's 3 hidden states"},
      {"vision_feature_layer", -4, "vision_feature_layer -4 lies outside"},
      {"image_token_index", std::int64_t{1} << 33, "does not fit a 32-bit token id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    // Works on a copy, so each case differs from the accepted configuration in one field only.
    auto bad = config;
    bad[c.key] = c.value;
    EXPECT_NE(pixtralCreationFailure(bad, "pixtral").find(c.part), std::string::npos)
        << pixtralCreationFailure(bad, "pixtral");
  }
}
