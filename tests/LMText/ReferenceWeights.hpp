// The tensors of a tiny model folder as the independent reference passes
// read them, sharing no code with the array library: model.safetensors
// parsed by hand (float32, float16, bfloat16, the packed words of affine
// quantised layers with their scales and biases, and the bytes of ternary
// layers), values held as doubles.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace LMTextTesting {

struct ReferenceTensor {
  std::vector<std::int64_t> shape;
  std::string dtype;
  std::vector<double> values;          // F32, F16 and BF16
  std::vector<std::uint32_t> words;    // U32
  std::vector<std::uint8_t> bytes;     // U8
  std::vector<std::int64_t> integers;  // I32 and I16
};

// Every tensor of one .safetensors file, by name.
std::map<std::string, ReferenceTensor> readReferenceTensors(const std::filesystem::path& path);

class ReferenceWeights {
 public:
  using Matrix = std::vector<std::vector<double>>;

  // model.safetensors of the folder; the group size and bits of a
  // quantised folder from config.json's "quantization".
  ReferenceWeights(const std::filesystem::path& folder, const nlohmann::json& config);

  bool has(const std::string& name) const { return tensors_.count(name) > 0; }
  // The tensor of that name; an error naming it when the folder has none.
  const ReferenceTensor& tensor(const std::string& name) const;
  const std::vector<double>& flat(const std::string& name) const { return tensor(name).values; }
  std::vector<std::string> names() const;
  // Multiplies a float tensor's values, each row of its last axis by its
  // entry of `rowFactors` when given.
  void scale(const std::string& name, double factor, const std::vector<double>* rowFactors = nullptr);

  // Rows of the matrix under prefix (prefix + ".weight", or prefix itself),
  // dequantised (affine codes with ".scales" and ".biases", or ternary bytes
  // with one ".weight_scale"); `slice` picks one leading-axis entry of a
  // stacked tensor, `rowBegin`/`rowCount` a band of its rows (all from
  // rowBegin when negative).
  Matrix matrix(const std::string& prefix, std::int64_t slice = -1, std::int64_t rowBegin = 0,
                std::int64_t rowCount = -1) const;

 private:
  std::map<std::string, ReferenceTensor> tensors_;
  int groupSize_ = 64;
  int bits_ = 4;
};

}  // namespace LMTextTesting
