// The PaliGemma model on a tiny random folder loaded as the helper loads it:
// the tower and the whole prompt pass against an independent
// double-precision computation, the two-way prompt pass and causal decoding
// after it, where the picture's features land, the checkpoint cleaning, and
// what is refused at creation and before a run.
#include "PaliGemmaFixture.hpp"
#include "PaliGemmaReference.hpp"

#include <LMVision/VLMError.hpp>

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace LMVision;
using arrays::Array;
using LMCommon::LMInput;
using Rows = VisionTesting::PaliGemmaReference::Rows;

namespace {

// The two sixteens are different quantities: the side is in pixels, while the patch count is 4 × 4
// patches of 4 pixels. Changing the side changes the patch count too.
constexpr std::int64_t paliSide = 16, paliPatches = 16;

// A fixed seed gives the same picture on each call, so separate passes can be compared. The values
// lie channels first, 3 × 16 × 16 = 768 of them, in doubles for the reference; paliPixels narrows
// them to floats for the model.
std::vector<double> paliPicture(std::uint32_t seed = 3) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> values(static_cast<std::size_t>(3 * paliSide * paliSide));
  for (double& v : values) v = uniform(random);
  return values;
}

// A count above 1 repeats the same picture along the batch axis, which the refusal test uses to
// offer two pictures.
Array paliPixels(const std::vector<double>& picture, std::int64_t count = 1) {
  std::vector<float> values;
  for (std::int64_t i = 0; i < count; ++i) values.insert(values.end(), picture.begin(), picture.end());
  return Array(values, {count, 3, paliSide, paliSide});
}

// N image tokens, the beginning of sequence, text, a padding token, text.
std::vector<std::int32_t> paliPrompt(std::int32_t lastText = 45) {
  // The image tokens fill positions 0 to 15 and the six ids below take 16 to 21, so the prompt has
  // 22 tokens, with the padding at 19 and `lastText` at 21.
  std::vector<std::int32_t> ids(paliPatches, static_cast<std::int32_t>(tinymodel::paliGemmaImageTokenId()));
  for (std::int32_t id : {300, 40, 41, static_cast<std::int32_t>(tinymodel::paliGemmaPadTokenId()), 42, lastText})
    ids.push_back(id);
  return ids;
}

// The mask is all ones, the padding token included. Without `withMask` it stays empty, which is
// the input the "no mask" refusal needs.
LMInput paliInput(const std::vector<std::int32_t>& ids, const Array& pixels, bool withMask = true) {
  const auto L = static_cast<std::int64_t>(ids.size());
  std::optional<Array> mask;
  if (withMask) mask = arrays::ones({1, L}, arrays::Dtype::Int8);
  return LMInput(
      LMInput::Text(Array(ids, {1, L}), mask),
      LMInput::ProcessedImage{pixels, std::nullopt, std::vector<LMCommon::THW>{LMCommon::THW(1, paliSide, paliSide)}});
}

// Every axis but the last is folded into the row count: logits of shape [1, 22, 320] become 22
// rows of 320. The last axis must not be empty, as it is the divisor.
Rows paliRows(const Array& a) {
  const Array flat = arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32));
  const std::int64_t width = a.dim(-1), count = a.size() / width;
  const auto values = flat.toVector<float>();
  Rows out(static_cast<std::size_t>(count));
  for (std::int64_t r = 0; r < count; ++r) out[r].assign(values.begin() + r * width, values.begin() + (r + 1) * width);
  return out;
}

// The largest difference relative to the expected rows' largest magnitude.
double paliRelativeError(const Rows& actual, const Rows& expected) {
  // A size mismatch is recorded as a failure without stopping, and the loops then stay within the
  // part both sides have.
  EXPECT_EQ(actual.size(), expected.size());
  // The tiny starting scale keeps the final division defined when the expected rows are empty or
  // all zero.
  double worst = 0, scale = 1e-9;
  for (std::size_t r = 0; r < std::min(actual.size(), expected.size()); ++r)
    for (std::size_t c = 0; c < std::min(actual[r].size(), expected[r].size()); ++c) {
      worst = std::max(worst, std::fabs(actual[r][c] - expected[r][c]));
      scale = std::max(scale, std::fabs(expected[r][c]));
    }
  // One scale serves all rows: a worst difference of 0.002 against a largest expected value of 10
  // gives 2e-4, so small entries are not judged by their own size.
  return worst / scale;
}

// An EXPECT is used because a fatal assertion cannot return from a function with a result; a
// result of the wrong kind records a failure and yields an empty array.
Array paliLogitsOf(const LMCommon::PrepareResult& result) {
  const auto* output = std::get_if<LMCommon::LMOutput>(&result.value);
  EXPECT_NE(output, nullptr);
  return output ? output->logits : Array();
}

// `count` must not exceed the number of rows, or the start would lie before the first one.
Rows paliLastRows(const Rows& rows, std::size_t count) {
  return Rows(rows.end() - static_cast<long>(count), rows.end());
}

}  // namespace

TEST(PaliGemmaModel, TowerPromptPassAndDecodingEqualTheReference) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.model);
  const VisionTesting::PaliGemmaReference reference(tiny.folder.path());
  const auto picture = paliPicture();

  // The tower is called directly here and takes channels last, so [1, 3, 16, 16] becomes [1, 16,
  // 16, 3]. The prepare calls below get the channels-first pixels instead.
  const Array channelsLast = arrays::transpose(paliPixels(picture), {0, 2, 3, 1});
  const auto tower = tiny.model->visionTower().visionModel()(channelsLast);
  EXPECT_EQ(tower.features.shape(), (arrays::Shape{1, paliPatches, 32}));
  EXPECT_LT(paliRelativeError(paliRows(tower.features), reference.towerFeatures(picture)), 1e-4);

  // The prompt in one pass, reporting its progress once.
  const auto prompt = paliPrompt();
  // The tiny model has two text layers, hence two caches. They are filled by the prompt pass and
  // reused for the decoding steps, so the order of these blocks matters.
  auto caches = tiny.model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 2u);
  int reports = 0;
  LMCommon::PrefillParameters prefill;
  // For a prompt run in one piece, done and total are both its full length of 22, picture tokens
  // included.
  prefill.progress = [&](std::int64_t done, std::int64_t total) {
    ++reports;
    EXPECT_EQ(done, static_cast<std::int64_t>(prompt.size()));
    EXPECT_EQ(total, done);
  };
  // The pass returns logits for all 22 positions, not just the last, so the two-way attention is
  // checked over the whole prompt.
  const Array logits =
      paliLogitsOf(tiny.model->prepare(paliInput(prompt, paliPixels(picture)), caches, std::nullopt, prefill));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(logits.shape(), (arrays::Shape{1, static_cast<std::int64_t>(prompt.size()), 320}));
  const Rows expected = reference.logits(prompt, picture, prompt.size());
  EXPECT_LT(paliRelativeError(paliRows(logits), expected), 1e-4);

  // Two decoded tokens, one step each: they see the prompt and what came
  // before them only.
  std::vector<std::int32_t> longer = prompt;
  longer.insert(longer.end(), {50, 51});
  // The sequence grows to 24 ids while the last argument stays at the prompt's 22. The last two
  // rows are what decoding 50 and then 51 must give.
  const Rows decodedExpected = paliLastRows(reference.logits(longer, picture, prompt.size()), 2);
  Rows stepped;
  // Each step passes one id and relies on the cache holding all that came before, so the ids must
  // go in this order.
  for (std::int32_t id : {50, 51})
    stepped.push_back(paliRows(tiny.model->callAsFunction(Array(std::vector<std::int32_t>{id}, {1, 1}), &caches))[0]);
  EXPECT_LT(paliRelativeError(stepped, decodedExpected), 1e-4);

  // The same two tokens in one call on a filled cache are causal: the
  // first does not see the second.
  auto again = tiny.model->newCache(nullptr);
  (void)tiny.model->prepare(paliInput(prompt, paliPixels(picture)), again, std::nullopt, LMCommon::PrefillParameters{});
  // A fresh cache filled by the prompt alone is needed, because the first one already holds 50 and
  // 51. Matching the stepped rows shows that the two-way rule of the prompt does not carry over to
  // a longer call on a filled cache.
  const Rows both = paliRows(tiny.model->callAsFunction(Array(std::vector<std::int32_t>{50, 51}, {1, 2}), &again));
  EXPECT_LT(paliRelativeError(both, decodedExpected), 1e-4);
}

// The check runs backwards from the others: the error must be large. Under causal attention,
// positions 0 and 1 could not depend on position 21 and the two runs would give equal rows.
TEST(PaliGemmaModel, TheWholePromptAttendsBothWaysOnAnEmptyCache) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.model);
  const Array pixels = paliPixels(paliPicture());
  // Each run makes its own caches, since a second prompt on a filled cache would no longer be the
  // case under test.
  auto firstRows = [&](std::int32_t lastText) {
    auto caches = tiny.model->newCache(nullptr);
    const Array logits = paliLogitsOf(tiny.model->prepare(paliInput(paliPrompt(lastText), pixels), caches, std::nullopt,
                                                          LMCommon::PrefillParameters{}));
    // Positions 0 and 1 are kept from the sequence axis, as far as possible from the token that
    // changes.
    return paliRows(arrays::sliceAxis(logits, 1, 0, 2));
  };
  // Only the last prompt token differs; the image positions 0 and 1 see it.
  EXPECT_GT(paliRelativeError(firstRows(45), firstRows(46)), 1e-3);
}

// The merge is tested alone, on a model built straight from a configuration with no weights
// loaded; features, embeddings and ids are all made up here.
TEST(PaliGemmaModel, FeaturesLandOnTheirOwnPositionsOnly) {
  // N = 256 (a 64-pixel picture of 4-pixel patches); a placeholder at
  // position 300 gets zeros, a padding token zeros, text its embedding.
  const LMCommon::PlainValue json = LMCommon::JSON5Reader::parse(R"({
    model_type: "paligemma", vocab_size: 64, ignore_index: -100, image_token_index: 60, hidden_size: 4,
    pad_token_id: 0,
    text_config: {model_type: "gemma", hidden_size: 4, num_hidden_layers: 1, intermediate_size: 8,
                  num_attention_heads: 1, num_key_value_heads: 1, vocab_size: 64},
    vision_config: {model_type: "siglip_vision_model", hidden_size: 4, num_hidden_layers: 1, intermediate_size: 8,
                    num_attention_heads: 1, patch_size: 4, projection_dim: 4, image_size: 64}})");
  const PaliGemma model(PaliGemmaConfiguration::decode(json));
  // 64 / 4 = 16 patches a side, and 16 × 16 = 256. The loops and the expected values below rely on
  // this count.
  ASSERT_EQ(model.configuration().patchCount(), 256);
  const std::int64_t L = 310, H = 4;
  std::vector<std::int32_t> ids(static_cast<std::size_t>(L), 7);
  for (std::size_t i = 0; i < 256; ++i) ids[i] = 60;
  ids[256] = 2;  // beginning of sequence
  ids[257] = 0;  // padding
  // A placeholder beyond the 256 features has none to receive, so it must come out as zeros rather
  // than keep its embedding.
  ids[300] = 60;
  std::vector<float> features(256 * H), embeddings(static_cast<std::size_t>(L * H));
  // Features count up from 1 and embeddings down from -1, so the sign of a merged value tells its
  // source and a zero can only mean a blanked position.
  for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i + 1);
  for (std::size_t i = 0; i < embeddings.size(); ++i) embeddings[i] = -static_cast<float>(i + 1);
  const Rows merged = paliRows(
      model.mergeImageFeatures(Array(features, {1, 256, H}), Array(embeddings, {1, L, H}), Array(ids, {1, L})));
  ASSERT_EQ(merged.size(), static_cast<std::size_t>(L));
  for (std::size_t p = 0; p < merged.size(); ++p)
    for (std::size_t d = 0; d < static_cast<std::size_t>(H); ++d) {
      // The later rules override the earlier ones. Position 0 starts with feature 1 / 2 = 0.5,
      // position 258 keeps its embedding -(258 × 4 + 1) = -1033, and 257 and 300 end at zero.
      double expected = embeddings[p * H + d];
      if (p < 256) expected = features[p * H + d] / 2.0;  // divided by √hidden_size
      if (p == 257 || p == 300) expected = 0;
      ASSERT_FLOAT_EQ(merged[p][d], expected) << "position " << p;
    }
}

// Cleaning is called directly on a small hand-made map, so the loaded folder serves only to supply
// a model.
TEST(PaliGemmaModel, CleaningTurnsThePatchWeightAndDropsPositionIdsAndRotaryTables) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.model);
  const std::string patch = "vision_tower.vision_model.embeddings.patch_embedding.weight";
  // These 14-pixel patches are not the tiny model's 4-pixel ones, so cleaning has to cope with the
  // weight it is handed and not only with the loaded sizes.
  LMCommon::WeightMap weights{{patch, arrays::zeros({1152, 3, 14, 14})},
                              {"vision_tower.vision_model.embeddings.position_ids", arrays::zeros({1, 16})},
                              {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", arrays::zeros({8})},
                              {"language_model.model.norm.weight", arrays::zeros({32})}};
  LMCommon::WeightMap cleaned = tiny.model->sanitize(weights);
  // Four entries go in; the position ids and the rotary table are dropped, leaving the patch
  // weight and the norm.
  EXPECT_EQ(cleaned.size(), 2u);
  // The channel axis moves from second to last place, the layout the tower's input has as well.
  EXPECT_EQ(cleaned.at(patch).shape(), (arrays::Shape{1152, 14, 14, 3}));
  EXPECT_EQ(cleaned.count("language_model.model.norm.weight"), 1u);
  // Already channels last: kept.
  cleaned = tiny.model->sanitize(LMCommon::WeightMap{{patch, arrays::zeros({1152, 14, 14, 3})}});
  // Cleaning must be repeatable: turning a converted weight again would scramble its axes.
  EXPECT_EQ(cleaned.at(patch).shape(), (arrays::Shape{1152, 14, 14, 3}));
}

TEST(PaliGemmaModel, RefusesBadInputBeforeAnythingRuns) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.model);
  const Array one = paliPixels(paliPicture());
  const auto prompt = paliPrompt();
  // The first 10 ids are all image tokens, 6 short of the 16 the picture needs.
  const std::vector<std::int32_t> tooShort(prompt.begin(), prompt.begin() + 10);
  struct Case {
    const char* name;
    LMInput input;
    // The number of caches left after resizing, not a number to create.
    std::size_t caches;
    // A part of the expected message, enough to tell which check refused the input.
    std::string text;
  };
  // Each case breaks one condition and keeps the rest valid, so the message can be tied to that
  // condition.
  const std::vector<Case> cases = {
      {"no picture", LMInput(Array(prompt, {1, static_cast<std::int64_t>(prompt.size())})), 2,
       "An image is required for this operation."},
      {"no mask", paliInput(prompt, one, false), 2, "An image mask is required for this operation."},
      {"two pictures", paliInput(prompt, paliPixels(paliPicture(), 2)), 2,
       "Only a single image is allowed for this operation."},
      {"a prompt shorter than N", paliInput(tooShort, one), 2, "fewer than the 16 image tokens"},
      {"fewer caches than layers", paliInput(prompt, one), 1, "one cache for each of its 2 layers, got 1"},
      {"no caches", paliInput(prompt, one), 0, "one cache for each of its 2 layers, got 0"},
      {"a picture of another size", paliInput(prompt, Array(std::vector<float>(3 * 8 * 8, 0.5f), {1, 3, 8, 8})), 2,
       "got [1, 3, 8, 8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caches = tiny.model->newCache(nullptr);
    // newCache gives two caches and no case asks for more, so resizing only drops entries and
    // never adds null ones.
    caches.resize(c.caches);
    try {
      (void)tiny.model->prepare(c.input, caches, std::nullopt, LMCommon::PrefillParameters{});
      // Reaching this line means prepare returned. The failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << "not refused";
    } catch (const VLMError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // An offset of 0 shows that the refusal came before any layer wrote to its cache, so a caller
    // could use the same caches again.
    for (const auto& cache : caches) EXPECT_EQ(cache->offset(), 0);
  }
  // Decoding takes a different entry point from prepare, and it too must refuse a cache list
  // shorter than the layers.
  auto single = tiny.model->newCache(nullptr);
  single.resize(1);
  EXPECT_THROW(tiny.model->callAsFunction(Array(std::vector<std::int32_t>{5}, {1, 1}), &single), VLMError);
}

TEST(PaliGemmaConfiguration, ConfigurationsBreakingAConstructionLimitAreRefusedAtCreation) {
  // This configuration is valid as it stands, and the cases below each change one value of it. It
  // leaves out the optional keys so that their defaults can be checked.
  const std::string base = R"({
    model_type: "paligemma", vocab_size: 64, ignore_index: -100, image_token_index: 60, hidden_size: 8,
    pad_token_id: 0,
    text_config: {model_type: "gemma", hidden_size: 8, num_hidden_layers: 18, intermediate_size: 16,
                  num_attention_heads: 2, num_key_value_heads: 1, vocab_size: 64},
    vision_config: {model_type: "siglip_vision_model", hidden_size: 8, num_hidden_layers: 1, intermediate_size: 16,
                    num_attention_heads: 2, patch_size: 4, projection_dim: 8, image_size: 16}})";
  // Creation goes through the type registry from JSON text, so both decoding and the construction
  // checks are exercised.
  auto create = [](const LMCommon::PlainValue& json) {
    return VisionTesting::run(VLMTypeRegistry::shared().createModel(json.dump(), "paligemma"));
  };
  // The plain configuration builds, its optional keys at their defaults, and
  // one cache per layer of one key/value head each.
  const auto model = std::dynamic_pointer_cast<PaliGemma>(create(LMCommon::JSON5Reader::parse(base)));
  ASSERT_TRUE(model);
  // One entry per layer: 18 layers with one key/value head each.
  EXPECT_EQ(model->kvHeads(), std::vector<std::int64_t>(18, 1));
  EXPECT_EQ(model->newCache(nullptr).size(), 18u);
  const auto& c = model->configuration();
  EXPECT_EQ(c.textConfiguration.rmsNormEps(), 1e-6f);
  EXPECT_EQ(c.textConfiguration.ropeTheta(), 10000.0f);
  EXPECT_FALSE(c.textConfiguration.ropeTraditional());
  EXPECT_EQ(c.visionConfiguration.channels(), 3);
  EXPECT_EQ(c.visionConfiguration.tower().layerNormEps, 1e-6f);
  // The tower's final norm has its own epsilon, ten times the 1e-6 of its other norms; sharing one
  // value would change the features.
  EXPECT_EQ(c.visionConfiguration.tower().postLayerNormEps, 1e-5f);

  struct Case {
    // A JSON pointer to the value to replace, such as /vision_config/patch_size.
    const char* path;
    LMCommon::PlainValue value;
    std::string text;
  };
  // Most cases break a relation between values: 8 does not divide by 3 heads, and a projection of
  // 16 does not fit a text width of 8. Zero heads must be caught before the remainder is taken,
  // and give the same message as 3.
  const std::vector<Case> cases = {
      {"/vision_config/model_type", "clip_vision_model", "siglip_vision_model"},
      {"/text_config/vocab_size", 0, "vocab"},
      {"/vision_config/num_attention_heads", 3, "divisible by the number of heads"},
      {"/vision_config/num_attention_heads", 0, "divisible by the number of heads"},
      {"/vision_config/patch_size", 0, "patch_size"},
      {"/vision_config/projection_dim", 16, "projection_dim 16 must equal the text hidden_size 8"},
      {"/text_config/num_attention_heads", 0, "PaliGemma"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // The base is parsed again for each case, so one broken value does not carry over into the
    // next.
    LMCommon::PlainValue json = LMCommon::JSON5Reader::parse(base);
    json[LMCommon::PlainValue::json_pointer(k.path)] = k.value;
    try {
      (void)create(json);
      ADD_FAILURE() << "built";
    } catch (const LMCommon::ModelFactoryError& e) {
      EXPECT_NE(e.errorDescription().find(k.text), std::string::npos) << e.errorDescription();
    }
  }
  // A required key missing fails decoding.
  LMCommon::PlainValue missing = LMCommon::JSON5Reader::parse(base);
  // Removing a key differs from giving it a bad value: it fails while decoding, and the test
  // accepts any exception type for it.
  missing.erase("pad_token_id");
  EXPECT_ANY_THROW((void)create(missing));
}
