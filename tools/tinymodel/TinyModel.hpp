// Makes tiny random-weight Llama model folders for tests, benchmarks and the
// demo: config.json, model.safetensors (float32, bfloat16, or affine 4-bit or
// 8-bit), a byte-level BPE tokenizer.json and a tokenizer_config.json with a
// chat template. The same options and seed always give the same bytes.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tinymodel {

enum class WeightFormat { float32, bfloat16, affine4, affine8 };

// "f32", "bf16", "q4", "q8".
std::string formatName(WeightFormat format);
std::optional<WeightFormat> formatFromName(const std::string& name);

struct TinyModelOptions {
  std::uint64_t seed = 1;
  WeightFormat format = WeightFormat::float32;
  std::int64_t hiddenSize = 64;
  std::int64_t layers = 2;
  std::int64_t attentionHeads = 4;
  std::int64_t kvHeads = 2;
  std::int64_t intermediateSize = 128;
  // At least the tokenizer's size (309); extra rows are never produced by it.
  std::int64_t vocabularySize = 320;
  bool tieWordEmbeddings = true;
  std::string modelType = "llama";
  float ropeTheta = 10000.0f;
  double rmsNormEps = 1e-5;

  // Group sizes of the quantised formats: 64 for 4-bit, 32 for 8-bit.
  int groupSize() const;
  int bits() const;
};

// The checkpoint's tensors by weight name, already in the chosen format
// (quantised layers as ".weight", ".scales" and ".biases").
std::map<std::string, arrays::Array> makeWeights(const TinyModelOptions& options);

// The config.json text.
std::string configJSON(const TinyModelOptions& options);

// Writes the whole folder (created when missing; files replaced).
void writeFolder(const std::filesystem::path& folder, const TinyModelOptions& options);

}  // namespace tinymodel
