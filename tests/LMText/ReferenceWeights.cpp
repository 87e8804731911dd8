/*
 * Parses a safetensors file into one vector type per dtype and serves weight matrices from it as
 * rows of doubles. The constructor fills the tensor map and takes the unpacking settings from the
 * config. Scaling changes float values in place, so matrices requested afterwards carry the scaled
 * numbers. A matrix request picks its decoding from the stored dtype: ternary bytes with one
 * scale, plain floats copied row by row, or packed codes combined with the scales and biases
 * stored beside them.
 */
#include "ReferenceWeights.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace LMTextTesting {

namespace {

// The value of an IEEE half-precision bit pattern.
double halfValue(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 31, mantissa = bits & 1023;
  // A zero exponent marks a subnormal, whose mantissa has no implicit leading one; every other
  // exponent gets it back as 1024. The pattern 0x3C00 has exponent 15 and mantissa 0, so it gives
  // 1024 * 2^-10 = 1.
  double v = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  // Exponent 31 is reserved for infinity and NaN, so the finite value computed above is replaced.
  if (exponent == 31) v = mantissa ? std::nan("") : HUGE_VAL;
  // The sign goes on last, so it also reaches zero and infinity.
  return bits >> 15 ? -v : v;
}

}  // namespace

std::map<std::string, ReferenceTensor> readReferenceTensors(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::uint64_t headerLength = 0;
  std::memcpy(&headerLength, data.data(), 8);
  const auto header = nlohmann::json::parse(data.substr(8, headerLength));
  // The offsets in the header count from the end of the header, not from the start of the file.
  // With a header of 100 bytes, a tensor that begins at 16 starts at file byte 124.
  const char* base = data.data() + 8 + headerLength;
  std::map<std::string, ReferenceTensor> tensors;
  for (const auto& [name, info] : header.items()) {
    // The metadata entry describes no tensor and has no shape or dtype to look up.
    if (name == "__metadata__") continue;
    ReferenceTensor t;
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
        // A bfloat16 is the upper half of a float32, so the shift is exact: 0x3F80 becomes
        // 0x3F800000, which is 1.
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
    } else if (t.dtype == "I32" || t.dtype == "I16") {
      const std::size_t width = t.dtype == "I32" ? 4 : 2;
      for (std::size_t i = begin; i < end; i += width) {
        std::int32_t wide = 0;
        std::int16_t narrow = 0;
        if (width == 4)
          std::memcpy(&wide, base + i, 4);
        else
          std::memcpy(&narrow, base + i, 2);
        // The 16-bit value passes through a signed type, so a stored 0xFFFF stays -1 instead of
        // turning into 65535.
        t.integers.push_back(width == 4 ? wide : narrow);
      }
    } else {
      throw std::runtime_error(name + ": unexpected dtype " + t.dtype);
    }
    tensors.emplace(name, std::move(t));
  }
  return tensors;
}

ReferenceWeights::ReferenceWeights(const std::filesystem::path& folder, const nlohmann::json& config)
    : tensors_(readReferenceTensors(folder / "model.safetensors")) {
  if (config.contains("quantization")) {
    groupSize_ = config["quantization"]["group_size"].get<int>();
    bits_ = config["quantization"]["bits"].get<int>();
  }
}

const ReferenceTensor& ReferenceWeights::tensor(const std::string& name) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end()) throw std::runtime_error("reference: no tensor " + name);
  return found->second;
}

std::vector<std::string> ReferenceWeights::names() const {
  std::vector<std::string> out;
  for (const auto& [name, tensor] : tensors_) out.push_back(name);
  return out;
}

void ReferenceWeights::scale(const std::string& name, double factor, const std::vector<double>* rowFactors) {
  auto it = tensors_.find(name);
  // A name the folder lacks is ignored here, whereas tensor() throws for it.
  if (it == tensors_.end()) return;
  ReferenceTensor& t = it->second;
  // With two or more axes a factor covers a whole row: in shape [3, 4] value 6 takes entry 6 / 4 =
  // 1. With fewer axes the row length is 1, so each value has its own entry.
  const std::size_t row = t.shape.size() >= 2 ? static_cast<std::size_t>(t.shape.back()) : 1;
  for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] *= factor * (rowFactors ? (*rowFactors)[i / row] : 1.0);
}

ReferenceWeights::Matrix ReferenceWeights::matrix(const std::string& prefix, std::int64_t slice, std::int64_t rowBegin,
                                                  std::int64_t rowCount) const {
  const ReferenceTensor& w = tensors_.count(prefix + ".weight") ? tensors_.at(prefix + ".weight") : tensor(prefix);
  if (w.dtype == "U8") {
    // Ternary: byte [r, k] holds the codes (weight + 1) of rows r + m Q in
    // bits 2m and 2m + 1; every weight times the layer's one scale.
    const std::int64_t Q = w.shape[0], columns = w.shape[1];
    const double layerScale = tensor(prefix + ".weight_scale").values.at(0);
    Matrix out(static_cast<std::size_t>(4 * Q), std::vector<double>(static_cast<std::size_t>(columns)));
    for (std::int64_t r = 0; r < Q; ++r)
      for (std::int64_t c = 0; c < columns; ++c)
        for (int m = 0; m < 4; ++m) {
          const int code = (w.bytes[static_cast<std::size_t>(r * columns + c)] >> (2 * m)) & 3;
          out[static_cast<std::size_t>(r + m * Q)][static_cast<std::size_t>(c)] = (code - 1) * layerScale;
        }
    return out;
  }
  // A stacked tensor has its slices on axis 0, which moves the row and column axes one place to
  // the right.
  const std::size_t lead = slice >= 0 ? 1 : 0;
  const std::int64_t rows = w.shape[lead], stored = w.shape[lead + 1];
  const std::int64_t count = rowCount < 0 ? rows - rowBegin : rowCount;
  const std::int64_t first = slice >= 0 ? slice * rows * stored : 0;
  Matrix out(static_cast<std::size_t>(count));
  if (w.dtype != "U32") {
    for (std::int64_t r = 0; r < count; ++r)
      out[r].assign(w.values.begin() + first + (rowBegin + r) * stored,
                    w.values.begin() + first + (rowBegin + r + 1) * stored);
    return out;
  }
  const std::vector<double>& scales = tensors_.at(prefix + ".scales").values;
  const std::vector<double>& biases = tensors_.at(prefix + ".biases").values;
  // The last axis counts 32-bit words here, not weights. At 4 bits a word holds 8 codes, so 16
  // words make 128 columns, or 2 groups of 64.
  const std::int64_t perWord = 32 / bits_, columns = stored * perWord, groups = columns / groupSize_;
  const std::int64_t groupStart = slice >= 0 ? slice * rows * groups : 0;
  for (std::int64_t r = 0; r < count; ++r) {
    const std::int64_t row = rowBegin + r;
    out[r].resize(static_cast<std::size_t>(columns));
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::uint32_t word = w.words[static_cast<std::size_t>(first + row * stored + c / perWord)];
      // Codes fill a word from the low bits up. At 4 bits, column 9 is in word 1 of its row,
      // shifted down by 4 and masked with 15.
      const std::uint32_t code = (word >> (bits_ * (c % perWord))) & ((1u << bits_) - 1);
      // Groups never span rows, so the scale index advances by a full row of groups for each row.
      const auto g = static_cast<std::size_t>(groupStart + row * groups + c / groupSize_);
      out[r][c] = code * scales[g] + biases[g];
    }
  }
  return out;
}

}  // namespace LMTextTesting
