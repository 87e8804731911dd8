// The Gemma, Gemma 2 and Gemma 3 text models: tiny folders with every quirk
// on, in float32, bfloat16 and 4-bit, against the independent double-
// precision forward pass; cached decoding and windowed prefill against one
// full pass; Gemma 3's caches, masks, sanitising and float16 residuals; the
// configuration records and their refusals; the chat conventions and the
// TranslateGemma message maps.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/gemma/Gemma.hpp>
#include <LMText/families/gemma/Gemma2.hpp>
#include <LMText/families/gemma/Gemma3Text.hpp>
#include <LMText/registry/LLMRegistry.hpp>

#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// One parameter of the folder suite. The name becomes the test's suffix and its printed value; the
// other fields go into the options from which the tiny folder is made.
struct GemmaFolderCase {
  const char* name;
  Family family;
  WeightFormat format;
  bool tied;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GemmaFolderCase. Without it a failing case would be printed as raw bytes, pointer included.
void PrintTo(const GemmaFolderCase& c, std::ostream* os) { *os << c.name; }

// A width whose square root is not a bfloat16 value (√192 = 13.856 becomes
// 13.875), so Gemma 3's rounded scale shows in float32; Gemma 3 gets three
// layers: two local ones (window 4) and one global one.
TinyModelOptions gemmaOptions(const GemmaFolderCase& c, std::uint64_t seed) {
  TinyModelOptions options;
  options.family = c.family;
  options.format = c.format;
  options.seed = seed;
  options.hiddenSize = 192;
  options.tieWordEmbeddings = c.tied;
  options.layers = c.family == Family::gemma3 ? 3 : 2;
  return options;
}

// Each family runs in all three formats with the head tied to the embedding; Gemma 3 also runs
// untied in float32. Names must be unique and hold only letters, digits and underscores, because
// GoogleTest builds test names from them.
const GemmaFolderCase gemmaCases[] = {
    {"gemma_f32", Family::gemma, WeightFormat::float32, true},
    {"gemma_bf16", Family::gemma, WeightFormat::bfloat16, true},
    {"gemma_q4", Family::gemma, WeightFormat::affine4, true},
    {"gemma2_f32", Family::gemma2, WeightFormat::float32, true},
    {"gemma2_bf16", Family::gemma2, WeightFormat::bfloat16, true},
    {"gemma2_q4", Family::gemma2, WeightFormat::affine4, true},
    {"gemma3_untied_f32", Family::gemma3, WeightFormat::float32, false},
    {"gemma3_tied_f32", Family::gemma3, WeightFormat::float32, true},
    {"gemma3_tied_bf16", Family::gemma3, WeightFormat::bfloat16, true},
    {"gemma3_tied_q4", Family::gemma3, WeightFormat::affine4, true},
};

std::string gemmaCaseName(const testing::TestParamInfo<GemmaFolderCase>& info) { return info.param.name; }

// The largest gap allowed between a model logit and its reference. For a largest logit of 12 this
// gives 0.0012 in float32, 0.6 in bfloat16 and 0.96 in 4-bit. Only float32 has a floor: logits
// below 1 are still allowed 1e-4, while the other two formats shrink with the logits.
double gemmaAllowance(WeightFormat format, double largest) {
  return format == WeightFormat::float32    ? 1e-4 * std::max(1.0, largest)
         : format == WeightFormat::bfloat16 ? 0.05 * largest
                                            : 0.08 * largest;
}

// Twelve tokens, three times Gemma 3's window of 4, so a sliding layer has to drop old positions.
// The tiny vocabulary must hold the highest id, 301.
const std::vector<std::int32_t> gemmaPrompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};

// Holds nothing of its own; TEST_P needs the class to reach GetParam.
class GemmaForwardPass : public testing::TestWithParam<GemmaFolderCase> {};

}  // namespace

// The full uncached pass is checked against the reference first and then serves as the yardstick
// for the stepped and the windowed runs. If only the later checks fail, the caches or masks are at
// fault rather than the plain forward arithmetic.
TEST_P(GemmaForwardPass, LogitsEqualTheReferenceAndCachedDecodingAndWindowedPrefillEqualOnePass) {
  const GemmaFolderCase& c = GetParam();
  // The loader and the reference pass both read this one folder, so they work from the same stored
  // weights. The fixed seed 7 makes a failure repeatable.
  TinyModelFolder folder(gemmaOptions(c, 7));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = *context.model;

  // One full pass against the reference.
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(gemmaPrompt), nullptr));
  const auto expected = referenceLogits(folder.path(), gemmaPrompt);
  // The reference gives one row of vocabulary logits for each position; joining the rows in order
  // matches the layout of the model's flattened output.
  std::vector<float> flat;
  for (const auto& row : expected) flat.insert(flat.end(), row.begin(), row.end());
  // Stops here on a size mismatch, since the gap is taken between values at the same index and
  // would mean nothing otherwise.
  ASSERT_EQ(full.size(), flat.size());
  const LogitGap reference = logitGap(full, flat);
  EXPECT_LE(reference.worst, gemmaAllowance(c.format, reference.largest)) << "largest " << reference.largest;
  // Keeps the comparison from passing on nothing: two sets of logits near zero would agree within
  // the allowance whatever the model computed.
  EXPECT_GT(reference.largest, 0.1);

  // Two tokens, then one at a time: past the window of 4 for Gemma 3, whose
  // local layers then overwrite their rotating caches.
  auto caches = model.newCache(nullptr);
  std::vector<arrays::Array> steps;
  // The first call feeds two positions into empty caches, the ten that follow feed one each, so
  // both the multi-token and the single-token mask paths run on the same caches.
  steps.push_back(model.callAsFunction(tokenArray({gemmaPrompt[0], gemmaPrompt[1]}), &caches));
  for (std::size_t i = 2; i < gemmaPrompt.size(); ++i)
    steps.push_back(model.callAsFunction(tokenArray({gemmaPrompt[i]}), &caches));
  // Axis 1 is the position axis. Pieces of 2, 1, 1 and so on join to the twelve positions of the
  // full pass, so every step is compared and not just the last.
  const LogitGap stepped = logitGap(logitValues(arrays::concatenate(steps, 1)), full);
  // Looser than the reference check in float32, tighter in the rounded formats: here both sides
  // come from the same model, so the remaining gap is that of different call shapes.
  EXPECT_LE(stepped.worst, c.format == WeightFormat::float32 ? 1e-3 : 0.03 * stepped.largest);

  // Prefill in windows of 3 (Gemma 3 also caps them at its window), then the
  // rest in one call: the last position's logits equal the full pass.
  auto prefilled = model.newCache(nullptr);
  // A step of 3 is smaller than the prompt of 12, so prepare has to split it and carry state from
  // one window to the next in the caches.
  LMCommon::PrefillParameters prefill;
  prefill.stepSize = 3;
  // Prepare runs the leading windows into the caches and hands back the tokens it has not run.
  // Those must then go through the same caches, or their positions and history would be wrong.
  const auto prepared = model.prepare(LMCommon::LMInput(arrays::Array(gemmaPrompt)), prefilled, std::nullopt, prefill);
  const auto& rest = std::get<LMCommon::LMInput::Text>(prepared.value);
  // Proves that at least one token went through prefill. If all twelve came back, the next call
  // would simply repeat the full pass and the comparison would show nothing about windows.
  EXPECT_LT(rest.tokens.dim(-1), static_cast<std::int64_t>(gemmaPrompt.size()));
  // The remaining tokens are given a batch axis of 1 before the call, whatever shape prepare
  // returned them in.
  const std::vector<float> last = logitValues(model.callAsFunction(arrays::reshape(rest.tokens, {1, -1}), &prefilled));
  const std::size_t vocabulary = expected[0].size();
  // Positions are stored one after another, so the final vocabulary-sized stretch is the last
  // position. Only that one is compared, because the prefilled positions have no logits here.
  const std::vector<float> lastOfFull(full.end() - static_cast<std::ptrdiff_t>(vocabulary), full.end());
  const std::vector<float> lastOfPrefill(last.end() - static_cast<std::ptrdiff_t>(vocabulary), last.end());
  const LogitGap windowed = logitGap(lastOfPrefill, lastOfFull);
  EXPECT_LE(windowed.worst, c.format == WeightFormat::float32 ? 1e-3 : 0.03 * windowed.largest);
}

// Makes one test for each entry of the table, with names ending in, for example, gemma2_q4, so a
// single family and format can be run by filter.
INSTANTIATE_TEST_SUITE_P(Gemma, GemmaForwardPass, testing::ValuesIn(gemmaCases), gemmaCaseName);

namespace {

// Four heads of 32 make 128, twice the hidden size of 64, so a model that worked out the head size
// from the width would get other shapes. The rotary keys are left out to exercise their defaults.
const char* const gemmaConfig = R"({
  "model_type": "gemma", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
  "num_attention_heads": 4, "head_dim": 32, "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 1})";

// Has no sliding_window and no layer_types, so tests add them when they want sliding layers. The
// query scalar 256 differs from the head size 16 on purpose: each would give another attention
// scale.
const char* const gemma2Config = R"({
  "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4, "head_dim": 16,
  "rms_norm_eps": 1e-6, "vocab_size": 64, "num_key_value_heads": 2, "attn_logit_softcapping": 50.0,
  "final_logit_softcapping": 30.0, "query_pre_attn_scalar": 256})";

// Leaves out the window, its pattern and the norm epsilon, so their defaults apply. With the
// default pattern of 6, these two layers are both local.
const char* const gemma3Config = R"({
  "model_type": "gemma3_text", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
  "num_attention_heads": 4, "head_dim": 32, "vocab_size": 64, "num_key_value_heads": 1})";

// Gives the text of the ModelFactoryError raised while the model is being created. Callers search
// it for a fragment, so wording around the fragment may change freely.
std::string gemmaFactoryError(const std::string& type, const LMCommon::PlainValue& config) {
  return errorText<LMCommon::ModelFactoryError>([&] { createModel(type, config); });
}

}  // namespace

// Decoding is checked first, then the shapes of a built model, because a head size could be
// decoded correctly and still be ignored when the layers are made.
TEST(GemmaConfiguration, RotaryKeysAreOptionalAndTheRestRequired) {
  const auto plain = LMText::GemmaConfiguration::decode(LMCommon::PlainValue::parse(gemmaConfig));
  EXPECT_EQ(plain.ropeTheta, 10000.0f);
  EXPECT_FALSE(plain.ropeTraditional);
  for (const char* key : {"head_dim", "model_type", "num_key_value_heads"})
    EXPECT_THROW(
        LMText::GemmaConfiguration::decode(withMembers(gemmaConfig, std::string(R"({")") + key + R"(": null})")),
        LMCommon::DecodingError)
        << key;

  // "head_dim" is never derived: 256 with a width of 3072 and 16 heads.
  const auto model =
      createModel("gemma", withMembers(gemmaConfig, R"({"hidden_size": 3072, "num_attention_heads": 16, "head_dim": 256,
                                           "num_hidden_layers": 1, "vocab_size": 2})"));
  const auto shapes = parameterShapes(dynamic_cast<const arrays::nn::Module&>(*model));
  // Sixteen heads of 256 give 4096 rows. Dividing the width instead, 3072 / 16 = 192, would give
  // 3072 rows and a square matrix that hides the mistake.
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.q_proj.weight"), (arrays::Shape{4096, 3072}));
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.o_proj.weight"), (arrays::Shape{3072, 4096}));
  // The output head has no parameter of its own in this model; a checkpoint loader that expected
  // one would find it missing.
  EXPECT_EQ(shapes.count("lm_head.weight"), 0u);
  // The list has one entry for each layer, and this model was cut down to a single layer with one
  // key/value head.
  EXPECT_EQ(dynamic_cast<const LMCommon::KVCacheDimensionProvider&>(*model).kvHeads(), (std::vector<std::int64_t>{1}));
}

// Bad sizes must be refused with a message naming the configuration and the key, at the moment the
// model is created and before any layer is made from them.
TEST(GemmaConfiguration, SizesNoModelCanBeBuiltFromAreRefused) {
  // The members are merged over the base configuration, so each case differs from a valid one only
  // in the key under test; the expected text is a fragment of the error.
  struct Case {
    const char* type;
    const char* base;
    const char* members;
    const char* expected;
  };
  // The last case uses 2^62, which is positive and fits in 64 bits, so a sign check lets it
  // through. Doubling it already reaches 2^63, past the signed range, so only an overflow check on
  // the products can catch it.
  const Case cases[] = {
      {"gemma", gemmaConfig, R"({"vocab_size": 0})", "GemmaConfiguration: vocab_size must be positive"},
      {"gemma2", gemma2Config, R"({"num_key_value_heads": 0})",
       "Gemma2Configuration: num_key_value_heads must be positive"},
      {"gemma2", gemma2Config, R"({"vocab_size": -3})", "Gemma2Configuration: vocab_size must be positive"},
      {"gemma3_text", gemma3Config, R"({"sliding_window_pattern": 0})",
       "Gemma3TextConfiguration: sliding_window_pattern must be positive"},
      {"gemma3_text", gemma3Config, R"({"num_key_value_heads": 0})",
       "Gemma3TextConfiguration: num_key_value_heads must be positive"},
      {"gemma3_text", gemma3Config, R"({"hidden_size": 4611686018427387904})",
       "Gemma3TextConfiguration: layer sizes overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_NE(gemmaFactoryError(c.type, withMembers(c.base, c.members)).find(c.expected), std::string::npos)
        << gemmaFactoryError(c.type, withMembers(c.base, c.members));
  }
}

// Covers how the models present a conversation: which tool call format each one reports, and what
// becomes of a system message.
TEST(GemmaConventions, SystemMessagesAreLeftOutAndGemmaCallsToolsInItsFormat) {
  const auto gemma =
      std::dynamic_pointer_cast<LMText::LLMModel>(createModel("gemma", LMCommon::PlainValue::parse(gemmaConfig)));
  const auto gemma2 =
      std::dynamic_pointer_cast<LMText::LLMModel>(createModel("gemma2", LMCommon::PlainValue::parse(gemma2Config)));
  const auto gemma3 = std::dynamic_pointer_cast<LMText::LLMModel>(
      createModel("gemma3_text", LMCommon::PlainValue::parse(gemma3Config)));
  // A cast to the wrong type gives a null pointer, so this has to stop the test before the
  // pointers are used.
  ASSERT_TRUE(gemma && gemma2 && gemma3);
  // Only the first family reports a format; the other two report no value, which is different from
  // reporting some default format.
  EXPECT_EQ(gemma->toolCallFormat(), LMCommon::ToolCallFormat::gemma);
  EXPECT_EQ(gemma2->toolCallFormat(), std::nullopt);
  EXPECT_EQ(gemma3->toolCallFormat(), std::nullopt);

  const std::vector<LMCommon::Chat::Message> chat = {LMCommon::Chat::Message::system("be brief"),
                                                     LMCommon::Chat::Message::user("hello")};
  ScratchFolder tokenizerFolder;
  tokenizerFolder.write("tokenizer.json", tinyTokenizerJSON());
  const FolderTokenizer tokenizer(tokenizerFolder.path());
  // Both generators must drop the system message and not merge it into the user's: two messages go
  // in and one map, the user's, comes out. The size is asserted first because the next line
  // indexes the list.
  for (const auto& model : {gemma, gemma2}) {
    const auto maps = model->messageGenerator(tokenizer)->generate(chat);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0]["role"], "user");
  }
}

// Follows the configuration into the built model: the required keys, the attention scale, the kind
// of cache for each layer and finally the cap on the logits.
TEST(Gemma2Model, TheConfigurationNeedsItsCapsAndItsEvenLayersSlide) {
  for (const char* key : {"query_pre_attn_scalar", "attn_logit_softcapping", "final_logit_softcapping"})
    EXPECT_THROW(
        LMText::Gemma2Configuration::decode(withMembers(gemma2Config, std::string(R"({")") + key + R"(": null})")),
        LMCommon::DecodingError)
        << key;
  const auto decoded = LMText::Gemma2Configuration::decode(LMCommon::PlainValue::parse(gemma2Config));
  // The window and the layer list stay empty when the keys are absent; neither is filled with a
  // default, and the model treats that as having no sliding layers.
  EXPECT_FALSE(decoded.slidingWindow || decoded.layerTypes);
  const auto model = std::dynamic_pointer_cast<LMText::Gemma2Model>(
      createModel("gemma2", withMembers(gemma2Config, R"({"sliding_window": 2})")));
  ASSERT_NE(model, nullptr);
  // Reaches layer 0's attention through the module tree, so the names used here must match the
  // children's registered names.
  const auto& attention =
      dynamic_cast<const LMText::GemmaAttention&>(*model->child("model")->children("layers")[0]->child("self_attn"));
  // The scale is 1 / sqrt(query_pre_attn_scalar) = 1 / sqrt(256) = 0.0625. Taking the head size of
  // 16 instead would give 0.25.
  EXPECT_FLOAT_EQ(attention.scale(), 0.0625f);
  // Without "layer_types" the even layers slide over the window; a list
  // names the sliding layers itself.
  const auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 2u);
  const auto* rotating = dynamic_cast<const LMCommon::RotatingKVCache*>(caches[0].get());
  ASSERT_NE(rotating, nullptr);
  // The rotating cache must hold exactly the configured window of 2 positions, since it is what
  // limits how far back the sliding layer can look.
  EXPECT_EQ(rotating->maxSize(), 2);
  EXPECT_NE(dynamic_cast<const LMCommon::KVCacheSimple*>(caches[1].get()), nullptr);
  // The list reverses the default order, full first and sliding second, so a model that ignored it
  // and went by even and odd layers would fail both checks below.
  const auto listed =
      createModel("gemma2", withMembers(gemma2Config, R"({"sliding_window": 2, "layer_types": ["full_attention",
                                                                                    "sliding_attention"]})"));
  const auto listedCaches = listed->newCache(nullptr);
  EXPECT_NE(dynamic_cast<const LMCommon::KVCacheSimple*>(listedCaches[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const LMCommon::RotatingKVCache*>(listedCaches[1].get()), nullptr);
  // With no sliding_window there is nothing to slide over, so even layer 0 gets a plain growing
  // cache.
  for (const auto& cache : createModel("gemma2", LMCommon::PlainValue::parse(gemma2Config))->newCache(nullptr))
    EXPECT_NE(dynamic_cast<const LMCommon::KVCacheSimple*>(cache.get()), nullptr);

  // Large random weights drive the logits far past the cap of 30.
  std::map<std::string, arrays::Array> loud;
  // The random key comes from the length of the parameter's name, which keeps runs repeatable.
  // Parameters whose names are equally long share a key, which does no harm here because only the
  // size of the logits matters.
  for (const auto& [key, value] : model->flattenedParameters())
    loud[key] = arrays::multiply(arrays::random::normal(value.shape(), arrays::Dtype::Float32, 0, 1,
                                                        arrays::random::key(static_cast<std::uint64_t>(key.size()))),
                                 arrays::Array(20.0f));
  model->update(loud);
  const std::vector<float> logits = logitValues(model->callAsFunction(tokenArray({1, 2, 3, 4, 5}), nullptr));
  float largest = 0;
  for (float v : logits) largest = std::max(largest, std::abs(v));
  EXPECT_LE(largest, 30.0f);
  // The lower bound gives the upper one its meaning: small logits would stay under 30 without any
  // cap, whereas a largest value above 25 shows that the cap was being pressed.
  EXPECT_GT(largest, 25.0f);
}

// Reduces the gated feed-forward to one number that can be worked out by hand, so the activation
// picked from the configuration can be told from its value alone.
TEST(GemmaFeedForward, TheGELUIsTheOneTheConfigurationNames) {
  // gelu(-2.5) · -2.5 through one unit of layer 0's feed-forward.
  const double x = -2.5;
  // The activation is x times the normal distribution function, about -0.0155 at -2.5; the ungated
  // branch passes x itself, so the product is about 0.0388. The tanh form gives about 0.0377.
  const double exact = x * 0.5 * std::erfc(-x / std::sqrt(2.0)) * x;
  const double tanhForm = x * 0.5 * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))) * x;
  // Confirms that the chosen x separates the two forms. They differ by about 0.0011 here, far more
  // than the 1e-6 tolerance below, while at 0 both are zero and no case could fail.
  ASSERT_GT(std::abs(exact - tanhForm), 1e-4);
  struct Case {
    const char* type;
    const char* base;
    const char* members;
    double expected;
  };
  // With neither key the exact form applies. hidden_activation wins when both keys are present, as
  // the third case shows, and gelu_new names the tanh form as well.
  const Case cases[] = {
      {"gemma", gemmaConfig, "{}", exact},
      {"gemma", gemmaConfig, R"({"hidden_act": "gelu"})", exact},
      {"gemma", gemmaConfig, R"({"hidden_act": "gelu", "hidden_activation": "gelu_pytorch_tanh"})", tanhForm},
      {"gemma", gemmaConfig, R"({"hidden_act": "gelu_pytorch_tanh"})", tanhForm},
      {"gemma2", gemma2Config, "{}", exact},
      {"gemma2", gemma2Config, R"({"hidden_activation": "gelu_pytorch_tanh"})", tanhForm},
      {"gemma2", gemma2Config, R"({"hidden_act": "gelu_new"})", tanhForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.members);
    auto model = createModel(c.type, withMembers(c.base, c.members));
    const auto unit = dynamic_cast<arrays::nn::Module&>(*model).child("model")->children("layers")[0]->child("mlp");
    std::map<std::string, arrays::Array> weights;
    // Every weight becomes zero except its first element, so each projection just passes feature 0
    // along and the other 63 features add nothing.
    for (const auto& [key, value] : unit->flattenedParameters()) {
      std::vector<float> values(static_cast<std::size_t>(value.size()), 0.0f);
      values[0] = 1.0f;  // output 0 from unit 0 from input 0
      weights[key] = arrays::Array(values, value.shape());
    }
    // Three tensors means three projections without biases. An extra bias would also have its
    // first element set to 1 by the loop and shift the result.
    ASSERT_EQ(weights.size(), 3u);
    unit->update(weights);
    const auto& mlp = dynamic_cast<const LMText::GemmaGatedMLP&>(*unit);
    std::vector<float> input(64, 0.0f);
    input[0] = static_cast<float>(x);
    const auto output = mlp(arrays::Array(input, {1, 1, 64})).toVector<float>();
    EXPECT_NEAR(output[0], c.expected, 1e-6);
  }
}

// Decoding must prefer the nested text section, fill what is missing, and encode to a flat form
// that decodes to the same thing again.
TEST(Gemma3TextConfiguration, TextConfigDefaultsAndEncoding) {
  const auto nested = LMText::Gemma3TextConfiguration::decode(LMCommon::PlainValue::parse(R"({
    "model_type": "gemma3", "hidden_size": 4,
    "text_config": {"model_type": "gemma3_text", "hidden_size": 2560, "rope_scaling": {"type": "linear", "factor": 8}}})"));
  // The outer object says 4 and the nested one 2560, so this shows that the nested section is
  // read. The values checked after it, apart from this one, are defaults, as neither object gives
  // them.
  EXPECT_EQ(nested.hiddenSize, 2560);
  EXPECT_EQ(nested.headDim, 256);
  EXPECT_EQ(nested.hiddenLayers, 26);
  EXPECT_EQ(nested.slidingWindow, 512);
  EXPECT_EQ(nested.slidingWindowPattern, 6);
  EXPECT_FLOAT_EQ(nested.ropeTheta, 1000000.0f);
  const auto encoded = nested.encode();
  // A fixed count catches a field that is added to or lost from the encoding; adding a
  // configuration key means changing this number too.
  EXPECT_EQ(encoded.size(), 17u);
  EXPECT_FALSE(encoded.contains("text_config"));
  // Compares the encoded text after a second round trip, so a field that was written but not read
  // back would show up, as long as its value is not the default.
  EXPECT_EQ(LMText::Gemma3TextConfiguration::decode(encoded).encode().dump(), encoded.dump());
  EXPECT_FALSE(LMText::Gemma3TextConfiguration::decode(LMCommon::PlainValue::parse(gemma3Config))
                   .encode()
                   .contains("rope_scaling"));

  // The nested section lacks model_type, and the outer one does not stand in for it: once
  // text_config is present, it has to be complete by itself.
  EXPECT_THROW(LMText::Gemma3TextConfiguration::decode(
                   LMCommon::PlainValue::parse(R"({"model_type": "gemma3", "text_config": {"hidden_size": 8}})")),
               LMCommon::DecodingError);
  // A value of the wrong type is an error and is not quietly replaced by the default, unlike the
  // null below.
  EXPECT_THROW(LMText::Gemma3TextConfiguration::decode(withMembers(gemma3Config, R"({"sliding_window": "wide"})")),
               LMCommon::DecodingError);
  // A null value takes the default.
  auto nullVocabulary = LMCommon::PlainValue::parse(gemma3Config);
  nullVocabulary["vocab_size"] = nullptr;
  EXPECT_EQ(LMText::Gemma3TextConfiguration::decode(nullVocabulary).vocabularySize, 262144);
}

// Uses the full 26 layers but tiny widths, so the default pattern can be checked over its whole
// length at little cost.
TEST(Gemma3TextModel, CachesFollowThePattern) {
  const auto model = std::dynamic_pointer_cast<LMText::Gemma3TextModel>(
      createModel("gemma3_text", withMembers(gemma3Config, R"({"num_hidden_layers": 26, "hidden_size": 8, "head_dim": 4,
                                                   "intermediate_size": 8, "num_attention_heads": 1})")));
  ASSERT_NE(model, nullptr);
  const auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 26u);
  for (std::size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(i);
    // A layer is global when (i + 1) is a multiple of the pattern 6, which gives 5, 11, 17 and 23.
    // The last two layers, 24 and 25, begin a group that never reaches its global layer and stay
    // local.
    const bool global = i == 5 || i == 11 || i == 17 || i == 23;
    if (global) {
      const auto* simple = dynamic_cast<const LMCommon::KVCacheSimple*>(caches[i].get());
      ASSERT_NE(simple, nullptr);
      EXPECT_EQ(simple->step(), 1024);
    } else {
      const auto* rotating = dynamic_cast<const LMCommon::RotatingKVCache*>(caches[i].get());
      ASSERT_NE(rotating, nullptr);
      EXPECT_EQ(rotating->maxSize(), 512);
    }
    const auto& attention =
        dynamic_cast<const LMText::Gemma3Attention&>(*model->child("model")->children("layers")[i]->child("self_attn"));
    // The attention's own idea of sliding has to agree with the kind of cache it is given; if the
    // two drifted apart, the masks and the stored positions would no longer match.
    EXPECT_EQ(attention.isSliding(), !global);
  }

  // With a pattern of 1 every (i + 1) is a multiple, so there is no local layer and no rotating
  // cache may appear.
  const auto everyLayerGlobal = std::dynamic_pointer_cast<LMText::Gemma3TextModel>(
      createModel("gemma3_text", withMembers(gemma3Config, R"({"sliding_window_pattern": 1})")));
  for (const auto& cache : everyLayerGlobal->newCache(nullptr))
    EXPECT_NE(dynamic_cast<const LMCommon::KVCacheSimple*>(cache.get()), nullptr);
  // A window of no positions is refused when the model is made, not when
  // its first request makes caches.
  EXPECT_NE(gemmaFactoryError("gemma3_text", withMembers(gemma3Config, R"({"sliding_window": 0})"))
                .find("sliding_window must be positive, got 0"),
            std::string::npos);
}

// Feeds a vision-language checkpoint layout to the text model: prefixes must go, parts that are
// not text must be dropped, and the padded vocabulary of 70 rows must be cut to the configured 64.
TEST(Gemma3TextModel, SanitisingKeepsTheTextPartTrimsTheVocabularyAndTiesTheHead) {
  const auto model = createModel("gemma3", LMCommon::PlainValue::parse(gemma3Config));
  LMCommon::WeightMap weights;
  // A quantised table comes as weight, scales and biases with matching rows. Eight 32-bit words
  // for 64 columns means 4 bits a value, so the second dimension is not the hidden size.
  weights.emplace("language_model.model.embed_tokens.weight", arrays::zeros({70, 8}, arrays::Dtype::UInt32));
  weights.emplace("language_model.model.embed_tokens.scales", arrays::ones({70, 1}));
  weights.emplace("language_model.model.embed_tokens.biases", arrays::ones({70, 1}));
  weights.emplace("language_model.model.norm.weight", arrays::zeros({64}));
  weights.emplace("vision_tower.encoder.weight", arrays::zeros({3}));
  weights.emplace("multi_modal_projector.weight", arrays::zeros({3}));
  const auto sanitized = model->sanitize(weights);
  EXPECT_EQ(weightKeys(sanitized),
            (std::vector<std::string>{"lm_head.biases", "lm_head.scales", "lm_head.weight", "model.embed_tokens.biases",
                                      "model.embed_tokens.scales", "model.embed_tokens.weight", "model.norm.weight"}));
  // All parts of the quantised table have to be trimmed together, because each row of the weight
  // is unpacked with the scale and bias of the same row.
  for (const char* name : {"lm_head.weight", "lm_head.scales", "model.embed_tokens.biases"})
    EXPECT_EQ(sanitized.at(name).dim(0), 64) << name;

  // A head of its own is kept (and trimmed).
  LMCommon::WeightMap own;
  own.emplace("model.embed_tokens.weight", arrays::zeros({64, 64}));
  // The head is filled with ones and the embedding with zeros, so the sum taken below tells which
  // of the two ended up as the head.
  own.emplace("lm_head.weight", arrays::ones({66, 64}));
  const auto kept = model->sanitize(own);
  EXPECT_EQ(kept.at("lm_head.weight").dim(0), 64);
  // 64 rows of 64 ones sum to 4096. A head overwritten with the embedding would sum to 0.
  EXPECT_EQ(arrays::sum(kept.at("lm_head.weight")).item<float>(), 64.0f * 64.0f);
}

// Builds a float16 model whose residual sums are sure to leave the number range unless they are
// clipped, and checks the output for infinities and NaNs.
TEST(Gemma3TextModel, Float16ResidualSumsStayFinite) {
  const auto model = std::dynamic_pointer_cast<LMText::Gemma3TextModel>(
      createModel("gemma3_text", withMembers(gemma3Config, R"({"num_hidden_layers": 3})")));
  ASSERT_NE(model, nullptr);
  // Every branch output norm scales by 40000: two such branches, and the
  // residual, would pass float16's largest value 65504 without clipping.
  std::map<std::string, arrays::Array> half;
  for (const auto& [key, value] : model->flattenedParameters()) {
    arrays::Array v = value;
    // The output norms are tested first because their names also contain "norm"; the other norms
    // keep their values and all remaining weights become small random ones. 40000 itself fits in
    // float16, but 40000 + 40000 = 80000 does not.
    if (key.find("post_attention_layernorm") != std::string::npos ||
        key.find("post_feedforward_layernorm") != std::string::npos)
      v = arrays::fullLike(value, arrays::Array(40000.0f));
    else if (key.find("norm") == std::string::npos)
      v = arrays::random::normal(value.shape(), arrays::Dtype::Float32, 0, 0.2,
                                 arrays::random::key(static_cast<std::uint64_t>(key.size())));
    half[key] = arrays::astype(v, arrays::Dtype::Float16);
  }
  model->update(half);
  const arrays::Array logits = model->callAsFunction(tokenArray({1, 2, 3, 4, 5, 6}), nullptr);
  // If some step had widened the values to float32, nothing could overflow and the finite check
  // below would prove nothing.
  EXPECT_EQ(logits.dtype(), arrays::Dtype::Float16);
  const std::vector<float> values = logitValues(logits);
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
}

// Two layers with a pattern of 6 hold no global layer: the model must not
// look for a global layer's cache past its list.
TEST(Gemma3TextModel, AFolderWithFewerLayersThanThePatternLoadsAndGenerates) {
  TinyModelOptions options = gemmaOptions({"two_layers", Family::gemma3, WeightFormat::float32, true}, 3);
  // Overrides the three layers that gemmaOptions gives Gemma 3, leaving fewer layers than one full
  // pattern.
  options.layers = 2;
  TinyModelFolder folder(options);
  {
    nlohmann::ordered_json config;
    std::ifstream(folder.path() / "config.json") >> config;
    config["sliding_window_pattern"] = 6;
    // The temporary stream is closed at the end of the statement, so the edited configuration is
    // on disk before the loader and the reference read it.
    std::ofstream(folder.path() / "config.json", std::ios::trunc) << config.dump(1);
  }
  TextModelFactory f;
  auto context = f.load(folder.path());
  const auto expected = referenceLogits(folder.path(), gemmaPrompt);
  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(gemmaPrompt), nullptr));
  std::vector<float> flat;
  for (const auto& row : expected) flat.insert(flat.end(), row.begin(), row.end());
  const LogitGap reference = logitGap(full, flat);
  EXPECT_LE(reference.worst, 1e-4 * std::max(1.0, reference.largest));
  // Generation runs with caches, unlike the pass above, so this is the step that would reach for
  // the cache of a global layer that does not exist.
  EXPECT_EQ(greedy(*context.model, gemmaPrompt, 6).size(), 6u);
}

// Checks the exact message maps that the chat template receives, first with both language codes
// and then without a usable pair.
TEST(TranslateGemma3MessageGenerator, MapsCarryTheLanguageCodesInTheUsersContentPart) {
  const LMText::TranslateGemma3MessageGenerator generator;
  const LMCommon::PlainValue codes = {{"source_lang_code", "en"}, {"target_lang_code", "de-DE"}};
  const auto chat = LMCommon::UserInput::fromChat(
      {LMCommon::Chat::Message::system("be brief"), LMCommon::Chat::Message::user("Hello"),
       LMCommon::Chat::Message::assistant("Hallo"), LMCommon::Chat::Message::toolResult("ignored"),
       LMCommon::Chat::Message::user("Goodbye")},
      {}, std::nullopt, codes);
  const auto maps = generator.generate(chat);
  // Five messages give three maps: the system message and the tool result are left out, while the
  // two user turns and the assistant's turn keep their order.
  ASSERT_EQ(maps.size(), 3u);
  // The comparison is on the dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      maps[0].dump(),
      R"({"role":"user","content":[{"type":"text","source_lang_code":"en","target_lang_code":"de-DE","text":"Hello"}]})");
  // Only user turns carry the codes in a list of parts; an assistant turn stays a plain string.
  EXPECT_EQ(maps[1].dump(), R"({"role":"assistant","content":"Hallo"})");
  EXPECT_EQ(maps[2]["content"][0]["text"], "Goodbye");

  // A plain text becomes one user message with the codes.
  const auto text = generator.generate(LMCommon::UserInput("Hi", {}, {}, {}, std::nullopt, codes));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0]["content"][0]["target_lang_code"], "de-DE");

  // Without both codes as texts, the default maps (the system message kept).
  for (const char* context :
       {R"({"source_lang_code": "en"})", R"({"source_lang_code": "en", "target_lang_code": 4})", R"({})"}) {
    SCOPED_TRACE(context);
    const auto plain = generator.generate(LMCommon::UserInput::fromChat(
        {LMCommon::Chat::Message::system("be brief"), LMCommon::Chat::Message::user("Hello")}, {}, std::nullopt,
        LMCommon::PlainValue::parse(context)));
    // The three contexts lack the target code, give it as a number, or give neither code. Each
    // falls back to the default generator, which keeps both messages.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].dump(), R"({"role":"user","content":"Hello"})");
  }

  // The registry's six TranslateGemma configurations carry the generator.
  int translating = 0;
  // Most entries need not have a generator, so the pointer is tested before the cast. Registering
  // or removing a TranslateGemma configuration changes the expected count.
  for (const auto& configuration : LMText::LLMRegistry::all())
    if (configuration.messageGenerator &&
        dynamic_cast<const LMText::TranslateGemma3MessageGenerator*>(configuration.messageGenerator.get()))
      ++translating;
  EXPECT_EQ(translating, 6);
}
