// The GPT-OSS model: tiny folders (four layers alternating windows of 8,
// sinks, YaRN, MXFP4 expert blocks) against the independent forward pass,
// cached decoding, the published and converted expert layouts, the MXFP4 and
// clamp examples, sinks under a quantised cache, the message generator, and
// the configurations it refuses.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "MoEReference.hpp"

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/moe/GPTOSS.hpp>

#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Two of eight experts per token, and a flag for the checkpoint layout: the published MXFP4 blocks
// or the converted, stacked experts. The default seed serves tests that do not consult the
// reference's router margin; those that do pass a seed picked for it.
TinyModelOptions gptOssOptions(WeightFormat format, bool stacked, std::uint64_t seed = 4) {
  TinyModelOptions options;
  options.family = Family::gptOss;
  options.format = format;
  options.seed = seed;
  options.layers = 4;
  options.headDimensions = 32;
  options.intermediateSize = 64;
  options.experts = 8;
  options.expertsPerToken = 2;
  options.stackedExperts = stacked;
  return options;
}

// Longer than the window of 8, so the sliding layers drop positions.
const std::vector<std::int32_t> gptOssPrompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301};

// The smallest distance between router logits that the reference must show. The narrower formats
// round far more coarsely than float32 and so need a margin 200 times as wide.
double gptOssMargin(WeightFormat format) { return format == WeightFormat::float32 ? 1e-3 : 0.2; }

// One generated folder; the name also becomes the end of the test name.
struct GPTOSSCase {
  const char* name;
  WeightFormat format;
  bool stacked;
  // Chosen so that every token's second and third router logits (over the
  // prompt above, in the reference pass) stay gptOssMargin apart, so that
  // rounding cannot flip a routing decision.
  std::uint64_t seed;
};

// Lets GoogleTest print a failing case by its name; it has to live in the same namespace as the
// struct to be found.
void PrintTo(const GPTOSSCase& c, std::ostream* os) { *os << c.name; }

// The first two folders carry the published expert blocks and the third the converted layout. The
// seeds differ because each format stores other weights, so the margin has to be met separately.
const GPTOSSCase gptOssCases[] = {
    {"mxfp4_f32", WeightFormat::float32, false, 1},
    {"mxfp4_bf16", WeightFormat::bfloat16, false, 41},
    {"converted_q4", WeightFormat::affine4, true, 77},
};

class GPTOSSForwardPass : public testing::TestWithParam<GPTOSSCase> {};

std::string gptOssCaseName(const testing::TestParamInfo<GPTOSSCase>& info) { return info.param.name; }

// Reaches into the module tree for one decoder layer. The reference belongs to the model, so the
// model must outlive it. A model of another type throws at the cast and an index past the layers
// throws at the lookup.
const arrays::nn::Module& gptOssLayer(const LMCommon::LanguageModel& model, std::size_t i) {
  const auto& decoder = dynamic_cast<const LMText::GPTOSSModel&>(model);
  return *decoder.child("model")->children("layers").at(i);
}

}  // namespace

// Works in two stages, so that a failure says where to look: a wrong choice of experts is reported
// by layer and token before the logits, which mix the effects of all layers, are compared.
TEST_P(GPTOSSForwardPass, RoutingThenLogitsEqualAnIndependentForwardPass) {
  const GPTOSSCase& c = GetParam();
  TinyModelFolder folder(gptOssOptions(c.format, c.stacked, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t>& prompt = gptOssPrompt;
  const MoEReferencePass expected = moeReferencePass(folder.path(), prompt);
  // Stops the test when the margin is too small, since a choice flipped by rounding would make the
  // later comparisons meaningless.
  ASSERT_GE(expected.smallestRouterMargin, gptOssMargin(c.format));

  // The routers' choices on the reference's inputs.
  for (std::size_t layer = 0; layer < 4; ++layer) {
    // Feeding each router the reference's own inputs keeps the rounding of earlier layers out of
    // this comparison, so each layer is judged by itself.
    std::vector<float> inputs;
    for (const auto& row : expected.feedForwardInputs[layer]) inputs.insert(inputs.end(), row.begin(), row.end());
    const auto T = static_cast<std::int64_t>(prompt.size());
    // The width follows from the data: 640 values for ten tokens make rows of 64.
    const arrays::Array x(inputs, {1, T, static_cast<std::int64_t>(inputs.size()) / T});
    const auto logits =
        arrays::astype(LMText::applyLinear(*gptOssLayer(*context.model, layer).child("mlp"), "router", x),
                       arrays::Dtype::Float32)
            .toVector<float>();
    // Eighty logits for ten tokens give eight experts.
    const std::size_t experts = logits.size() / prompt.size();
    for (std::size_t t = 0; t < prompt.size(); ++t) {
      std::vector<int> order(experts);
      std::iota(order.begin(), order.end(), 0);
      // Sorts expert indices by falling logit within the token's own stretch of the flat array;
      // equal logits keep the lower index first.
      std::stable_sort(order.begin(), order.end(),
                       [&](int a, int b) { return logits[t * experts + a] > logits[t * experts + b]; });
      // The two must agree with expertsPerToken in the options above.
      std::vector<int> chosen(order.begin(), order.begin() + 2);
      // The choice is compared as a set, so it is put in ascending order, the form in which the
      // reference lists it.
      std::sort(chosen.begin(), chosen.end());
      EXPECT_EQ(chosen, expected.chosenExperts[layer][t]) << "layer " << layer << " token " << t;
    }
  }

  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  std::vector<float> reference;
  for (const auto& row : expected.logits) reference.insert(reference.end(), row.begin(), row.end());
  ASSERT_EQ(logits.size(), reference.size());
  const double largest = largestMagnitude(reference);
  // Float32 has an absolute floor of 1e-4 for small logits. The other formats are allowed 3 and 8
  // percent of the largest logit, so their bound shrinks with the output.
  const double allowed = c.format == WeightFormat::float32    ? 1e-4 * std::max(1.0, largest)
                         : c.format == WeightFormat::bfloat16 ? 0.03 * largest
                                                              : 0.08 * largest;
  EXPECT_LE(largestDifference(logits, reference), allowed) << "largest logit " << largest;
  // Keeps the test from passing on outputs that are practically zero.
  EXPECT_GT(largest, 0.1);
}

// Checks the caches against the model's own uncached pass. Fourteen tokens exceed the sliding
// window of 8, so the later steps run after the sliding layers have begun to leave out early
// positions.
TEST_P(GPTOSSForwardPass, CachedDecodingEqualsOneFullPass) {
  const GPTOSSCase& c = GetParam();
  TinyModelFolder folder(gptOssOptions(c.format, c.stacked));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> tokens = {5, 77, 130, 9, 250, 31, 64, 200, 18, 3, 44, 101, 7, 260};
  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(tokens), nullptr));
  auto caches = context.model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  std::vector<arrays::Array> steps;
  // A prompt of three tokens, then eleven single steps through the same caches. Both ways of
  // extending a cache are covered, and the twelve pieces join to the fourteen positions of the
  // full pass.
  steps.push_back(context.model->callAsFunction(tokenArray({tokens[0], tokens[1], tokens[2]}), &caches));
  for (std::size_t i = 3; i < tokens.size(); ++i)
    steps.push_back(context.model->callAsFunction(tokenArray({tokens[i]}), &caches));
  const std::vector<float> stepped = logitValues(arrays::concatenate(steps, 1));
  ASSERT_EQ(stepped.size(), full.size());
  EXPECT_LE(largestDifference(stepped, full), c.format == WeightFormat::float32 ? 1e-3 : 0.03 * largestMagnitude(full));
}

// Two tests over three folders, six in all.
INSTANTIATE_TEST_SUITE_P(GPTOSS, GPTOSSForwardPass, testing::ValuesIn(gptOssCases), gptOssCaseName);

// The same seed written in both layouts should describe one network, so the logits can be compared
// directly. The second half looks at the adapted weight map itself.
TEST(GPTOSSCheckpoint, PublishedAndConvertedExpertsGiveTheSameLogits) {
  std::vector<std::vector<float>> results;
  for (bool stacked : {false, true}) {
    TinyModelFolder folder(gptOssOptions(WeightFormat::float32, stacked, 6));
    TextModelFactory f;
    auto context = f.load(folder.path());
    results.push_back(logitValues(context.model->callAsFunction(tokenArray({3, 80, 160, 240}), nullptr)));
  }
  EXPECT_LE(largestDifference(results[0], results[1]), 1e-4 * std::max(1.0f, largestMagnitude(results[0])));

  // The published layout comes out with split bfloat16 experts and no
  // "_blocks" or "_scales" key; a converted one passes unchanged.
  const TinyModelOptions options = gptOssOptions(WeightFormat::float32, false);
  // This model serves for its sanitize step alone; no weights are loaded into it.
  const auto model = createModel("gpt_oss", LMCommon::PlainValue::parse(tinymodel::configJSON(options)));
  const auto sanitized = model->sanitize(tinymodel::makeWeights(options));
  for (const auto& [key, value] : sanitized) {
    EXPECT_EQ(key.find("_blocks"), std::string::npos) << key;
    EXPECT_EQ(key.find("_scales"), std::string::npos) << key;
  }
  const std::string x = "model.layers.0.mlp.experts.";
  // Eight experts, each 64 by 64, stacked on the first axis. The type is bfloat16 although the
  // folder format is float32, because it comes from unpacking the blocks and not from the format.
  EXPECT_EQ(sanitized.at(x + "gate_proj.weight").shape(), (arrays::Shape{8, 64, 64}));
  EXPECT_EQ(sanitized.at(x + "gate_proj.weight").dtype(), arrays::Dtype::BFloat16);
  EXPECT_EQ(sanitized.at(x + "down_proj.weight").shape(), (arrays::Shape{8, 64, 64}));
  EXPECT_EQ(sanitized.at(x + "up_proj.bias").shape(), (arrays::Shape{8, 64}));
  // Running the adaptation on its own result must leave the set of keys as it is; the values are
  // not compared here.
  EXPECT_EQ(weightKeys(model->sanitize(sanitized)), weightKeys(sanitized));
}

// Small examples that can be checked by hand: first the unpacking of a block, then the clamped
// activation of the experts.
TEST(GPTOSSExperts, MXFP4AndClampExamples) {
  // One byte holds two four-bit values, the low half first. In 0x2F the low half F is the sign bit
  // with the largest magnitude, -6, and the high half 2 is 1.
  const arrays::Array byte(std::vector<std::uint8_t>{0x2F}, {1, 1});
  // The scale is an exponent with a bias of 127, so 127 multiplies by 1 and 128 by 2, which
  // doubles both values to -12 and 2.
  for (auto [scale, low, high] : {std::tuple{127, -6.0f, 1.0f}, std::tuple{128, -12.0f, 2.0f}}) {
    const arrays::Array values =
        LMText::dequantizeMXFP4(byte, arrays::Array(std::vector<std::uint8_t>{static_cast<std::uint8_t>(scale)}, {1}));
    EXPECT_EQ(values.dtype(), arrays::Dtype::BFloat16);
    EXPECT_EQ(arrays::astype(values, arrays::Dtype::Float32).toVector<float>(), (std::vector<float>{low, high}));
  }
  // Two blocks with a single scale: the shapes do not fit together and must be refused, not
  // broadcast.
  EXPECT_THROW(LMText::dequantizeMXFP4(arrays::Array(std::vector<std::uint8_t>{1, 2}, {2, 1}),
                                       arrays::Array(std::vector<std::uint8_t>{127}, {1})),
               LMCommon::ModelFactoryError);

  // Mind the order of the arguments: the linear part comes first, the gate second.
  auto swiglu = [](float linear, float gate) {
    return LMText::clampedSwiGLU(arrays::Array(std::vector<float>{linear}, {1}),
                                 arrays::Array(std::vector<float>{gate}, {1}))
        .toVector<float>()[0];
  };
  // The gate is capped at 7 from above, so 9 and 7 give the same result.
  EXPECT_FLOAT_EQ(swiglu(0.5f, 9.0f), swiglu(0.5f, 7.0f));
  // The expected value for a gate of -9: gate times sigmoid(1.702 * gate) times the linear part
  // plus one, here 0.5 + 1 = 1.5. It comes to about -3e-6, which is why the tolerance is as small
  // as 1e-9.
  const double kept = -9.0 / (1.0 + std::exp(1.702 * 9.0)) * 1.5;
  EXPECT_NEAR(swiglu(0.5f, -9.0f), kept, 1e-9);
  // The gate has no lower clamp, so -9 and -7 must differ; the next line shows that the linear
  // part is clamped from below.
  EXPECT_NE(swiglu(0.5f, -9.0f), swiglu(0.5f, -7.0f));
  EXPECT_FLOAT_EQ(swiglu(-9.0f, 1.0f), swiglu(-7.0f, 1.0f));
  // An example inside the limits: sigmoid(1.702) is about 0.846, times 2 + 1 gives about 2.54.
  EXPECT_NEAR(swiglu(2.0f, 1.0f), 1.0 / (1.0 + std::exp(-1.702)) * 3.0, 1e-6);
}

// Four query heads share two key/value heads, so the grouped case is covered too, and there is one
// sink for each query head. A sink adds a score to the softmax that carries no value, which lowers
// the weight of the real positions.
TEST(GPTOSSSinks, QuantisedAttentionTakesTheSinks) {
  // Keys and values through an 8-bit cache against the plain attention over
  // the same keys and values: equal within quantisation error with sinks,
  // and the sinks move the output well past that error.
  const arrays::Array queries =
      arrays::random::normal({1, 4, 3, 32}, arrays::Dtype::Float32, 0, 1, arrays::random::key(1));
  const arrays::Array keys =
      arrays::random::normal({1, 2, 5, 32}, arrays::Dtype::Float32, 0, 1, arrays::random::key(2));
  const arrays::Array values =
      arrays::random::normal({1, 2, 5, 32}, arrays::Dtype::Float32, 0, 1, arrays::random::key(3));
  const arrays::Array sinks(std::vector<float>{2.0f, -1.0f, 0.5f, 3.0f}, {4});
  // Groups of 32 at 8 bits. The attention call below is given the same two numbers and must be,
  // since they say how the packed keys and values are to be read.
  LMCommon::QuantizedKVCache cache(32, 8);
  const auto [quantizedKeys, quantizedValues] = cache.updateQuantized(keys, values);
  const float scale = 1.0f / std::sqrt(32.0f);
  const auto mask = LMCommon::AttentionMaskMode::none();
  // Takes the sinks as its argument so that the same keys and values can be run with them and,
  // given an empty array, without.
  auto quantized = [&](const arrays::Array& s) {
    return LMCommon::quantizedScaledDotProductAttention(queries, quantizedKeys, quantizedValues, scale, mask, 32, 8,
                                                        LMCommon::QuantizationMode::affine, s)
        .toVector<float>();
  };
  const auto plain = arrays::fast::scaledDotProductAttention(queries, keys, values, scale, {}, sinks).toVector<float>();
  EXPECT_LE(largestDifference(quantized(sinks), plain), 0.02);
  // The second half of the proof: leaving the sinks out must move the output by more than five
  // times the allowed error, otherwise the check above could pass with the sinks ignored.
  EXPECT_GT(largestDifference(quantized(arrays::Array()), plain), 0.1);
}

// Runs the whole model with quantised caches, where the test above calls the attention function
// alone.
TEST(GPTOSSSinks, AnEightBitCacheKeepsTheSinks) {
  // A seed whose router logits over these eight tokens stay 0.3 apart, so
  // the cache's rounding cannot flip a routing decision.
  TinyModelFolder folder(gptOssOptions(WeightFormat::float32, false, 35));
  ASSERT_GE(moeReferencePass(folder.path(), std::vector<std::int32_t>(gptOssPrompt.begin(), gptOssPrompt.begin() + 8))
                .smallestRouterMargin,
            0.3);
  TextModelFactory f;
  auto context = f.load(folder.path());
  // The first eight tokens of the prompt the seed was chosen for.
  const std::vector<std::int32_t> prompt(gptOssPrompt.begin(), gptOssPrompt.begin() + 6);
  // Builds new caches on each call, so the runs do not influence one another. The quantised run
  // replaces the sliding layers' caches as well; eight tokens just fill the window of 8, so no
  // position has to be dropped.
  auto run = [&](bool quantized) {
    LMCommon::LanguageModel::Caches caches;
    if (quantized)
      for (int i = 0; i < 4; ++i) caches.push_back(std::make_shared<LMCommon::QuantizedKVCache>(32, 8));
    else
      caches = context.model->newCache(nullptr);
    // Six tokens at once and then two single steps, so the result covers the eight positions for
    // which the margin was checked.
    std::vector<arrays::Array> steps{context.model->callAsFunction(tokenArray(prompt), &caches)};
    for (std::int32_t token : {gptOssPrompt[6], gptOssPrompt[7]})
      steps.push_back(context.model->callAsFunction(tokenArray({token}), &caches));
    return logitValues(arrays::concatenate(steps, 1));
  };
  const std::vector<float> plain = run(false), quantized = run(true);
  const double tolerance = 0.05 * largestMagnitude(plain);
  EXPECT_LE(largestDifference(plain, quantized), tolerance);

  // Without the sinks the quantised run moves well past that tolerance.
  auto& model = dynamic_cast<LMText::GPTOSSModel&>(*context.model);
  // A score of -1e30 gets no weight in the softmax, which amounts to having no sink. This changes
  // the loaded model in place, so it has to come after both runs above.
  for (const auto& layer : model.child("model")->children("layers"))
    layer->child("self_attn")->setParameter("sinks", arrays::full({4}, -1e30f));
  EXPECT_GT(largestDifference(plain, run(true)), 2 * tolerance);
}

// An assistant turn with several calls is split into one message per call, each followed directly
// by its own result.
TEST(GPTOSSMessages, EveryToolCallReachesTheTemplateWithItsResult) {
  using LMCommon::Chat::Message;
  // The arguments are the same for each call; the id is what ties a result to it.
  auto call = [](const char* name, const char* id) {
    LMCommon::ToolCall c;
    c.function = LMCommon::ToolCall::Function::fromPlainArguments(name, LMCommon::PlainValue::parse(R"({"x": 1})"));
    c.id = id;
    return c;
  };
  const std::vector<Message> history = {
      Message::user("weather and time?"),
      Message::assistant("checking", {}, {},
                         std::vector<LMCommon::ToolCall>{call("weather", "a"), call("time", "b"), call("date", "c")}),
      // Results arrive in another order; they are matched by id.
      Message::toolResult("sunny", "a", "weather"),
      Message::toolResult("monday", "c", "date"),
      Message::toolResult("noon", "b", "time"),
      Message::assistant("It is sunny at noon on monday."),
  };
  const TinyModelOptions options = gptOssOptions(WeightFormat::float32, false);
  const auto model = createModel("gpt_oss", LMCommon::PlainValue::parse(tinymodel::configJSON(options)));
  EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::gptOSS);
  const auto generator = LMText::GPTOSSMessageGenerator();
  const auto maps = generator.generate(history);
  // Reduces each message to its role plus the function name or the result text, so order and
  // pairing can be compared as one list.
  std::vector<std::string> shape;
  for (const auto& m : maps) {
    std::string entry = m.at("role").get<std::string>();
    if (m.contains("tool_calls")) {
      EXPECT_EQ(m.at("tool_calls").size(), 1u);
      entry += ":" + m.at("tool_calls")[0].at("function").at("name").get<std::string>();
    }
    if (m.at("role") == "tool") entry += ":" + m.at("content").get<std::string>();
    shape.push_back(entry);
  }
  // The order of the calls decides, not the arrival of the results: "noon" came last but stands
  // behind the second call, and "monday" follows the third.
  EXPECT_EQ(shape, (std::vector<std::string>{"user", "assistant:weather", "tool:sunny", "assistant:time", "tool:noon",
                                             "assistant:date", "tool:monday", "assistant"}));
  // The text that accompanied the calls stays with the first of the split messages.
  EXPECT_EQ(maps[1].at("content"), "checking");
}

// Checks the default layer types on a decoded configuration, then the refusals while building a
// model.
TEST(GPTOSSConfiguration, LayerTypesAndRefusedConfigurations) {
  const TinyModelOptions options = gptOssOptions(WeightFormat::float32, false);
  const LMCommon::PlainValue base = LMCommon::PlainValue::parse(tinymodel::configJSON(options));
  // Works on a copy, so the cases do not add up. In a JSON merge patch a null removes the member,
  // which is how a case below drops the layer types.
  auto with = [&](const char* patch) {
    LMCommon::PlainValue json = base;
    json.merge_patch(LMCommon::PlainValue::parse(patch));
    return json;
  };
  // Without a list the layers alternate, starting with a sliding one.
  const auto defaults = LMText::GPTOSSConfiguration::decode(with(R"({"layer_types": null, "num_hidden_layers": 6})"));
  EXPECT_EQ(defaults.resolvedLayerTypes(),
            (std::vector<std::string>{"sliding_attention", "full_attention", "sliding_attention", "full_attention",
                                      "sliding_attention", "full_attention"}));
  EXPECT_FLOAT_EQ(defaults.ropeTheta, 150000.0f);

  // The key is a piece of text that the error must contain; mostly it is the name of the offending
  // member, but for head_dim it is the word "even".
  struct Case {
    const char* patch;
    const char* key;
  };
  // The list of one type is too short for four layers, three layers are an odd number for the
  // alternating default, an odd head size cannot be split into rotary pairs, and nine choices
  // exceed the eight experts.
  for (const Case& c :
       {Case{R"({"layer_types": ["full_attention"]})", "layer_types"},
        Case{R"({"layer_types": null, "num_hidden_layers": 3})", "num_hidden_layers"},
        Case{R"({"head_dim": 31})", "even"}, Case{R"({"num_experts_per_tok": 9})", "num_experts_per_tok"},
        Case{R"({"num_key_value_heads": 0})", "num_key_value_heads"}, Case{R"({"vocab_size": 0})", "vocab_size"}}) {
    SCOPED_TRACE(c.patch);
    const std::string text = errorText<LMCommon::ModelFactoryError>([&] { createModel("gpt_oss", with(c.patch)); });
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
  }
}
