// The Mistral3 model: the query-scale table and its period's fallbacks, the
// tiny folder against the double-precision reference (the merged picture
// tokens, a picture prompt past the sliding window, cached decoding after a
// chunked prefill), the weight sanitising with inverse scales, and what is
// refused at creation and at the first call.
#include "../pixtral/PixtralFixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/mistral3/Mistral3Model.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMText/registry/RopeParameters.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;
using VisionTesting::Matrix;

namespace {

// Starting sizes for the folders and configurations in the tests below. The feature layer counts
// from the end, so -2 takes the vision tower's output one layer before the last.
tinymodel::PixtralVisionSizes mistral3Sizes() {
  tinymodel::PixtralVisionSizes sizes;
  sizes.mistral3 = true;
  sizes.featureLayer = -2;
  return sizes;
}

// Parsed afresh on each call, so a test can erase or overwrite keys in its copy without changing
// what the next case starts from.
LMCommon::PlainValue mistral3Config() {
  return LMCommon::PlainValue::parse(
      tinymodel::pixtralVisionConfigJSON(VisionTesting::pixtralTextOptions(), mistral3Sizes()));
}

// Turns creation into a string that can be compared: the exception's text when the creator throws,
// and two different words for the other outcomes. A type missing from the registry therefore gives
// "no row" and cannot pass for a successful creation.
std::string mistral3CreationFailure(const LMCommon::PlainValue& config) {
  for (auto& [key, creator] : VLMTypeRegistry::rows())
    if (key == "mistral3") try {
        (void)creator(config.dump());
        return "no error";
      } catch (const std::exception& e) {
        return e.what();
      }
  return "no row";
}

// Casting to float32 first lets the callers compare plain floats whatever type the array was
// computed in.
std::vector<float> mistral3Values(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

}  // namespace

TEST(Mistral3Model, TheQueryScaleTableAndItsPeriod) {
  // beta 0.1, M 16384: one step up every 16384 positions.
  const struct {
    std::int64_t position;
    // The scale is 1 + beta * ln(1 + position / M) with whole-number division. For 32768 that is
    // 32768 / 16384 = 2, so 1 + 0.1 * ln 3, about 1.1099; 32767 still divides to 1 and gives about
    // 1.0693. The rows sit on both sides of each step to catch a rounded or fractional division.
    double scale;
  } rows[] = {{0, 1.0},
              {16383, 1.0},
              {16384, 1 + 0.1 * std::log(2.0)},
              {32767, 1 + 0.1 * std::log(2.0)},
              {32768, 1 + 0.1 * std::log(3.0)},
              {49151, 1 + 0.1 * std::log(3.0)}};
  // Asks for a single position starting at the row's offset, so the first value is the scale of
  // exactly that position.
  for (const auto& row : rows)
    EXPECT_NEAR(mistral3Values(LMText::llama4AttentionScale(row.position, 1, std::make_pair(0.1f, std::int64_t{16384}),
                                                            arrays::Dtype::Float32))[0],
                row.scale, 1e-6)
        << row.position;

  // The period: an integer "original_max_position_embeddings", else
  // "max_position_embeddings", else 4096; no beta, no scale.
  const struct {
    const char* name;
    // Null here means the key is not written at all. The value 16384.0 is numerically equal to the
    // integer, yet it is passed over and the period falls back to 8192.
    LMCommon::PlainValue original;
    std::optional<std::int64_t> maxPositions;
    std::optional<std::int64_t> period;
  } cases[] = {
      {"integer", 16384, 8192, 16384},
      {"written as a float", 16384.0, 8192, 8192},
      {"neither", nullptr, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = mistral3Config();
    auto& text = config["text_config"];
    // The whole object is replaced, so no period from the fixture's own rope parameters can leak
    // into a case.
    text["rope_parameters"] = {{"rope_theta", 1000.0}, {"llama_4_scaling_beta", 0.1}};
    if (!c.original.is_null()) text["rope_parameters"]["original_max_position_embeddings"] = c.original;
    // Erased before the optional write below; a value left by the fixture would hide the 4096
    // fallback in the last case.
    text.erase("max_position_embeddings");
    if (c.maxPositions) text["max_position_embeddings"] = *c.maxPositions;
    const auto scaling = Mistral3VLMConfiguration::decode(config).textConfig.queryScaling();
    // A fatal check, because the next lines dereference the optional.
    ASSERT_TRUE(scaling);
    EXPECT_FLOAT_EQ(scaling->first, 0.1f);
    EXPECT_EQ(scaling->second, *c.period);
  }
  auto config = mistral3Config();
  // Only the beta goes, the other rope parameters stay, so its absence alone must switch the
  // scaling off.
  config["text_config"]["rope_parameters"].erase("llama_4_scaling_beta");
  EXPECT_FALSE(Mistral3VLMConfiguration::decode(config).textConfig.queryScaling());
}

TEST(Mistral3Model, MergedPictureTokensAPromptPastTheWindowAndCachedDecodingEqualTheReference) {
  VisionTesting::PixtralFolder tiny(mistral3Sizes());
  auto model = std::dynamic_pointer_cast<Mistral3VLM>(tiny.context.model);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::mistral);
  // Reads the same folder the model was loaded from, so both sides compute with identical weights
  // and differ only in code and precision.
  const VisionTesting::PixtralReference reference(tiny.folder.path());
  // 32 × 24 pixels: 8 × 6 patches merged into 4 × 3 tokens.
  const std::int64_t H = 32, W = 24;
  const auto picture = VisionTesting::pixtralRandomPicture(H, W, 8);
  const Array pixels = VisionTesting::pixtralPixels(picture, H, W);
  const Matrix features = reference.features(picture, H, W);
  // One row per merged token. The 48 patches are joined in 2 × 2 squares, and 48 / 4 = 12.
  ASSERT_EQ(features.size(), 12u);

  // 19 positions against a window of 4 and a scale period of 3.
  const std::vector<std::int32_t> ids = VisionTesting::pixtralPrompt(12);
  const Array tokens(ids, {1, static_cast<std::int64_t>(ids.size())});
  const Array embeddings = model->inputEmbeddings(tokens, pixels, {{H, W}});
  // No cache is passed: the whole prompt runs in one pass over the merged embeddings. This checks
  // masks and scales apart from the cached path, which is compared with the same reference further
  // down.
  const Array full = model->languageModel().callAsFunction(tokens, nullptr, embeddings);
  EXPECT_LT(VisionTesting::pixtralRelativeError(VisionTesting::pixtralRows(full), reference.logits(ids, features)),
            1e-3);
  VisionTesting::expectCachedDecodingFollowsTheReference(*model, reference, ids, pixels, features);

  // The merge needs one image token per merged square; a cache list shorter
  // than the layers is refused.
  auto caches = model->newCache(nullptr);
  // The prompt is one image token short of the 12 features. Only VLMError is caught, so another
  // exception type would also fail the test.
  try {
    (void)model->prepare(VisionTesting::pixtralPictureInput(VisionTesting::pixtralPrompt(11), pixels), caches,
                         std::nullopt, LMCommon::PrefillParameters{});
    ADD_FAILURE() << "11 image tokens took 12 features";
  } catch (const VLMError& e) {
    EXPECT_EQ(e.text(),
              "Image token count (11) does not match image patches (12). Ensure the processor adds exactly "
              "numImagePatches image tokens.");
  }
  // An empty list and one with two caches for three layers. Both must end in a KVCacheError, so an
  // empty list is not taken as a request to run without caches.
  for (std::size_t keep : {std::size_t{0}, std::size_t{2}}) {
    auto shortList = model->newCache(nullptr);
    shortList.resize(keep);
    EXPECT_THROW((void)model->prepare(VisionTesting::pixtralPictureInput(ids, pixels), shortList, std::nullopt,
                                      LMCommon::PrefillParameters{}),
                 LMCommon::KVCacheError)
        << keep;
  }
}

TEST(Mistral3Model, SanitizeRewritesKeysAndDequantisesWeightsWithInverseScales) {
  VisionTesting::PixtralFolder tiny(mistral3Sizes());
  auto model = std::dynamic_pointer_cast<Mistral3VLM>(tiny.context.model);
  ASSERT_TRUE(model);
  const struct {
    const char* key;
    const char* expected;  // empty: dropped
  } cases[] = {
      {"model.language_model.layers.0.mlp.up_proj.weight", "language_model.model.layers.0.mlp.up_proj.weight"},
      {"lm_head.weight", "language_model.lm_head.weight"},
      {"vision_tower.transformer.layers.0.attention.q_proj.weight",
       "vision_tower.vision_model.transformer.layers.0.attention.q_proj.weight"},
      {"model.vision_projection.linear_1.weight", "multi_modal_projector.linear_1.weight"},
      {"vision_tower.vision_model.patch_conv.weight", "vision_tower.vision_model.patch_conv.weight"},
      {"model.language_model.layers.0.self_attn.q_proj.activation_scale", ""},
      {"model.language_model.layers.0.self_attn.rotary_emb.inv_freq", ""},
      {"model.language_model.layers.0.self_attn.k_proj.weight_scale_inv", ""},  // no weight of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each key is alone in its map, so the result shows what happens to that key without help from
    // a partner. The values play no part.
    const auto out = model->sanitize(LMCommon::WeightMap{{c.key, arrays::ones({2})}});
    if (*c.expected) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out.begin()->first, c.expected);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }

  // The product replaces the raw weight whether the raw weight reached its
  // key first (here under its rewritten name) or not at all.
  const std::string raw = "model.language_model.layers.0.self_attn.q_proj.weight";
  const std::string target = "language_model.model.layers.0.self_attn.q_proj.weight";
  const Array weight(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  // A single value broadcasts over the whole 2 × 3 weight, so each entry is halved: 1 becomes 0.5
  // and 6 becomes 3.
  const Array scale(std::vector<float>{0.5f}, {1});
  for (bool rawFirst : {false, true}) {
    SCOPED_TRACE(rawFirst);
    LMCommon::WeightMap weights{{raw, weight}, {raw + "_scale_inv", scale}};
    // Zeros under the target key make the outcome visible: if the entry already there won over the
    // product, the values below would be zeros.
    if (rawFirst) weights.emplace(target, arrays::zeros({2, 3}));
    const auto out = model->sanitize(weights);
    // One entry left means that the raw name and its scale are both gone, not kept beside the
    // product.
    ASSERT_EQ(out.size(), 1u);
    // Exact comparison works because halves of small integers have exact float values.
    EXPECT_EQ(mistral3Values(out.at(target)), (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3}));
  }
  try {
    (void)model->sanitize(LMCommon::WeightMap{{raw, weight}, {raw + "_scale_inv", arrays::ones({2})}});
    ADD_FAILURE() << "a scale of 2 values broadcast onto [2, 3]";
  } catch (const VLMError& e) {
    EXPECT_NE(e.text().find("does not broadcast"), std::string::npos) << e.text();
  }
}

TEST(Mistral3Model, ConfigurationsItCannotRunAreRefusedAtCreation) {
  // The unchanged configuration must be accepted first; otherwise the refusals below could come
  // from something other than their one change.
  EXPECT_EQ(mistral3CreationFailure(mistral3Config()), "no error");
  const struct {
    const char* name;
    std::function<void(LMCommon::PlainValue&)> change;
    const char* part;
  } cases[] = {
      {"no base", [](auto& c) { c["text_config"]["rope_parameters"].erase("rope_theta"); },
       "rope_parameters['rope_theta'] is required"},
      {"a top-level base only",
       [](auto& c) {
         c["text_config"].erase("rope_parameters");
         // A base written directly in the text configuration does not stand in for the one
         // expected inside the rope parameters.
         c["text_config"]["rope_theta"] = 1000.0;
       },
       "rope_parameters['rope_theta'] is required"},
      {"feature layer", [](auto& c) { c["vision_feature_layer"] = -4; }, "vision_feature_layer -4 lies outside"},
      {"image token", [](auto& c) { c["image_token_index"] = std::int64_t{1} << 32; }, "32-bit token id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = mistral3Config();
    c.change(config);
    const std::string failure = mistral3CreationFailure(config);
    // An accepted configuration yields "no error", which contains none of the expected parts, so
    // it fails here too.
    EXPECT_NE(failure.find(c.part), std::string::npos) << failure;
  }
}

TEST(Mistral3Model, TheLayerTypesDecideTheLayersTheirCachesAndKeyValueHeads) {
  // Four entries against num_hidden_layers 3: four layers, the sliding ones
  // with caches bounded by the window.
  auto config = mistral3Config();
  config["text_config"]["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention",
                                          "global_attention"};
  std::shared_ptr<LMCommon::LanguageModel> created;
  for (auto& [key, creator] : VLMTypeRegistry::rows())
    if (key == "mistral3") created = creator(config.dump());
  // A borrowed pointer: the shared pointer above owns the model and must outlive its use.
  auto* model = dynamic_cast<Mistral3VLM*>(created.get());
  ASSERT_TRUE(model);
  // Four entries of 2, one for each listed layer type, where num_hidden_layers would give three.
  EXPECT_EQ(model->kvHeads(), (std::vector<std::int64_t>(4, 2)));
  EXPECT_EQ(model->newCache(nullptr).size(), 4u);
  EXPECT_EQ(model->languageModel().swaIdx(), std::size_t{0});
  // The first entry that is not sliding stands at index 1, the first sliding one at index 0.
  EXPECT_EQ(model->languageModel().faIdx(), 1u);
}
