// The quantisation step of a model conversion on small hand-built module
// trees: the fallback table, the q4Zero blocks read back through the array
// layer's affine dequantisation, which layers are replaced, and which get an
// entry of their own.
#include <LMCommon/conversion/ConversionQuantization.hpp>
#include <LMCommon/layers/SwitchLinear.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace LMCommon;
using arrays::Array;
using arrays::QuantizationMode;
using arrays::nn::Module;

namespace {

// The key is built from the seed alone, so a given seed and shape yield the same weights on every
// call.
Array randomWeight(std::int64_t rows, std::int64_t cols, std::uint64_t seed) {
  return arrays::random::normal({rows, cols}, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed));
}

// The weight is stored as [out, in], the reverse of the argument order. Groups run along the last
// axis, so the input width decides whether a group size fits.
std::shared_ptr<arrays::nn::Linear> filledLinear(std::int64_t in, std::int64_t out, std::uint64_t seed) {
  auto layer = std::make_shared<arrays::nn::Linear>(in, out, false);
  layer->setParameter("weight", randomWeight(out, in, seed));
  return layer;
}

// embed [40, 64]; layers.0.{down (input 100), up (input 64)};
// layers.1.{quantized (already), norm (no quantised form)}; lm_head [40, 64].
std::shared_ptr<Module> conversionTree() {
  auto root = std::make_shared<Module>();
  auto embed = std::make_shared<arrays::nn::Embedding>(40, 64);
  embed->setParameter("weight", randomWeight(40, 64, 1));
  root->setChild("embed", embed);
  auto first = std::make_shared<Module>();
  // "up" goes in before "down", so the visiting order checked further below, with "down" first,
  // cannot come from insertion order.
  first->setChild("up", filledLinear(64, 32, 2));
  first->setChild("down", filledLinear(100, 64, 3));
  auto second = std::make_shared<Module>();
  auto packed = filledLinear(64, 32, 4);
  // At group size 64 and 4 bits, each 64-wide row forms a single group. The layer built from these
  // arrays is already quantised when a conversion meets it.
  auto [wq, scales, biases] = arrays::quantize(packed->parameter("weight"), 64, 4);
  auto already = std::make_shared<arrays::nn::QuantizedLinear>(64, 32, false, arrays::nn::QuantizationSettings{});
  already->setParameter("weight", wq);
  already->setParameter("scales", scales);
  already->setParameter("biases", biases);
  second->setChild("quantized", already);
  auto norm = std::make_shared<Module>();
  norm->setParameter("weight", arrays::ones({64}));
  second->setChild("norm", norm);
  root->setChildren("layers", {first, second});
  root->setChild("lm_head", filledLinear(64, 40, 5));
  return root;
}

// Looks the path up afresh on each call, so after a conversion it reports the replacement layer.
// An unknown path gives "missing", which fails the caller's comparison instead of dereferencing
// nothing.
std::string typeAt(Module& tree, const std::string& path) {
  for (auto& [p, layer] : tree.leafModules())
    if (p == path) return layer->typeName();
  return "missing";
}

// Always fills in standard calibration; cases that need q4Zero spell out the whole aggregate
// instead.
ModelConversionQuantization quantization(std::optional<int> bits, std::optional<int> groupSize,
                                         QuantizationMode mode = QuantizationMode::affine) {
  return {bits, groupSize, mode, ModelConversionQuantizationCalibration::standard};
}

}  // namespace

TEST(ConversionQuantization, TheFallbackTableCompletesOpenValues) {
  using C = ModelConversionQuantizationCalibration;
  // The mode picks the values left open: affine gives 4 bits in groups of 64, mxfp8 gives 8 in 32,
  // mxfp4 and nvfp4 give 4 in 32. Explicit values pass through unchanged, and q4Zero lowers the
  // affine group size from 64 to 32.
  struct Case {
    ModelConversionQuantization given;
    AppliedQuantization expected;
  } cases[] = {
      {quantization(std::nullopt, std::nullopt), {4, 64, QuantizationMode::affine}},
      {quantization(std::nullopt, std::nullopt, QuantizationMode::mxfp8), {8, 32, QuantizationMode::mxfp8}},
      {quantization(std::nullopt, std::nullopt, QuantizationMode::mxfp4), {4, 32, QuantizationMode::mxfp4}},
      {quantization(std::nullopt, std::nullopt, QuantizationMode::nvfp4), {4, 32, QuantizationMode::nvfp4}},
      {quantization(8, 128), {8, 128, QuantizationMode::affine}},
      {{std::nullopt, std::nullopt, QuantizationMode::affine, C::q4Zero}, {4, 32, QuantizationMode::affine}},
  };
  for (const Case& c : cases) EXPECT_EQ(completedQuantization(c.given), c.expected);
}

TEST(ConversionQuantization, Q4ZeroRestoresEveryElementAsDTimesQMinusEight) {
  // Row 0: a block whose largest magnitude is -3, then a block of zeros;
  // row 1: random values.
  std::vector<float> values(2 * 64, 0.0f);
  // The ramp runs from -3.0 at j = 0 to 2.9 at j = 31, so the positive end stays below 3 in
  // magnitude and the extreme value is negative.
  for (int j = 0; j < 32; ++j) values[j] = -3.0f + 5.9f * static_cast<float>(j) / 31.0f;
  // Repeats the extreme away from the block's start, at a column whose code sits in the top four
  // bits of its word.
  values[7] = -3.0f;
  const std::vector<float> noise = randomWeight(1, 64, 9).toVector<float>();
  std::copy(noise.begin(), noise.end(), values.begin() + 64);
  const Array w(values, {2, 64});

  auto [packed, scales, biases] = q4ZeroQuantize(w);
  // 64 codes of 4 bits fill eight 32-bit words per row, and blocks of 32 give two scales per row.
  ASSERT_EQ(packed.shape(), (arrays::Shape{2, 8}));
  ASSERT_EQ(scales.shape(), (arrays::Shape{2, 2}));
  const std::vector<float> d = scales.toVector<float>();
  // The scale is the extreme divided by -8: -3 / -8 = 0.375. The extreme therefore gets code 0,
  // since -3 / 0.375 + 8 = 0.
  EXPECT_FLOAT_EQ(d[0], 0.375f);
  // A block of zeros has scale 0, which cannot serve as a divisor. Its codes must still come out
  // as 8, the code that stands for zero.
  EXPECT_EQ(d[1], 0.0f);
  const std::vector<std::uint32_t> words = packed.toVector<std::uint32_t>();
  // Codes are packed lowest bits first, eight to a word. Row 1, column 10 is in word 1 * 8 + 1 =
  // 9, shifted right by 8.
  auto stored = [&](int row, int col) { return (words[row * 8 + col / 8] >> (4 * (col % 8))) & 0xF; };
  EXPECT_EQ(stored(0, 7), 0u);
  for (int j = 32; j < 64; ++j) EXPECT_EQ(stored(0, j), 8u) << j;

  // The generic affine formula is scale * code + bias, so it matches d * (q - 8) only if each bias
  // is -8 * d. For the first block that is -3.0.
  const std::vector<float> restored =
      arrays::dequantize(packed, scales, biases, 32, 4, QuantizationMode::affine, arrays::Dtype::Float32)
          .toVector<float>();
  EXPECT_FLOAT_EQ(restored[7], -3.0f);
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 64; ++col) {
      // One scale covers 32 columns: row 1, column 40 uses d[3]. The expected value comes from the
      // stored code and not from the original weight, so rounding during quantisation plays no
      // part.
      const float scale = d[row * 2 + col / 32];
      EXPECT_FLOAT_EQ(restored[row * 64 + col], scale * (static_cast<float>(stored(row, col)) - 8.0f))
          << row << "," << col;
      if (col >= 32 && row == 0) EXPECT_EQ(restored[col], 0.0f);
    }
}

TEST(ConversionQuantization, Q4ZeroRefusesOtherSettingsWithTheFullDescription) {
  using C = ModelConversionQuantizationCalibration;
  // Open bits and group size are acceptable under q4Zero, because the fallback table completes
  // them to 4 and 32.
  EXPECT_NO_THROW(validateCalibration({std::nullopt, std::nullopt, QuantizationMode::affine, C::q4Zero}));
  EXPECT_NO_THROW(validateCalibration({4, 32, QuantizationMode::affine, C::q4Zero}));
  EXPECT_NO_THROW(validateCalibration({8, 128, QuantizationMode::affine, C::standard}));
  try {
    // Only the bits conflict here. The message still lists all three settings and prints the open
    // group size as "default".
    validateCalibration({8, std::nullopt, QuantizationMode::affine, C::q4Zero});
    FAIL() << "accepted";
  } catch (const ModelConversionError& error) {
    EXPECT_EQ(error.kind(), ModelConversionError::Kind::incompatibleCalibration);
    EXPECT_STREQ(error.what(),
                 "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits 8, group size "
                 "default, mode affine.");
  }
  // The mode alone is enough for a refusal, even with open bits and a matching group size.
  EXPECT_THROW(validateCalibration({std::nullopt, 32, QuantizationMode::mxfp4, C::q4Zero}), ModelConversionError);
}

TEST(ConversionQuantization, LayersThatCannotOrNeedNotBeQuantisedStayAndGetNoEntry) {
  auto tree = conversionTree();
  ModelConversionOptions options(std::nullopt, std::nullopt, QuantizationMode::affine);
  std::vector<std::string> asked;
  options.quantizationPredicate = [&](const std::string& path, const Module&) {
    asked.push_back(path);
    if (path == "lm_head") return ModelConversionQuantizationDecision::skip();
    // The default, spelled out: no entry of its own.
    if (path == "layers.0.up") return ModelConversionQuantizationDecision::quantize(quantization(4, 64));
    return ModelConversionQuantizationDecision::quantize();
  };
  // Decisions are gathered for the whole tree first and applied in a separate call, so the
  // predicate sees the layers before any is replaced.
  const auto decisions = collectQuantizationDecisions(*tree, options);
  // Every leaf once, names ascending and list items by index.
  EXPECT_EQ(asked, (std::vector<std::string>{"embed", "layers.0.down", "layers.0.up", "layers.1.norm",
                                             "layers.1.quantized", "lm_head"}));
  // Taken before the conversion, so the last check compares the skipped layer with its original
  // values.
  const Array before = tree->child("lm_head")->parameter("weight");
  const auto result = quantizeModelForConversion(*tree, options, decisions);

  EXPECT_EQ(result.defaultQuantization, quantization(4, 64));
  // Only the skip is recorded. The explicit 4/64 for "layers.0.up" equals the completed default,
  // and layers left alone because they do not fit add nothing.
  ASSERT_EQ(result.layerQuantization.size(), 1u);
  EXPECT_EQ(result.layerQuantization.at("lm_head"), ModelConversionQuantizationDecision::skip());
  EXPECT_EQ(typeAt(*tree, "embed"), "QuantizedEmbedding");
  EXPECT_EQ(typeAt(*tree, "layers.0.up"), "QuantizedLinear");
  EXPECT_EQ(typeAt(*tree, "layers.0.down"), "Linear");  // input 100 under group size 64
  EXPECT_EQ(typeAt(*tree, "layers.1.quantized"), "QuantizedLinear");
  EXPECT_EQ(typeAt(*tree, "layers.1.norm"), "Module");
  EXPECT_EQ(typeAt(*tree, "lm_head"), "Linear");
  EXPECT_EQ(tree->child("lm_head")->parameter("weight").toVector<float>(), before.toVector<float>());
}

TEST(ConversionQuantization, APayloadThatDiffersIsRecordedAndQ4ZeroKeepsOddWidthsAtFullPrecision) {
  using C = ModelConversionQuantizationCalibration;
  {
    auto tree = conversionTree();
    ModelConversionOptions options(4, 64, QuantizationMode::affine);
    options.quantizationPredicate = [](const std::string& path, const Module&) {
      // The open group size is filled from the default, so the entry is recorded as 8 bits in
      // groups of 64, not with a gap.
      return path == "layers.0.up" ? ModelConversionQuantizationDecision::quantize(quantization(8, std::nullopt))
                                   : ModelConversionQuantizationDecision::quantize();
    };
    const auto result = quantizeModelForConversion(*tree, options, collectQuantizationDecisions(*tree, options));
    ASSERT_EQ(result.layerQuantization.size(), 1u);
    EXPECT_EQ(result.layerQuantization.at("layers.0.up"),
              ModelConversionQuantizationDecision::quantize(quantization(8, 64)));
  }
  {
    auto tree = std::make_shared<Module>();
    // 48 is not a multiple of 32, so this layer stays as it is, while 64 splits into two blocks.
    tree->setChild("odd", filledLinear(48, 16, 11));
    tree->setChild("even", filledLinear(64, 16, 12));
    auto embed = std::make_shared<arrays::nn::Embedding>(20, 64);
    embed->setParameter("weight", randomWeight(20, 64, 13));
    tree->setChild("embed", embed);
    auto experts = std::make_shared<SwitchLinear>(64, 16, 2, false);
    tree->setChild("experts", experts);
    ModelConversionOptions options(std::nullopt, std::nullopt, QuantizationMode::affine, C::q4Zero);
    const auto result = quantizeModelForConversion(*tree, options, collectQuantizationDecisions(*tree, options));
    EXPECT_EQ(typeAt(*tree, "odd"), "Linear");
    EXPECT_EQ(typeAt(*tree, "even"), "QuantizedLinear");
    EXPECT_TRUE(result.layerQuantization.empty());
    // The recorded default compares equal to a value with standard calibration, although the
    // options asked for q4Zero.
    EXPECT_EQ(result.defaultQuantization, quantization(4, 32));
    for (const char* path : {"embed", "experts"}) {
      // Looked up after the conversion, because a pointer taken earlier would refer to the layer
      // that was replaced. The tree keeps ownership.
      Module* layer = nullptr;
      for (auto& [p, l] : tree->leafModules())
        if (p == path) layer = l;
      ASSERT_NE(layer, nullptr) << path;
      arrays::nn::QuantizationSettings settings;
      // The settings are read through the concrete quantised types, so the casts also check that
      // each layer was replaced by the right kind.
      if (auto* e = dynamic_cast<arrays::nn::QuantizedEmbedding*>(layer))
        settings = e->settings();
      else if (auto* s = dynamic_cast<QuantizedSwitchLinear*>(layer))
        settings = s->settings();
      else
        ADD_FAILURE() << path << " is " << layer->typeName();
      EXPECT_EQ(settings.bits, 4) << path;
      EXPECT_EQ(settings.groupSize, 32) << path;
    }
  }
}

TEST(ConversionQuantization, AGroupSizeOfZeroIsRefusedBeforeAnyLayerChanges) {
  auto tree = conversionTree();
  ModelConversionOptions options(4, std::nullopt, QuantizationMode::affine);
  options.quantizationPredicate = [](const std::string& path, const Module&) {
    // "lm_head" is visited last, so the other layers have already been decided when the zero is
    // met.
    return path == "lm_head" ? ModelConversionQuantizationDecision::quantize(quantization(4, 0))
                             : ModelConversionQuantizationDecision::quantize();
  };
  try {
    collectQuantizationDecisions(*tree, options);
    FAIL() << "accepted";
  } catch (const ModelConversionError& error) {
    EXPECT_EQ(error.kind(), ModelConversionError::Kind::invalidGroupSize);
    EXPECT_STREQ(error.what(), "Group size must be greater than zero, got 0.");
  }
  // Still a plain Linear, since collecting decisions changes no layer.
  EXPECT_EQ(typeAt(*tree, "layers.0.up"), "Linear");
  EXPECT_THROW(validateGroupSize(quantization(4, -32)), ModelConversionError);
}
