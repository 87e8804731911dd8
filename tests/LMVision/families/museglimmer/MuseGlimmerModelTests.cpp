// The MuseGlimmer assembly on random weights, created through the model-type
// registry from a config.json as a folder holds it: the prepared logits of a
// prompt with a picture against the text model run over embeddings spliced
// by hand, chunked prefill and cached decoding against the full pass, the
// feature-count error, the weight renaming and the chat conventions (the
// tiny folder's prompts are checked in MuseGlimmerFolderTests.cpp).
#include <LMVision/VLMError.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerModel.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <random>

using arrays::Array;
using LMCommon::THW;

namespace MuseGlimmerModelTesting {

// The sizes depend on each other: "out_hidden_size" 64 is the vision width 16 times the 2 × 2
// patches of a merged token. Ids 30 and 31 lie inside the vocabulary of 40, so they also have
// embeddings of their own. With no layer types given, layers 0 to 2 are sliding and layer 3 is
// full.
const char* tinyConfig = R"({"model_type": "muse_glimmer", "image_token_id": 30, "video_token_id": 31,
  "out_hidden_size": 64, "projector_hidden_size": 8,
  "text_config": {"vocab_size": 40, "hidden_size": 16, "intermediate_size": 24, "num_hidden_layers": 4,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8, "sliding_window": 3,
    "final_logit_softcapping": 3.0},
  "vision_config": {"hidden_size": 16, "intermediate_size": 20, "num_attention_heads": 2, "num_hidden_layers": 2,
    "patch_size": 2, "patch_temporal": 1, "merge_size": 2, "pos_emb_height": 4, "pos_emb_width": 4}})";

// Goes through the registry rows instead of the constructor, so the registration is tested too. A
// missing key or a creator that returns another type ends in null, which the cast passes on.
std::shared_ptr<LMVision::MuseGlimmer> createTiny(unsigned seed) {
  std::shared_ptr<LMCommon::LanguageModel> created;
  for (auto& [key, creator] : LMVision::VLMTypeRegistry::rows())
    if (key == "muse_glimmer") created = creator(tinyConfig);
  auto model = std::dynamic_pointer_cast<LMVision::MuseGlimmer>(created);
  if (!model) return nullptr;
  // All weights are replaced, drawn from a seeded generator, so that each test has a repeatable
  // model of its own.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.4f);
  std::map<std::string, Array> flat;
  for (const auto& [key, value] : model->flattenedParameters()) {
    std::vector<float> v(static_cast<std::size_t>(value.size()));
    for (float& x : v) x = normal(rng);
    flat.emplace(key, Array(v, value.shape()));
  }
  model->update(flat);
  return model;
}

// Converts first, so logits held in another element type can be read as floats.
std::vector<float> floats(const Array& a) { return arrays::astype(a, arrays::Dtype::Float32).toVector<float>(); }

// The lengths are compared before the values, so a result with too many or too few positions fails
// instead of being read out of bounds.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, double tolerance, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
}

// Two pictures' rows: a 4 × 2 grid (two tokens) and a 2 × 2 one (one).
struct Picture {
  Array pixels;
  std::vector<THW> grids{THW(1, 4, 2), THW(1, 2, 2)};
  Picture() {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Twelve rows of twelve values: the grids need 4 × 2 + 2 × 2 = 12 patches, and a patch is 3
    // channels × 2 × 2 pixels. Both pictures share the array, and only the grids say where the
    // second begins.
    std::vector<float> v(12 * 12);
    for (float& x : v) x = uniform(rng);
    pixels = Array(v, {12, 12});
  }
};

TEST(MuseGlimmerModel, APromptWithPicturesEqualsTheTextModelOverSplicedEmbeddings) {
  const auto model = createTiny(1);
  ASSERT_TRUE(model);
  const Picture picture;
  // Image tokens 30 (two) and a video token 31 (one) take the three features.
  const std::vector<int> ids{5, 30, 30, 7, 31, 12, 3, 19};
  const auto L = static_cast<std::int64_t>(ids.size());
  const Array tokens(ids, {1, L});

  // By hand: embed_norm(embed_tokens(ids)), rows 1, 2, 4 replaced by the
  // normalised projected features.
  const auto& language = model->languageModel();
  const Array features = model->imageFeatures(picture.pixels, picture.grids);
  // Three features, two from the first picture and one from the second, already at the text width
  // of 16.
  ASSERT_EQ(features.shape(), (arrays::Shape{3, 16}));
  const Array e = arrays::reshape(language.embed(tokens), {L, 16});
  std::vector<Array> rows;
  int next = 0;
  // The next feature is taken at each id of 30 or above, which in this prompt are just the
  // placeholders: positions 1, 2 and 4 get features 0, 1 and 2. The comma matters, as the slice
  // must be cut before the counter moves on.
  for (std::int64_t i = 0; i < L; ++i)
    rows.push_back(ids[i] >= 30 ? arrays::sliceAxis(features, 0, next, next + 1) : arrays::sliceAxis(e, 0, i, i + 1)),
        next += ids[i] >= 30;
  const Array spliced = arrays::expandDims(arrays::concatenate(rows, 0), 0);
  // The uncached pass over the spliced rows is the yardstick for both prefill settings.
  const std::vector<float> full = floats(language(std::nullopt, nullptr, spliced));

  // Runs once with no step size and once with 3, which is shorter than the eight-token prompt. How
  // the prompt is divided must not change the logits.
  for (const std::optional<std::int64_t> step : {std::optional<std::int64_t>(), std::optional<std::int64_t>(3)}) {
    auto caches = model->newCache(nullptr);
    LMCommon::PrefillParameters prefill;
    prefill.stepSize = step;
    LMCommon::LMInput input(LMCommon::LMInput::Text(tokens),
                            LMCommon::LMInput::ProcessedImage{picture.pixels, std::nullopt, picture.grids});
    const auto result = model->prepare(input, caches, std::nullopt, prefill);
    // The prompt has to be consumed completely: prepare() returns logits, not tokens left for the
    // caller to run.
    ASSERT_TRUE(std::holds_alternative<LMCommon::LMOutput>(result.value));
    const std::vector<float> last = floats(std::get<LMCommon::LMOutput>(result.value).logits);
    // Forty values are the logits of one position, so they are compared with the last row of the
    // full pass.
    ASSERT_EQ(last.size(), 40u);
    expectClose(last, std::vector<float>(full.end() - 40, full.end()), 2e-4, "prepared logits");

    // One more token through the caches equals the full pass over all nine.
    const std::vector<float> step9 = floats(model->callAsFunction(Array(std::vector<int>{22}, {1, 1}), &caches));
    // The new token goes through embed(), because the model does not normalise embeddings it is
    // handed.
    const Array all = arrays::concatenate({spliced, language.embed(Array(std::vector<int>{22}, {1, 1}))}, 1);
    const std::vector<float> want = floats(language(std::nullopt, nullptr, all));
    expectClose(step9, std::vector<float>(want.end() - 40, want.end()), 2e-4, "cached step");
  }
}

TEST(MuseGlimmerModel, MismatchedFeatureCountsAreRefusedWithTheirCounts) {
  const auto model = createTiny(3);
  const Picture picture;
  // The message is part of what is tested, which a plain throw check would not see. One image
  // token meets the three features of the two pictures.
  try {
    model->inputEmbedding(Array(std::vector<int>{5, 30, 7}, {1, 3}), picture.pixels, picture.grids);
    FAIL() << "no error";
  } catch (const LMVision::VLMError& error) {
    EXPECT_STREQ(error.what(), "Processing error: Image features and image tokens do not match: tokens=1, features=3");
  }
  // Without pixels the image tokens keep their own embeddings.
  const Array plain = model->inputEmbedding(Array(std::vector<int>{5, 30}, {2}), std::nullopt, {});
  EXPECT_EQ(plain.shape(), (arrays::Shape{1, 2, 16}));
}

TEST(MuseGlimmerModel, CheckpointKeysAndConventions) {
  const auto model = createTiny(4);
  LMCommon::WeightMap weights;
  // Renaming looks at keys only, so one small array can stand for each weight.
  const Array one = arrays::zeros({1}, arrays::Dtype::Float32);
  for (const char* key :
       {"model.language_model.layers.0.mlp.up_proj.weight", "model.vision_tower.ln_pre.weight", "lm_head.weight",
        "vision_projection.weight", "model.language_model.layers.0.self_attn.rotary_emb.inv_freq"})
    weights.emplace(key, one);
  std::vector<std::string> keys;
  for (const auto& [key, value] : model->sanitize(weights)) keys.push_back(key);
  // Five keys go in and four come out, as the rotary "inv_freq" is dropped. The text weights move
  // under "language_model.", the tower loses its "model." prefix and the projection keeps its
  // name.
  EXPECT_EQ(keys, (std::vector<std::string>{"language_model.lm_head.weight",
                                            "language_model.model.layers.0.mlp.up_proj.weight",
                                            "vision_projection.weight", "vision_tower.ln_pre.weight"}));
  EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::atem);
  const auto reasoning = model->reasoningConfig();
  ASSERT_TRUE(reasoning);
  EXPECT_EQ(reasoning->startDelimiter, "to=self<|message|>");
  EXPECT_EQ(reasoning->endDelimiter, "<|eom|>");
  EXPECT_TRUE(reasoning->isSpecialToken);
  // One entry for each of the four text layers.
  EXPECT_EQ(model->kvHeads().size(), 4u);
}

}  // namespace MuseGlimmerModelTesting
