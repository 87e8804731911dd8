// The unified Gemma 4 model built from its registry row over tiny Gemma 4
// text settings: padding rows of pre-cut patches give no soft tokens, a
// patch with one coordinate at -1 keeps its row and only the other
// coordinate's position row, the three count mismatches and the texts for
// media without their configuration, padding that is not trailing refused,
// and a checkpoint with a head and audio weights loaded into a model
// without audio.
#include "VisionTestSupport.hpp"
#include "LMText/DenseModelTestSupport.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/gemma4/Gemma4Unified.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/loading/WeightLoading.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace LMVision;
using arrays::Array;
using LMCommon::PlainValue;

namespace {

// The three placeholder ids go into both the configuration and the prompts, so they must agree.
// They stay below 320, the number of rows the head gets in the checkpoint test, and differ from
// the plain prompt tokens 2 and 40 to 43.
constexpr std::int64_t unifiedImage = 300, unifiedAudio = 301, unifiedVideo = 302;

// Tiny Gemma 4 text settings, a patch embedder over the default 48-pixel
// patches (6912 values) into width 8, and an audio projection from 6.
PlainValue unifiedConfig(bool audio = true, bool vision = true) {
  tinymodel::TinyModelOptions o;
  o.family = tinymodel::Family::gemma4;
  o.seed = 21;
  o.layers = 8;
  PlainValue json = PlainValue::object();
  json["model_type"] = "gemma4_unified";
  // The tiny model's own settings are nested under text_config. The model_type inside is then
  // overwritten, so the inner object names the text model and the outer one the unified model.
  json["text_config"] = jsontext::parseOrdered(tinymodel::configJSON(o));
  json["text_config"]["model_type"] = "gemma4_text";
  json["image_token_id"] = unifiedImage;
  json["audio_token_id"] = unifiedAudio;
  json["video_token_id"] = unifiedVideo;
  // mm_posemb_size of 32 allows coordinates 0 to 31, which is why a test below expects 32 to be
  // refused. Leaving the whole key out is how a model without vision is made.
  if (vision) json["vision_config"] = {{"mm_embed_dim", 8}, {"output_proj_dims", 8}, {"mm_posemb_size", 32}};
  // The width 6 must equal the last dimension of the audio frames the tests pass, {1, 5, 6}.
  if (audio) json["audio_config"] = {{"output_proj_dims", 6}};
  return json;
}

std::shared_ptr<Gemma4Unified> unifiedModel(const PlainValue& json, std::uint32_t seed = 5) {
  auto model = std::dynamic_pointer_cast<Gemma4Unified>(
      VisionTesting::run(VLMTypeRegistry::shared().createModel(json.dump(), "gemma4_unified")));
  // Random weights everywhere, so every table and norm counts.
  std::mt19937 random(seed);
  // One generator runs on through the tensors, so a tensor's values depend on those drawn before
  // it. Two models with the same seed but different parameter sets, such as with and without
  // audio, need not share weights.
  std::normal_distribution<float> normal(0, 0.5f);
  std::map<std::string, Array> weights;
  for (const auto& [key, value] : model->flattenedParameters()) {
    std::vector<float> values(static_cast<std::size_t>(value.size()));
    for (float& v : values) v = normal(random);
    weights.emplace(key, Array(values, value.shape()));
  }
  model->update(weights);
  return model;
}

// The seed is fixed by default, so calls without a seed repeat the same sequence: the first 6912
// values of {1, 2, 6912} equal those of {1, 280, 6912}. Pass another seed where two inputs must
// differ.
Array unifiedRandom(const arrays::Shape& shape, std::uint32_t seed = 9) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& v : values) v = uniform(random);
  return Array(values, shape);
}

// (x, y) of patch r on a grid `columns` wide for the first `valid` rows,
// (-1, -1) after them.
Array unifiedPositions(std::int64_t rows, std::int64_t valid, std::int64_t columns) {
  std::vector<std::int32_t> values;
  for (std::int64_t r = 0; r < rows; ++r) {
    // With 280 rows, 250 valid and 19 columns, patch 249 gets x = 249 % 19 = 2 and y = 249 / 19 =
    // 13, and patch 250 is the first to get (-1, -1).
    values.push_back(r < valid ? static_cast<std::int32_t>(r % columns) : -1);
    values.push_back(r < valid ? static_cast<std::int32_t>(r / columns) : -1);
  }
  return Array(values, {1, rows, 2});
}

// Builds three plain ids, the image run, the audio run and two plain ids, so the length is 5 plus
// both counts. The runs carry no begin or end markers.
std::vector<std::int32_t> unifiedPrompt(std::int64_t images, std::int64_t audio = 0) {
  std::vector<std::int32_t> ids{2, 40, 41};
  ids.insert(ids.end(), static_cast<std::size_t>(images), static_cast<std::int32_t>(unifiedImage));
  ids.insert(ids.end(), static_cast<std::size_t>(audio), static_cast<std::int32_t>(unifiedAudio));
  ids.insert(ids.end(), {42, 43});
  return ids;
}

LMCommon::LMInput unifiedInput(const std::vector<std::int32_t>& ids,
                               std::optional<LMCommon::LMInput::ProcessedImage> image,
                               std::optional<LMCommon::LMInput::ProcessedAudio> audio = std::nullopt) {
  const auto L = static_cast<std::int64_t>(ids.size());
  // The batch size is one and the mask is all ones, so the whole prompt counts as real tokens. The
  // video slot stays empty here; the video case fills it in afterwards.
  return LMCommon::LMInput(LMCommon::LMInput::Text(Array(ids, {1, L}), arrays::ones({1, L}, arrays::Dtype::Int8)),
                           std::move(image), std::nullopt, std::move(audio));
}

std::vector<float> unifiedValues(const Array& a) {
  // Converting to Float32 in a contiguous layout lets results of another dtype or a sliced view be
  // compared value by value.
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

float unifiedGap(const Array& a, const Array& b) {
  return LMTextTesting::largestDifference(unifiedValues(a), unifiedValues(b));
}

// Returns the message instead of letting the exception out, so a comparison shows the full text. A
// body that does not throw gives "no error", which matches none of the expected texts. Exceptions
// not derived from std::exception pass through.
std::string unifiedFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// The same padded picture is run against prompts with 250, 249 and 251 image tokens. Only the
// first matches, because the count compared is the number of patches left after padding, not the
// 280 rows passed in.
TEST(Gemma4UnifiedModel, PaddingRowsGiveNoSoftTokensAndThePromptMustHoldTheRest) {
  const auto model = unifiedModel(unifiedConfig());
  ASSERT_TRUE(model);
  // 280 patches of 6912 values whose last 30 rows are padding.
  const Array patches = unifiedRandom({1, 280, 6912});
  const Array positions = unifiedPositions(280, 250, 19);
  const Array soft = model->visionFeatures(patches, positions);
  // The batch axis is gone, the 30 padding rows are dropped, and the remaining rows have the text
  // model's width of 64, not the embedder's 8.
  EXPECT_EQ(soft.shape(), (arrays::Shape{250, 64}));

  const LMCommon::LMInput::ProcessedImage image{patches, positions, std::nullopt};
  // Every prepare call in this test gets fresh caches. A cache already holding one prompt would
  // make the next prompt continue after it and spoil the comparison.
  auto caches = model->newCache(nullptr);
  const auto result =
      model->prepare(unifiedInput(unifiedPrompt(250), image), caches, std::nullopt, LMCommon::PrefillParameters{});
  // The result is a variant. get_if gives null when it holds something other than finished logits,
  // and the ASSERT then ends the test before the pointer is used.
  const auto* output = std::get_if<LMCommon::LMOutput>(&result.value);
  ASSERT_NE(output, nullptr);
  // There is one logits position per prompt token, 255 here: writing soft tokens over the
  // placeholders keeps the length.
  EXPECT_EQ(output->logits.dim(1), static_cast<std::int64_t>(unifiedPrompt(250).size()));
  // The soft tokens change the logits: they were written over the tokens.
  auto plainCaches = model->newCache(nullptr);
  const auto plain = model->prepare(unifiedInput(unifiedPrompt(250), std::nullopt), plainCaches, std::nullopt,
                                    LMCommon::PrefillParameters{});
  EXPECT_GT(unifiedGap(output->logits, std::get<LMCommon::LMOutput>(plain.value).logits), 1e-3);

  // One token too few and one too many, so a check that tolerated either direction would be
  // caught.
  for (std::int64_t tokens : {249, 251}) {
    auto more = model->newCache(nullptr);
    EXPECT_EQ(unifiedFailure([&] {
                (void)model->prepare(unifiedInput(unifiedPrompt(tokens), image), more, std::nullopt,
                                     LMCommon::PrefillParameters{});
              }),
              "Gemma4 image token count mismatch: encoder produced 250 soft tokens, but the prompt contains " +
                  std::to_string(tokens) + " image tokens.");
    // An offset of 0 shows that the mismatch was raised before the text layers wrote to the cache,
    // so a refused prompt leaves no partial state behind.
    EXPECT_EQ(more[0]->offset(), 0);
  }
}

// The effect of a missing x is checked by comparison: an embedder whose x row 0 is zero, given x =
// 0, must produce what the original produces for x = -1.
TEST(Gemma4UnifiedModel, APatchWithOnlyXAtMinusOneKeepsItsRowAndGetsOnlyTheYPositionRow) {
  const auto model = unifiedModel(unifiedConfig());
  ASSERT_TRUE(model);
  // The cast is unchecked and holds only while the child registered under this name is the unified
  // embedder. The reference points into the model, which must outlive it.
  const auto& embedder = static_cast<const Gemma4UnifiedVisionEmbedder&>(*model->child("vision_embedder"));
  const Array patches = unifiedRandom({1, 2, 6912});
  // Coordinates are listed flat as x, y, x, y: {-1, 3, 5, 1} places patch 0 at (-1, 3) and patch 1
  // at (5, 1).
  auto rows = [&](const Gemma4UnifiedVisionEmbedder& e, std::vector<std::int32_t> xy) {
    return e(patches, Array(xy, {1, 2, 2}));
  };
  // (-1, 3) against (0, 3) with the x table's row 0 zeroed: the same
  // computation when x adds nothing and y adds its row 3.
  const Array onlyY = rows(embedder, {-1, 3, 5, 1});
  Array table = model->child("vision_embedder")->parameter("pos_embedding");
  // The control with the weights intact. Without it the equality below would also hold for an
  // embedder that ignored the x table altogether.
  const Array withX = rows(embedder, {0, 3, 5, 1});
  std::vector<float> values = arrays::contiguous(table).toVector<float>();
  for (std::size_t d = 0; d < 8; ++d) values[d] = 0;  // row 0 of the x table: [0, 0, :]
  // A second embedder takes the changed table, so the model's own weights stay as they are for the
  // visionFeatures checks further down.
  Gemma4UnifiedVisionEmbedder zeroed(*model->configuration().visionConfiguration);
  // The full copy has to come first. In the opposite order it would put the original table back
  // over the zeroed one.
  zeroed.update(model->child("vision_embedder")->parameters(), true);
  zeroed.update(std::map<std::string, Array>{{"pos_embedding", Array(values, table.shape())}}, false);
  const Array expected = rows(zeroed, {0, 3, 5, 1});
  // Patch 1 sits at (5, 1) in all three calls, so the comparison turns on how patch 0 is
  // positioned.
  EXPECT_LT(unifiedGap(onlyY, expected), 1e-5);
  EXPECT_GT(unifiedGap(onlyY, withX), 1e-3);

  // The row is kept; only a row with both coordinates at -1 is padding.
  EXPECT_EQ(model->visionFeatures(patches, Array(std::vector<std::int32_t>{-1, 3, -1, -1}, {1, 2, 2})).dim(0), 1);
  // The mirrored case: x = 4 with y = -1 is also kept, so both rows survive.
  EXPECT_EQ(model->visionFeatures(patches, Array(std::vector<std::int32_t>{4, -1, 5, 1}, {1, 2, 2})).dim(0), 2);
  // A coordinate beyond the position table is refused.
  EXPECT_NE(unifiedFailure([&] {
              (void)rows(embedder, {32, 0, 0, 0});
            }).find("outside the position table"),
            std::string::npos);
  // Padding before a valid row is not understood.
  EXPECT_NE(unifiedFailure([&] {
              (void)model->visionFeatures(patches, Array(std::vector<std::int32_t>{-1, -1, 5, 1}, {1, 2, 2}));
            }).find("only trailing padding"),
            std::string::npos);
}

TEST(Gemma4UnifiedModel, MediaWithoutTheirConfigurationOrTheirTokensAreRefused) {
  const auto withAudio = unifiedModel(unifiedConfig());
  const auto textOnly = unifiedModel(unifiedConfig(false, false));
  const Array frames = unifiedRandom({1, 5, 6});
  // Three of the five frames are real, so the encoder is expected to give 3 soft tokens. The
  // values start as bytes and are converted to Bool on the next line.
  const Array mask(std::vector<std::uint8_t>{1, 1, 1, 0, 0}, {1, 5});
  const LMCommon::LMInput::ProcessedAudio audio{frames, arrays::astype(mask, arrays::Dtype::Bool)};
  // Four patches on a 2 by 2 grid without padding, which makes 4 soft tokens, for the picture and
  // again when reused as a video.
  const LMCommon::LMInput::ProcessedImage image{unifiedRandom({1, 4, 6912}), unifiedPositions(4, 4, 2), std::nullopt};
  struct Case {
    const char* name;
    std::shared_ptr<Gemma4Unified> model;
    LMCommon::LMInput input;
    std::string text;
  };
  // In the first two cases the prompt holds exactly the placeholders the media would need, 3 and
  // 4, so the missing configuration is the one thing left to refuse. The third has the
  // configuration but no audio tokens.
  const std::vector<Case> cases = {
      {"audio without audio_config", textOnly, unifiedInput(unifiedPrompt(0, 3), std::nullopt, audio),
       "Processing error: Audio inputs were provided, but audio_config is missing."},
      {"pictures without vision_config", textOnly, unifiedInput(unifiedPrompt(4), image),
       "Processing error: Vision inputs were provided, but vision_config is missing."},
      {"audio without audio tokens", withAudio, unifiedInput(unifiedPrompt(0), std::nullopt, audio),
       "Gemma4 audio token count mismatch: encoder produced 3 soft tokens, but the prompt contains 0 audio tokens."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caches come from the case's own model, since the cases do not share one.
    auto caches = c.model->newCache(nullptr);
    EXPECT_EQ(
        unifiedFailure([&] { (void)c.model->prepare(c.input, caches, std::nullopt, LMCommon::PrefillParameters{}); }),
        c.text);
  }
  // Three audio tokens take the three real frames.
  auto caches = withAudio->newCache(nullptr);
  EXPECT_NO_THROW((void)withAudio->prepare(unifiedInput(unifiedPrompt(0, 3), std::nullopt, audio), caches, std::nullopt,
                                           LMCommon::PrefillParameters{}));
  // A video of four patches needs four video tokens.
  LMCommon::LMInput video = unifiedInput(unifiedPrompt(0), std::nullopt);
  // The picture's patches and positions are passed as a video, so the text below must name video
  // tokens although the data is the same.
  video.video = LMCommon::LMInput::ProcessedVideo{image.pixels, image.positionIds, std::nullopt};
  auto videoCaches = withAudio->newCache(nullptr);
  EXPECT_EQ(
      unifiedFailure(
          [&] { (void)withAudio->prepare(video, videoCaches, std::nullopt, LMCommon::PrefillParameters{}); }),
      "Gemma4 video token count mismatch: encoder produced 4 soft tokens, but the prompt contains 0 video tokens.");
}

TEST(Gemma4UnifiedModel, ACheckpointWithAHeadAndAudioWeightsLoadsIntoAModelWithoutAudio) {
  const auto full = unifiedModel(unifiedConfig());
  VisionTesting::ScratchFolder folder;
  std::map<std::string, Array> checkpoint;
  // The checkpoint's names carry a "model." prefix that the model's own parameter names lack, so
  // loading has to map one to the other.
  for (const auto& [key, value] : full->flattenedParameters()) checkpoint.emplace("model." + key, value);
  // Guards the checks below: if the checkpoint held no audio weight, finding none after sanitize
  // would prove nothing.
  ASSERT_TRUE(checkpoint.count("model.embed_audio.embedding_projection.weight"));
  checkpoint.emplace("lm_head.weight", unifiedRandom({320, 64}));
  arrays::saveSafetensors(folder.path() / "model.safetensors", checkpoint, {{"format", "mlx"}});

  const auto noAudio = unifiedModel(unifiedConfig(false));
  // sanitize is first checked directly, by the names it lets through. The load that follows takes
  // the same weights from the saved file.
  const LMCommon::WeightMap cleaned = noAudio->sanitize(LMCommon::WeightMap(checkpoint.begin(), checkpoint.end()));
  for (const auto& [key, value] : cleaned) {
    EXPECT_EQ(key.find("embed_audio"), std::string::npos) << key;
    EXPECT_NE(key, "lm_head.weight");
  }
  EXPECT_NO_THROW(LMCommon::loadWeights(folder.path(), *noAudio, std::nullopt, std::nullopt,
                                        LMCommon::WeightFileSelection::automatic));
  // The model with audio keeps its projection, and the text weights arrive.
  const auto withAudio = unifiedModel(unifiedConfig(), 77);
  LMCommon::loadWeights(folder.path(), *withAudio, std::nullopt, std::nullopt,
                        LMCommon::WeightFileSelection::automatic);
  // This model was seeded with 77 and the saved one with 5, so a difference of exactly zero can
  // come only from the file having replaced the random projection.
  EXPECT_EQ(unifiedGap(withAudio->child("embed_audio")->child("embedding_projection")->parameter("weight"),
                       full->child("embed_audio")->child("embedding_projection")->parameter("weight")),
            0.0f);
}

TEST(Gemma4UnifiedConfiguration, TopLevelTextKeysTheEndOfAudioFallbackAndThePatchDefaults) {
  PlainValue json = unifiedConfig();
  // The text settings themselves become the outer object here, with no text_config inside, so
  // decode has to find them at the top level.
  PlainValue top = json["text_config"];
  top["model_type"] = "gemma4_unified";
  top["eoa_token_index"] = 262144;
  // The patch side is 4 × 14 = 56, and a patch holds 56 × 56 × 3 = 9408 values. Both differ from
  // the defaults of 48 and 6912, so the results must come from these keys.
  top["vision_config"] = {{"pooling_kernel_size", 4}, {"patch_size", 14}};
  const auto c = Gemma4UnifiedConfiguration::decode(top);
  EXPECT_EQ(c.textConfiguration.hiddenSize, json["text_config"]["hidden_size"].get<std::int64_t>());
  EXPECT_EQ(c.textConfiguration.numHiddenLayers, 8);
  EXPECT_EQ(c.eoaTokenId, 262144);
  ASSERT_TRUE(c.visionConfiguration);
  EXPECT_EQ(c.visionConfiguration->modelPatchSize(), 56);
  EXPECT_EQ(c.visionConfiguration->patchDimensions(), 9408);
  EXPECT_FALSE(c.audioConfiguration);
  // eoa_token_index is still present with 262144, so a result of 5 shows that eoa_token_id wins
  // when both are given.
  top["eoa_token_id"] = 5;
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(top).eoaTokenId, 5);
}
