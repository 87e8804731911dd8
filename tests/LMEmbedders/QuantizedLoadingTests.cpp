/*
 * Compares an 8-bit quantised model folder with a float folder holding the dequantised form of the
 * same weights. Both are written from one set of tiny weights, loaded through the same path and
 * run on the same padded batch. Because they share the quantisation error, what remains is the
 * difference between quantised and plain arithmetic.
 */
#include "EmbedderTestSupport.hpp"

#include <arrays/Quantized.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

using namespace EmbedderTesting;
using LMEmbedders::EmbedderModelContext;

namespace {

// An 8-bit Qwen3 embedding folder embeds as the same folder with every
// quantised layer replaced by its dequantised weights.
TEST(QuantizedEmbedder, AQuantisedFolderEmbedsLikeItsDequantisedWeights) {
  // The tiny Qwen3 folder's float weights, every matrix of the blocks and
  // the embedding quantised here with float32 scales (so both folders
  // compute in float32), and its dequantised twin.
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen3;
  options.headDimensions = 16;
  ScratchFolder quantized, plain;
  std::map<std::string, arrays::Array> packed, dequantized;
  for (const auto& [name, array] : tinymodel::makeWeights(options)) {
    const std::string layer = name.substr(0, name.rfind('.'));
    // Only matrices are quantised; one-dimensional weights such as norms are copied to both
    // folders. The length check keeps name.size() - 7 from wrapping around for short names.
    if (array.ndim() == 2 && name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0) {
      const auto [words, scales, biases] = arrays::quantize(array, 32, 8);
      packed.emplace(name, words);
      packed.emplace(layer + ".scales", scales);
      packed.emplace(layer + ".biases", biases);
      dequantized.emplace(name, arrays::dequantize(words, scales, biases, 32, 8));
    } else {
      packed.emplace(name, array);
      dequantized.emplace(name, array);
    }
  }
  const std::string config = tinymodel::configJSON(options);
  plain.write("config.json", config);
  // Drops the config's closing brace and appends the quantization entry with a new one. Its group
  // size and bits must equal those passed to quantize above, or the packed words would be misread.
  quantized.write("config.json",
                  config.substr(0, config.rfind('}')) + R"(, "quantization": {"group_size": 32, "bits": 8}})");
  arrays::saveSafetensors(plain.path() / "model.safetensors", dequantized);
  arrays::saveSafetensors(quantized.path() / "model.safetensors", packed);

  const std::vector<std::vector<int>> ids = {{5, 80, 17, 3}, {44, 9, 0, 0}}, mask = {{1, 1, 1, 1}, {1, 1, 0, 0}};
  auto embed = [&](const std::filesystem::path& folder) {
    return run(loadFolder(folder)->perform([&](EmbedderModelContext& context) {
      auto output = context.model->callAsFunction(intArray(ids), std::nullopt, std::nullopt, intArray(mask));
      const auto layer = context.model->child("model")->children("layers")[0]->child("self_attn")->child("q_proj");
      return std::make_pair((*context.pooling)(output, intArray(mask)), layer->typeName());
    }));
  };
  const auto [fromPacked, packedKind] = embed(quantized.path());
  const auto [fromFloats, floatKind] = embed(plain.path());
  // Without these checks the comparison could pass with both folders loaded as the same kind of
  // layer.
  EXPECT_EQ(packedKind, "QuantizedLinear");
  EXPECT_EQ(floatKind, "Linear");
  for (std::int64_t row = 0; row < 2; ++row)
    expectNear(vectorOf(fromPacked, row), vectorOf(fromFloats, row), 1e-3f, "row " + std::to_string(row));
}

}  // namespace
