// The Qwen2-VL and Qwen2.5-VL configuration records and vision towers: the
// keys and defaults of config.json, the checks run before a model is built,
// the rotary and window layouts over patch grids, and tiny random towers of
// both kinds against an independent double-precision forward pass in
// float32, bfloat16 and 8-bit.
#include "QwenVLTowerReference.hpp"

#include <LMVision/families/qwenvl/Qwen25VLVision.hpp>
#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>
#include <LMVision/families/qwenvl/Qwen2VLVision.hpp>
#include <LMVision/VLMError.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace LMVision;
using arrays::Array;
using LMCommon::THW;
using VisionTesting::ReferenceGrid;
using VisionTesting::ReferenceTowerShape;
using VisionTesting::ReferenceWeights;

namespace {

// A Qwen2-VL configuration small enough to run in a test. The tests below depend on its numbers:
// head width 32 / 2 = 16, MLP width 32 * 2.0 = 64, and patch rows of 3 * 2 * 4 * 4 = 96 values
// with the default three channels. In this family the vision part's hidden_size is the output
// width, 48, and embed_dim the inner width.
LMCommon::PlainValue qwen2VLConfigJSON() {
  return LMCommon::JSON5Reader::parse(R"({
    model_type: "qwen2_vl", hidden_size: 48, num_hidden_layers: 2, intermediate_size: 96,
    num_attention_heads: 4, num_key_value_heads: 2, vocab_size: 300,
    image_token_id: 290, video_token_id: 291,
    rope_scaling: {type: "mrope", mrope_section: [2, 1, 1]},
    vision_config: {depth: 3, embed_dim: 32, hidden_size: 48, num_heads: 2, patch_size: 4, mlp_ratio: 2.0,
                    spatial_patch_size: 4, spatial_merge_size: 2, temporal_patch_size: 2},
  })");
}

// The Qwen2.5-VL counterpart with the same tower sizes, except that hidden_size is now the inner
// width and out_hidden_size the output. A window of 16 pixels spans 16 / 4 / 2 = 2 merge groups a
// side. Only block 1 of the three has full attention, so a run passes through both kinds of block.
LMCommon::PlainValue qwen25VLConfigJSON() {
  return LMCommon::JSON5Reader::parse(R"({
    model_type: "qwen2_5_vl", hidden_size: 48, num_hidden_layers: 2, intermediate_size: 96,
    num_attention_heads: 4, num_key_value_heads: 2, vocab_size: 300,
    image_token_id: 290, video_token_id: 291, vision_start_token_id: 288, vision_end_token_id: 289,
    vision_token_id: 292, sliding_window: 4096, use_sliding_window: false, max_window_layers: 2,
    rope_scaling: {type: "mrope", mrope_section: [2, 1, 1]},
    vision_config: {depth: 3, hidden_size: 32, intermediate_size: 64, out_hidden_size: 48, num_heads: 2,
                    patch_size: 4, spatial_patch_size: 4, spatial_merge_size: 2, temporal_patch_size: 2,
                    window_size: 16, fullatt_block_indexes: [1], tokens_per_second: 2},
  })");
}

// Converts to float32 and packs the elements before copying them out, so that slices and bfloat16
// arrays can be compared as plain vectors.
std::vector<float> towerValues(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
}

// Returns the message of whatever standard exception f throws. When nothing is thrown it returns a
// marker text, so a comparison with the expected message fails and shows why.
std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace

// Checks values that the JSON above leaves out, such as the position limit, tied embeddings and
// channel count, next to values it does set. A changed default therefore fails here even though
// the small configurations still decode.
TEST(QwenVLConfiguration, DefaultsAndKeysOfBothFamilies) {
  const auto q2 = Qwen2VLConfiguration::decode(qwen2VLConfigJSON());
  EXPECT_EQ(q2.textConfiguration.maxPositionEmbeddings, 32768);
  EXPECT_TRUE(q2.textConfiguration.tieWordEmbeddings);
  EXPECT_EQ(q2.visionConfiguration.inChannels, 3);
  EXPECT_EQ(q2.visionConfiguration.embedDimensions, 32);
  EXPECT_EQ(q2.baseConfiguration.videoTokenId, 291);
  EXPECT_NO_THROW(q2.validate());

  const auto q25 = Qwen25VLConfiguration::decode(qwen25VLConfigJSON());
  EXPECT_EQ(q25.textConfiguration.maxPositionEmbeddings, 128000);
  // Both parts read the same top-level key.
  EXPECT_EQ(q25.textConfiguration.slidingWindow, 4096);
  EXPECT_EQ(q25.baseConfiguration.slidingWindow, 4096);
  EXPECT_EQ(q25.visionConfiguration.inChans, 3);
  EXPECT_EQ(q25.visionConfiguration.hiddenAct, "silu");
  EXPECT_EQ(q25.visionConfiguration.fullattBlockIndexes, std::vector<std::int64_t>{1});
  EXPECT_NO_THROW(q25.validate());

  // The text part alone, as other families decode it.
  auto text = qwen2VLConfigJSON();
  // With vision_config gone, decoding the text part must still succeed, so it may not depend on
  // the vision keys.
  text.erase("vision_config");
  EXPECT_EQ(Qwen2VLConfiguration::TextConfiguration::decode(text).kvHeads, 2);
}

// Removes one key at a time from a fresh copy of a valid configuration, so each failure can only
// come from that key. The key is streamed into the assertion to name the culprit.
TEST(QwenVLConfiguration, EveryRequiredKeyIsRequired) {
  const std::vector<std::string> qwen25TopLevel = {
      "model_type",          "vocab_size",          "image_token_id", "video_token_id",      "vision_start_token_id",
      "vision_end_token_id", "vision_token_id",     "hidden_size",    "num_attention_heads", "num_hidden_layers",
      "intermediate_size",   "num_key_value_heads", "sliding_window", "use_sliding_window",  "max_window_layers",
      "vision_config"};
  for (const auto& key : qwen25TopLevel) {
    auto json = qwen25VLConfigJSON();
    json.erase(key);
    EXPECT_THROW(Qwen25VLConfiguration::decode(json), LMCommon::DecodingError) << key;
  }
  // The same check one level down, for keys inside vision_config.
  for (const auto& key :
       {"depth", "hidden_size", "intermediate_size", "out_hidden_size", "num_heads", "patch_size", "spatial_patch_size",
        "spatial_merge_size", "temporal_patch_size", "window_size", "fullatt_block_indexes", "tokens_per_second"}) {
    auto json = qwen25VLConfigJSON();
    json["vision_config"].erase(key);
    EXPECT_THROW(Qwen25VLConfiguration::decode(json), LMCommon::DecodingError) << key;
  }
  for (const auto& key : {"model_type", "hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
                          "vocab_size", "num_key_value_heads", "image_token_id", "video_token_id"}) {
    auto json = qwen2VLConfigJSON();
    json.erase(key);
    EXPECT_THROW(Qwen2VLConfiguration::decode(json), LMCommon::DecodingError) << key;
  }
  for (const auto& key : {"depth", "embed_dim", "hidden_size", "num_heads", "patch_size", "mlp_ratio",
                          "spatial_patch_size", "spatial_merge_size", "temporal_patch_size"}) {
    auto json = qwen2VLConfigJSON();
    json["vision_config"].erase(key);
    EXPECT_THROW(Qwen2VLConfiguration::decode(json), LMCommon::DecodingError) << key;
  }
  // A present key of the wrong type, a string where a boolean belongs, must give the same error
  // type as a missing one.
  auto mistyped = qwen25VLConfigJSON();
  mistyped["use_sliding_window"] = "no";
  EXPECT_THROW(Qwen25VLConfiguration::decode(mistyped), LMCommon::DecodingError);
}

// Compares whole messages, including the configuration's name and the path of the bad field, so
// rewording either one breaks this test. Decoding and validation run inside the same lambda, so
// the message may come from either step.
TEST(QwenVLConfiguration, ValidationMessages) {
  const std::string prefix = "Invalid model configuration: ";
  struct Case {
    const char* scaling;
    const char* text;
  };
  // A list of the wrong length, a zero entry and a bare integer all give the message about three
  // positive integers. A string, or no rope_scaling at all, gives the one about an array; a null
  // scaling marks the case where the key is erased.
  const Case cases[] = {
      {R"({type: "mrope", mrope_section: [16, 24]})", "mrope_section must contain three positive integers"},
      {R"({mrope_section: [16, 0, 24]})", "mrope_section must contain three positive integers"},
      {R"({mrope_section: 16})", "mrope_section must contain three positive integers"},
      {R"({mrope_section: "16"})", "mrope_section must be an array of integers"},
      {nullptr, "mrope_section must be an array of integers"},
  };
  for (const auto& c : cases) {
    auto json = qwen2VLConfigJSON();
    auto json25 = qwen25VLConfigJSON();
    if (c.scaling) {
      json["rope_scaling"] = LMCommon::JSON5Reader::parse(c.scaling);
      json25["rope_scaling"] = LMCommon::JSON5Reader::parse(c.scaling);
    } else {
      json.erase("rope_scaling");
      json25.erase("rope_scaling");
    }
    EXPECT_EQ(thrownMessage([&] { Qwen2VLConfiguration::decode(json).validate(); }),
              prefix + "Qwen2VLConfiguration.text_config.rope_scaling: " + c.text);
    EXPECT_EQ(thrownMessage([&] { Qwen25VLConfiguration::decode(json25).validate(); }),
              prefix + "Qwen25VLConfiguration.text_config.rope_scaling: " + c.text);
  }

  // Sizes no tower can be built from are refused before any array work.
  auto smallWindow = qwen25VLConfigJSON();
  // One merged patch is 2 * 4 = 8 pixels wide, so 7 is the largest window size that must be
  // refused.
  smallWindow["vision_config"]["window_size"] = 7;
  // The two escaped bytes are the multiplication sign in UTF-8. The space after them also ends the
  // hex escape, which would otherwise take in following hex digits.
  EXPECT_EQ(thrownMessage([&] { Qwen25VLConfiguration::decode(smallWindow).validate(); }),
            prefix +
                "Qwen25VLConfiguration.vision_config: window_size 7 holds no merged patch of spatial_merge_size "
                "2 \xC3\x97 patch_size 4");
  // Here validate() is not called: the tower's constructor itself must refuse a zero size, since
  // code can build a tower straight from a decoded vision configuration.
  for (const char* key : {"patch_size", "temporal_patch_size", "spatial_merge_size"}) {
    auto json = qwen2VLConfigJSON();
    json["vision_config"][key] = 0;
    EXPECT_THROW(Qwen2VLVision::VisionModel(Qwen2VLConfiguration::decode(json).visionConfiguration),
                 LMCommon::ModelFactoryError)
        << key;
  }
  auto oddHeads = qwen2VLConfigJSON();
  oddHeads["vision_config"]["num_heads"] = 3;  // 32 / 3 is no head width
  EXPECT_THROW(Qwen2VLConfiguration::decode(oddHeads).validate(), LMCommon::ModelFactoryError);
}

namespace {

// Reads one column of a two-dimensional table as integers. The cast drops fractions, so it suits
// only columns that hold whole numbers, such as those with frequency 1.
std::vector<std::int64_t> column(const Array& table, std::int64_t col) {
  const Array values = arrays::astype(arrays::sliceAxis(table, 1, col, col + 1), arrays::Dtype::Int64);
  return arrays::contiguous(values).toVector<std::int64_t>();
}

}  // namespace

// Pins the order in which patches are numbered: the four patches of a 2x2 merge group come
// together, then the next group to the right. The patch rows and the merger rely on that order,
// and the reference derives the same ids from the patch index.
TEST(QwenVLTowerLayout, RowAndColumnIdsFollowTheMergeWindowOrder) {
  auto json = qwen2VLConfigJSON();
  const Qwen2VLVision::VisionModel tower(Qwen2VLConfiguration::decode(json).visionConfiguration);
  // Head width 16: the table's first column holds row ids, column 4 column ids
  // (frequency 1 for both).
  const Array angles = tower.positionAngles({THW(1, 4, 4)});
  // Sixteen patches by half the head width: four row angles followed by four column angles.
  ASSERT_EQ(angles.shape(), (arrays::Shape{16, 8}));
  EXPECT_EQ(column(angles, 0), (std::vector<std::int64_t>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  EXPECT_EQ(column(angles, 4), (std::vector<std::int64_t>{0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3}));

  // A second frame repeats the angles of the first, because the position in time does not enter
  // them.
  const Array twice = tower.positionAngles({THW(2, 4, 4)});
  ASSERT_EQ(twice.dim(0), 32);
  EXPECT_EQ(towerValues(arrays::sliceAxis(twice, 0, 16, 32)), towerValues(angles));

  // Grids are laid one after another, 16 + 12 = 28 patches, and ids restart for each. In the 2x6
  // picture, group 1 begins at its patch 4, in column 2, and the last patch is in column 5.
  const Array mixed = tower.positionAngles({THW(1, 4, 4), THW(1, 2, 6)});
  ASSERT_EQ(mixed.dim(0), 28);
  EXPECT_EQ(column(mixed, 4)[16 + 4], 2);  // second image, first patch of window column 1
  EXPECT_EQ(column(mixed, 4).back(), 5);
}

// Uses patch and window sizes that give windows of 112 / 14 / 2 = 4 merge groups a side. The order
// lists merge groups, while the bounds count patches, four to a group; mixing up the two units is
// the easy mistake when changing this code.
TEST(QwenVLTowerLayout, WindowOrdersAndBounds) {
  auto json = qwen25VLConfigJSON();
  json["vision_config"]["patch_size"] = 14;
  json["vision_config"]["window_size"] = 112;
  json["vision_config"]["depth"] = 32;
  json["vision_config"]["fullatt_block_indexes"] = LMCommon::JSON5Reader::parse("[7, 15, 23, 31]");
  const Qwen25VLVision::VisionModel tower(Qwen25VLConfiguration::decode(json).visionConfiguration);

  // An 8x8 grid has 4x4 groups, exactly one window, so nothing moves and the only bounds are 0 and
  // 64.
  auto w = tower.windowIndex({THW(1, 8, 8)});
  std::vector<std::int32_t> identity(16);
  for (int i = 0; i < 16; ++i) identity[i] = i;
  EXPECT_EQ(w.order, identity);
  EXPECT_EQ(w.bounds, (std::vector<std::int64_t>{0, 64}));

  // A 12x12 grid has 6x6 groups, which do not fill the windows evenly. The four windows hold 16,
  // 8, 8 and 4 groups, or 64, 32, 32 and 16 patches, and the bounds are their running sums. The
  // first window takes groups 0 to 3, then 6 to 9 from the next row, and so on; the narrow one
  // beside it starts with 4 and 5.
  w = tower.windowIndex({THW(1, 12, 12)});
  EXPECT_EQ(w.order,
            (std::vector<std::int32_t>{0,  1,  2,  3,  6,  7,  8,  9,  12, 13, 14, 15, 18, 19, 20, 21, 4,  5,
                                       10, 11, 16, 17, 22, 23, 24, 25, 26, 27, 30, 31, 32, 33, 28, 29, 34, 35}));
  EXPECT_EQ(w.bounds, (std::vector<std::int64_t>{0, 64, 96, 128, 144}));

  // The 4x4 picture adds four groups in a window of their own, even though that window is not
  // full. For full attention, each frame of each picture is one sequence, hence the bounds 64 and
  // 80.
  w = tower.windowIndex({THW(1, 8, 8), THW(1, 4, 4)});
  EXPECT_EQ(w.order.size(), 20u);
  EXPECT_EQ(w.order[16], 16);  // the second image's groups are numbered on
  EXPECT_EQ(Qwen25VLVision::frameSequenceBounds({THW(1, 8, 8), THW(1, 4, 4)}), (std::vector<std::int64_t>{0, 64, 80}));

  // Windows do not reach across frames: two frames of one window each give two separate windows.
  w = tower.windowIndex({THW(2, 8, 8)});
  EXPECT_EQ(w.bounds, (std::vector<std::int64_t>{0, 64, 128}));
  EXPECT_EQ(Qwen25VLVision::frameSequenceBounds({THW(2, 8, 8)}), (std::vector<std::int64_t>{0, 64, 128}));

  // Counting over all 32 blocks shows that no unlisted block is reported as full, which testing
  // the listed ones alone would miss.
  int full = 0;
  for (int i = 0; i < 32; ++i) full += tower.isFullAttentionBlock(i);
  EXPECT_EQ(full, 4);
  EXPECT_TRUE(tower.isFullAttentionBlock(31));
}

namespace {

// How the weights are stored before a run. bfloat16 casts every weight, and the comparison test
// then casts its input rows too; affine8 quantises only the linear layers and leaves the rest in
// float32.
enum class TowerFormat { float32, bfloat16, affine8 };

// A tower of either kind with random weights, the weights as the reference
// reads them, and a way to run it.
struct TinyTower {
  // The same object that run captures, so weights loaded through module are the ones run computes
  // with. The captured shared pointer also keeps the tower alive.
  std::shared_ptr<arrays::nn::Module> module;
  ReferenceTowerShape shape;
  std::function<Array(const Array&, const std::vector<THW>&)> run;
};

// Builds the tower and its shape from one decoded configuration, so the two cannot drift apart.
// The tower still has its initial parameters; callers load weights before running it.
TinyTower makeTinyTower(bool windowed) {
  TinyTower t;
  if (windowed) {
    const auto c = Qwen25VLConfiguration::decode(qwen25VLConfigJSON()).visionConfiguration;
    auto tower = std::make_shared<Qwen25VLVision::VisionModel>(c);
    t.module = tower;
    // Filled by position in the order the struct declares its fields. Most are integers of one
    // type, so swapping two would still compile and show up only as wrong reference values.
    t.shape = {true,
               c.depth,
               c.hiddenSize,
               c.numHeads,
               c.intermediateSize,
               c.outHiddenSize,
               c.patchSize,
               c.temporalPatchSize,
               3,
               c.spatialMergeSize,
               c.windowSize,
               c.fullattBlockIndexes};
    t.run = [tower](const Array& x, const std::vector<THW>& g) { return (*tower)(x, g); };
  } else {
    const auto c = Qwen2VLConfiguration::decode(qwen2VLConfigJSON()).visionConfiguration;
    auto tower = std::make_shared<Qwen2VLVision::VisionModel>(c);
    t.module = tower;
    // The literal 64 is the MLP width, embed_dim 32 times mlp_ratio 2.0, and must follow the JSON
    // if that changes. hiddenSize goes in as the output width; the window size and full-attention
    // list stay empty because this kind uses neither.
    t.shape = {false,
               c.depth,
               c.embedDimensions,
               c.numHeads,
               64,
               c.hiddenSize,
               c.patchSize,
               c.temporalPatchSize,
               3,
               c.spatialMergeSize,
               0,
               {}};
    t.run = [tower](const Array& x, const std::vector<THW>& g) { return (*tower)(x, g); };
  }
  return t;
}

// Random checkpoint weights for the tower's parameters, the patch weight
// channels-last.
std::map<std::string, Array> randomTowerWeights(arrays::nn::Module& tower, std::uint32_t seed) {
  // A fixed seed makes the weights repeatable, provided the parameters are visited in the same
  // order, since all tensors draw from one generator.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::map<std::string, Array> out;
  for (const auto& [key, placeholder] : tower.flattenedParameters()) {
    const auto& shape = placeholder.shape();
    // Norm weights are spread around 1 and everything else around 0. Matrices get a spread of one
    // over the square root of their last dimension, 0.125 for 64 inputs, which keeps a linear
    // layer's output about as large as its input through the depth of the tower.
    const bool norm = key.find("norm") != std::string::npos || key.find("ln_q") != std::string::npos;
    const float spread = key.find("bias") != std::string::npos ? 0.1f
                         : norm                                ? 0.1f
                                                               : 1.0f / std::sqrt(static_cast<float>(shape.back()));
    std::vector<float> values(static_cast<std::size_t>(arrays::shapeSize(shape)));
    for (auto& v : values)
      v = (norm && key.find("weight") != std::string::npos ? 1.0f : 0.0f) + spread * normal(random);
    out[key] = Array(values, shape);
  }
  return out;
}

// Takes the weights by value because both other formats rewrite the map before the update.
void loadTowerWeights(arrays::nn::Module& tower, std::map<std::string, Array> weights, TowerFormat format) {
  if (format == TowerFormat::bfloat16)
    for (auto& [key, value] : weights) value = arrays::astype(value, arrays::Dtype::BFloat16);
  if (format == TowerFormat::affine8) {
    // The layers must be replaced before update, so that the tower has scales and biases to
    // receive. The group size 32 and 8 bits appear here, in the quantize call below and in
    // effectiveWeights, and have to agree in all three.
    arrays::nn::quantize(
        tower, [](const std::string&, const arrays::nn::Module& m) -> std::optional<arrays::nn::QuantizationSettings> {
          if (m.typeName() != "Linear") return std::nullopt;
          return arrays::nn::QuantizationSettings{32, 8};
        });
    std::map<std::string, Array> quantized;
    for (auto& [key, value] : weights) {
      const auto dot = key.rfind(".weight");
      const std::string path = key.substr(0, dot == std::string::npos ? 0 : dot);
      // Two dimensions single out the linear weights: norm weights have one and the patch weight
      // five. Everything else, including each layer's own bias, is passed on unchanged under its
      // old key.
      if (dot != std::string::npos && value.ndim() == 2 && key.find("patch_embed") == std::string::npos) {
        auto [wq, scales, biases] = arrays::quantize(value, 32, 8);
        quantized[path + ".weight"] = wq;
        quantized[path + ".scales"] = scales;
        quantized[path + ".biases"] = biases;
      } else {
        quantized[key] = value;
      }
    }
    weights = std::move(quantized);
  }
  tower.update(weights);
}

// The weights the tower now computes with, dequantised where quantised, as
// the reference reads them ("vision_tower." prefix).
ReferenceWeights effectiveWeights(const arrays::nn::Module& tower) {
  // A map gives lookup by name, needed below to find the scales and biases that belong to a
  // weight.
  std::map<std::string, Array> flat;
  for (const auto& [key, value] : tower.flattenedParameters()) flat[key] = value;
  ReferenceWeights out;
  for (const auto& [key, value] : flat) {
    // These are folded into the dequantised weight and have no entry of their own. A layer's
    // ordinary bias ends in .bias, so it is kept.
    if (key.ends_with(".scales") || key.ends_with(".biases")) continue;
    Array effective = value;
    // Only meaningful for keys that end in .weight, which the next condition checks before the
    // path is used.
    const std::string path = key.substr(0, key.size() - std::string(".weight").size());
    if (key.ends_with(".weight") && flat.count(path + ".scales"))
      effective = arrays::dequantize(value, flat.at(path + ".scales"), flat.at(path + ".biases"), 32, 8);
    // Values are read back from the loaded tower, not from the random originals. The reference
    // thus sees weights already rounded by bfloat16 or quantisation, and the comparison measures
    // only the difference in arithmetic.
    const auto floats = arrays::contiguous(arrays::astype(effective, arrays::Dtype::Float32)).toVector<float>();
    out["vision_tower." + key] = std::vector<double>(floats.begin(), floats.end());
  }
  return out;
}

// Repeatable inputs between -1 and 1, one row per patch. The width is a parameter so that a test
// can also ask for rows that do not fit.
Array randomPatchRows(std::int64_t rows, std::int64_t width, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(rows * width));
  for (auto& v : values) v = uniform(random);
  return Array(values, {rows, width});
}

// Splits a two-dimensional array into rows of doubles. Going from bfloat16 to float32 to double
// loses nothing, so the reference gets exactly the tower's input.
std::vector<std::vector<double>> rowsOf(const Array& a) {
  const auto floats = arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32)).toVector<float>();
  std::vector<std::vector<double>> out(static_cast<std::size_t>(a.dim(0)));
  for (std::int64_t r = 0; r < a.dim(0); ++r)
    out[r].assign(floats.begin() + r * a.dim(1), floats.begin() + (r + 1) * a.dim(1));
  return out;
}

struct TowerCase {
  bool windowed;
  TowerFormat format;
  // Becomes part of the test's name, so it must be unique and contain only letters, digits and
  // underscores.
  const char* name;
};

class QwenVLTowerAgainstReference : public testing::TestWithParam<TowerCase> {};

}  // namespace

// Two pictures (one with partly filled windows) and a two-frame video.
TEST_P(QwenVLTowerAgainstReference, FeaturesEqualTheIndependentComputation) {
  const TowerCase c = GetParam();
  // The 12x10 picture has 6x5 merge groups in windows of 2x2, so its last window column is one
  // group wide. With the 4x4 picture that makes 120 + 16 = 136 patches and 34 output rows; the
  // video has 128 patches and 32 rows.
  const std::vector<std::vector<THW>> requests = {{THW(1, 12, 10), THW(1, 4, 4)}, {THW(2, 8, 8)}};
  TinyTower tower = makeTinyTower(c.windowed);
  // Loading must come before the effective weights are read, or the reference would compute with
  // the tower's initial parameters.
  loadTowerWeights(*tower.module, randomTowerWeights(*tower.module, 11), c.format);
  const ReferenceWeights weights = effectiveWeights(*tower.module);

  std::uint32_t seed = 5;
  for (const auto& grids : requests) {
    std::int64_t S = 0;
    std::vector<ReferenceGrid> referenceGrids;
    for (const auto& g : grids) {
      S += g.product();
      referenceGrids.push_back({g.t, g.h, g.w});
    }
    Array rows = randomPatchRows(S, 96, seed++);
    // The rows are rounded before either side sees them, because rowsOf reads this same array;
    // otherwise the input rounding would count as an error of the tower.
    if (c.format == TowerFormat::bfloat16) rows = arrays::astype(rows, arrays::Dtype::BFloat16);
    const Array features = tower.run(rows, grids);
    const auto expected = VisionTesting::referenceVisionTower(tower.shape, weights, rowsOf(rows), referenceGrids);
    // One output row for each four patches, 48 wide. The sizes are asserted first because the
    // loops below index the actual rows by the expected ones.
    ASSERT_EQ(features.shape(), (arrays::Shape{S / 4, 48}));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(S / 4));
    const auto actual = rowsOf(features);
    double worst = 0, largest = 0;
    for (std::size_t r = 0; r < expected.size(); ++r)
      for (std::size_t k = 0; k < expected[r].size(); ++k) {
        worst = std::max(worst, std::abs(actual[r][k] - expected[r][k]));
        largest = std::max(largest, std::abs(expected[r][k]));
      }
    // Float32 differs by summation order; the 8-bit product (compared with
    // its dequantised weights) by its own accumulation, measured below 2e-4;
    // bfloat16 rounds every activation.
    const double bound = c.format == TowerFormat::bfloat16  ? 0.03 * largest
                         : c.format == TowerFormat::affine8 ? 1e-3 * largest
                                                            : 1e-4 * largest;
    EXPECT_LE(worst, bound) << c.name << " grids " << grids.size() << ", largest " << largest;
    // The bounds scale with the largest expected value, so an output near zero everywhere would
    // prove little. This requires the reference to give values of real size.
    EXPECT_GT(largest, 0.1);
  }
}

// Every format runs on both kinds of tower, with the case's name in place of a running number, so
// a failure tells the combination at once.
INSTANTIATE_TEST_SUITE_P(BothTowers, QwenVLTowerAgainstReference,
                         testing::Values(TowerCase{false, TowerFormat::float32, "Qwen2VL_f32"},
                                         TowerCase{false, TowerFormat::bfloat16, "Qwen2VL_bf16"},
                                         TowerCase{false, TowerFormat::affine8, "Qwen2VL_q8"},
                                         TowerCase{true, TowerFormat::float32, "Qwen25VL_f32"},
                                         TowerCase{true, TowerFormat::bfloat16, "Qwen25VL_bf16"},
                                         TowerCase{true, TowerFormat::affine8, "Qwen25VL_q8"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Loads one set of weights twice, directly and by way of a checkpoint with the patch weight in the
// other axis order, and expects equal features. This shows that sanitising restores the values as
// well as the shape.
TEST(QwenVLTowerWeights, ChannelsFirstAndChannelsLastPatchWeightsLoadAlike) {
  TinyTower last = makeTinyTower(true), first = makeTinyTower(true);
  const auto weights = randomTowerWeights(*last.module, 17);
  loadTowerWeights(*last.module, weights, TowerFormat::float32);

  LMCommon::WeightMap checkpoint;
  for (const auto& [key, value] : weights) checkpoint["vision_tower." + key] = value;
  Array& patch = checkpoint.at("vision_tower.patch_embed.proj.weight");
  patch = arrays::contiguous(arrays::transpose(patch, {0, 4, 1, 2, 3}));  // [E, C, T, p, p]
  // An extra entry that is not a weight of the tower; sanitising has to drop it, as the next check
  // confirms.
  checkpoint["vision_tower.rotary_pos_emb.position_ids"] = arrays::zeros({4});
  checkpoint = sanitizeVisionWeights(std::move(checkpoint));
  EXPECT_FALSE(checkpoint.count("vision_tower.rotary_pos_emb.position_ids"));
  std::map<std::string, Array> cleaned;
  // The tower's own parameter names have no prefix, so it is cut off again before loading.
  for (const auto& [key, value] : checkpoint) cleaned[key.substr(std::string("vision_tower.").size())] = value;
  loadTowerWeights(*first.module, cleaned, TowerFormat::float32);

  const std::vector<THW> grids{THW(1, 8, 8)};
  const Array rows = randomPatchRows(64, 96, 2);
  // Exact equality is intended: both towers should hold identical weights and run the same
  // operations on the same rows.
  EXPECT_EQ(towerValues(last.run(rows, grids)), towerValues(first.run(rows, grids)));

  // The layout rule on the checkpoint shapes of a full-size tower.
  LMCommon::WeightMap full{{"patch_embed.proj.weight", arrays::zeros({8, 3, 2, 14, 14})},
                           {"x.patch_embed.proj.weight", arrays::zeros({8, 2, 14, 14, 3})}};
  full = sanitizeVisionWeights(std::move(full));
  EXPECT_EQ(full.at("patch_embed.proj.weight").shape(), (arrays::Shape{8, 2, 14, 14, 3}));
  EXPECT_EQ(full.at("x.patch_embed.proj.weight").shape(), (arrays::Shape{8, 2, 14, 14, 3}));
  // A weight with four dimensions fits neither layout and must raise an error instead of being
  // passed through.
  EXPECT_THROW(sanitizeVisionWeights({{"patch_embed.proj.weight", arrays::zeros({8, 14, 2, 14})}}), VLMError);
}

// Both towers must raise an error when the grids do not describe the rows exactly, instead of
// computing features from misaligned patches. The weights are loaded first so that the refusals
// come from an otherwise usable tower.
TEST(QwenVLTowerWeights, RowsThatDisagreeWithTheGridsAreRefused) {
  TinyTower q2 = makeTinyTower(false), q25 = makeTinyTower(true);
  loadTowerWeights(*q2.module, randomTowerWeights(*q2.module, 1), TowerFormat::float32);
  loadTowerWeights(*q25.module, randomTowerWeights(*q25.module, 1), TowerFormat::float32);
  const Array rows = randomPatchRows(64, 96, 1);
  for (auto* tower : {&q2, &q25}) {
    // No grids at all, although there are rows.
    EXPECT_THROW(tower->run(rows, {}), VLMError);
    EXPECT_THROW(tower->run(rows, {THW(1, 8, 6)}), VLMError);  // 48 patches for 64 rows
    EXPECT_THROW(tower->run(rows, {THW(1, 8, 7)}), VLMError);  // width not a multiple of the merge size
    // The patch count is right here, but each row has 95 values where the patch embedding needs
    // 96.
    EXPECT_THROW(tower->run(randomPatchRows(64, 95, 1), {THW(1, 8, 8)}), VLMError);
  }
  // A valid request to set against the refusals: 16 + 12 = 28 patches merge into 7 rows.
  EXPECT_EQ(q2.run(randomPatchRows(28, 96, 1), {THW(1, 4, 4), THW(1, 2, 6)}).dim(0), 7);
  // A video of 3 frames first, then a picture whose patches do not split
  // into 3 equal runs.
  EXPECT_THROW(q2.run(randomPatchRows(3 * 16 + 32, 96, 1), {THW(3, 4, 4), THW(1, 4, 8)}), VLMError);
}

// Attention never holds an S x S array: over 4,096 patches the peak stays far
// below one such float32 array (64 MiB) per head.
TEST(QwenVLTowerMemory, PeakStaysFarBelowOneFullScoreArray) {
  // Checked for both kinds, since they divide their patches differently: a single 64x64 picture is
  // one run of 4,096 patches without windows, and with them one full-attention frame of the same
  // size in block 1.
  for (bool windowed : {false, true}) {
    TinyTower tower = makeTinyTower(windowed);
    loadTowerWeights(*tower.module, randomTowerWeights(*tower.module, 3), TowerFormat::float32);
    const Array rows = randomPatchRows(4096, 96, 4);
    // The peak is reset and the active memory noted after the weights and rows exist, so that
    // subtracting it leaves what the run adds on top of them.
    arrays::resetPeakMemory();
    const std::size_t before = arrays::getActiveMemory();
    const Array features = tower.run(rows, {THW(1, 64, 64)});
    EXPECT_EQ(features.dim(0), 1024);
    const std::size_t peak = arrays::getPeakMemory() - before;
    // The limit is a quarter of one 4096 x 4096 float32 array, 16 MiB. Even one head's full score
    // array would exceed it four times over.
    EXPECT_LT(peak, std::size_t{4096} * 4096 * 4 / 4) << (windowed ? "Qwen2.5-VL" : "Qwen2-VL") << " peak " << peak;
  }
}
