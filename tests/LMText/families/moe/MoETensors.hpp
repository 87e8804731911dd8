// The tensor reading and the plain double-precision layers the independent
// mixture-of-experts forward passes share: a .safetensors reader of its own
// (float32, float16, bfloat16, and the uint8 and uint32 words of packed
// weights), matrices dequantised from affine codes, linear layers, norms
// and SiLU. Nothing here comes from the code under test.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMTextTesting::moe {

using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

// The dtype decides which one of the three vectors is filled; the other two stay empty.
struct MoETensor {
  std::vector<std::int64_t> shape;
  std::string dtype;
  Vector values;                     // F32, F16 and BF16
  std::vector<std::uint32_t> words;  // U32
  std::vector<std::uint8_t> bytes;   // U8
};

// Exponent 0 marks subnormals, which lack the implicit leading 1024. For 0x3C00 the exponent is 15
// and the mantissa 0, giving 1024 * 2^-10 = 1. Exponent 31 overrides the computed value with
// infinity or NaN.
inline double halfValue(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 31, mantissa = bits & 1023;
  double v = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  if (exponent == 31) v = mantissa ? std::nan("") : HUGE_VAL;
  return bits >> 15 ? -v : v;
}

// The file is an 8-byte header length, a JSON header, then the data. All of it is held in one
// string while each tensor is copied out, so nothing returned points into the buffer.
inline std::map<std::string, MoETensor> readMoETensors(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::uint64_t headerLength = 0;
  std::memcpy(&headerLength, data.data(), 8);
  const auto header = nlohmann::json::parse(data.substr(8, headerLength));
  // The data offsets in the header count from the end of the header, not from the start of the
  // file.
  const char* base = data.data() + 8 + headerLength;
  std::map<std::string, MoETensor> tensors;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    MoETensor t;
    t.shape = info.at("shape").get<std::vector<std::int64_t>>();
    t.dtype = info.at("dtype").get<std::string>();
    const auto begin = info.at("data_offsets")[0].get<std::size_t>(),
               end = info.at("data_offsets")[1].get<std::size_t>();
    if (t.dtype == "F32") {
      for (std::size_t i = begin; i < end; i += 4) {
        float v;
        std::memcpy(&v, base + i, 4);
        t.values.push_back(v);
      }
    } else if (t.dtype == "BF16") {
      for (std::size_t i = begin; i < end; i += 2) {
        std::uint16_t bits;
        std::memcpy(&bits, base + i, 2);
        // A bfloat16 is the upper half of a float32: 0x3F80 widens to 0x3F800000, which is 1.0.
        const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
        float v;
        std::memcpy(&v, &wide, 4);
        t.values.push_back(v);
      }
    } else if (t.dtype == "F16") {
      for (std::size_t i = begin; i < end; i += 2) {
        std::uint16_t bits;
        std::memcpy(&bits, base + i, 2);
        t.values.push_back(halfValue(bits));
      }
    } else if (t.dtype == "U8") {
      t.bytes.assign(reinterpret_cast<const std::uint8_t*>(base + begin),
                     reinterpret_cast<const std::uint8_t*>(base + end));
    } else if (t.dtype == "U32") {
      t.words.resize((end - begin) / 4);
      std::memcpy(t.words.data(), base + begin, end - begin);
    } else {
      // An unknown dtype fails the whole read, even if the tensor would never be used.
      throw std::runtime_error(name + ": unexpected dtype " + t.dtype);
    }
    tensors.emplace(name, std::move(t));
  }
  return tensors;
}

class MoEWeights {
 public:
  MoEWeights(const std::filesystem::path& folder, const nlohmann::json& config)
      : tensors_(readMoETensors(folder / "model.safetensors")) {
    // The defaults remain without a quantization entry; they matter only to U32 matrices.
    if (config.contains("quantization")) {
      groupSize_ = config["quantization"]["group_size"].get<int>();
      bits_ = config["quantization"]["bits"].get<int>();
    }
  }
  bool has(const std::string& name) const { return tensors_.count(name) > 0; }
  const MoETensor& tensor(const std::string& name) const { return tensors_.at(name); }
  // Returns the floating-point values only, so a U8 or U32 tensor comes back as an empty vector.
  const Vector& flat(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw std::runtime_error("reference: no tensor " + name);
    return found->second.values;
  }

  // The matrix under prefix, as rows; `slice` picks one expert of a stacked
  // tensor (its leading axis), -1 a plain matrix.
  Matrix matrix(const std::string& prefix, std::int64_t slice = -1) const {
    const MoETensor& w = tensors_.at(prefix + ".weight");
    const std::size_t lead = slice >= 0 ? 1 : 0;
    const std::int64_t rows = w.shape[lead], stored = w.shape[lead + 1];
    // The offset counts stored elements, which are words when packed: slice 2 of 8 rows by 16
    // words starts at 256.
    const std::int64_t first = slice >= 0 ? slice * rows * stored : 0;
    Matrix out(static_cast<std::size_t>(rows));
    if (w.dtype != "U32") {
      for (std::int64_t r = 0; r < rows; ++r)
        out[r].assign(w.values.begin() + first + r * stored, w.values.begin() + first + (r + 1) * stored);
      return out;
    }
    const Vector& scales = tensors_.at(prefix + ".scales").values;
    const Vector& biases = tensors_.at(prefix + ".biases").values;
    // With 4 bits a word holds 8 codes, so 16 stored words make 128 columns and, at a group size
    // of 64, 2 groups. Codes never cross a word boundary, so the bit width must divide 32.
    const std::int64_t perWord = 32 / bits_, columns = stored * perWord, groups = columns / groupSize_;
    const std::int64_t groupStart = slice >= 0 ? slice * rows * groups : 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      out[r].resize(static_cast<std::size_t>(columns));
      for (std::int64_t c = 0; c < columns; ++c) {
        const std::uint32_t word = w.words[static_cast<std::size_t>(first + r * stored + c / perWord)];
        // The lowest bits hold the first column: at 4 bits, column 9 is in word 1, shifted down by
        // 4.
        const std::uint32_t code = (word >> (bits_ * (c % perWord))) & ((1u << bits_) - 1);
        const auto g = static_cast<std::size_t>(groupStart + r * groups + c / groupSize_);
        // Scales and biases are shared by a group of consecutive columns in one row: value = code
        // * scale + bias. Their offset needs groupStart because they have fewer entries per row
        // than the words do.
        out[r][c] = code * scales[g] + biases[g];
      }
    }
    return out;
  }

 private:
  std::map<std::string, MoETensor> tensors_;
  int groupSize_ = 64;
  int bits_ = 4;
};

// Each row of w produces one output, so rows must be at least as long as x, and a bias needs one
// entry per row. Null means no bias.
inline Vector moeLinear(const Vector& x, const Matrix& w, const Vector* bias) {
  Vector out(w.size());
  for (std::size_t o = 0; o < w.size(); ++o) {
    double sum = bias ? (*bias)[o] : 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * w[o][i];
    out[o] = sum;
  }
  return out;
}

// The epsilon sits inside the root, next to the mean square, so a zero vector gives zeros instead
// of dividing by zero.
inline Vector moeRMSNorm(const Vector& x, const Vector& w, double eps) {
  double squares = 0;
  for (double v : x) squares += v * v;
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
  Vector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale * w[i];
  return out;
}

// The variance divides by n, not n - 1, and the epsilon is added to it before the root, so a
// constant vector yields just the bias b.
inline Vector moeLayerNorm(const Vector& x, const Vector& w, const Vector& b, double eps) {
  double mean = 0, variance = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) variance += (v - mean) * (v - mean);
  variance /= static_cast<double>(x.size());
  Vector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - mean) / std::sqrt(variance + eps) * w[i] + b[i];
  return out;
}

// For large negative inputs the exponential may overflow to infinity, and the quotient then goes
// to zero as it should.
inline double moeSilu(double v) { return v / (1.0 + std::exp(-v)); }

}  // namespace LMTextTesting::moe
