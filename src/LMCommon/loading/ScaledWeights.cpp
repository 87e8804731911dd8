/*
 * Turns 8-bit float tensors into 16-bit arrays and folds inverse scales into the weights they
 * belong to. Decoding takes one raw tensor at a time: decodeFP8Tensor handles F8_E5M2 itself and
 * hands any other dtype to decodeE4M3Tensor, which throws for what it does not know.
 * resolveScaledWeights takes a whole weight map whose entries are numbers already, not codes.
 */
#include <LMCommon/loading/ScaledWeights.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Microscaling.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace LMCommon {

arrays::Array decodeE4M3Tensor(const arrays::RawTensor& raw) {
  if (raw.dtype != "F8_E4M3") throw arrays::SafetensorsError("cannot decode a " + raw.dtype + " tensor as F8_E4M3");
  // Each value takes one byte. The product starts at 1, so an empty shape (a scalar) needs one
  // byte and {2, 3} needs six.
  std::int64_t count = 1;
  for (std::int64_t d : raw.shape) count *= d;
  if (raw.bytes.size() != count)
    throw arrays::SafetensorsError("F8_E4M3 tensor holds " + std::to_string(raw.bytes.size()) + " bytes for " +
                                   std::to_string(count) + " values");
  const std::vector<std::uint8_t> codes = raw.bytes.toVector<std::uint8_t>();
  std::vector<float> values(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) values[i] = arrays::kernels::e4m3ToFloat(codes[i]);
  return arrays::astype(arrays::Array(values, raw.shape), arrays::Dtype::BFloat16);
}

arrays::Array decodeFP8Tensor(const arrays::RawTensor& raw) {
  if (raw.dtype != "F8_E5M2") return decodeE4M3Tensor(raw);
  std::int64_t count = 1;
  for (std::int64_t d : raw.shape) count *= d;
  if (raw.bytes.size() != count)
    throw arrays::SafetensorsError("F8_E5M2 tensor holds " + std::to_string(raw.bytes.size()) + " bytes for " +
                                   std::to_string(count) + " values");
  const std::vector<std::uint8_t> codes = raw.bytes.toVector<std::uint8_t>();
  arrays::Array halves = arrays::Array::empty(raw.shape, arrays::Dtype::Float16);
  std::byte* out = halves.mutableRawData();
  // An e5m2 code lacks only the low eight mantissa bits of a float16, so a shift is enough: 0x3C
  // becomes 0x3C00, which is 1.0.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto bits = static_cast<std::uint16_t>(codes[i] << 8);
    std::memcpy(out + 2 * i, &bits, 2);
  }
  return halves;
}

bool isDecodedFP8Dtype(const std::string& dtype) { return dtype == "F8_E4M3" || dtype == "F8_E5M2"; }

WeightMap resolveScaledWeights(const WeightMap& weights) {
  const std::string scaleSuffix = "_scale_inv";
  WeightMap resolved;
  for (const auto& [key, value] : weights) {
    if (const auto at = key.find("weight_scale_inv"); at != std::string::npos) {
      // Cuts out "_scale_inv" and keeps what surrounds it: in "a.weight_scale_inv" the match is at
      // 2, so "a.weight" is joined with the empty rest from 18.
      const std::string weightKey = key.substr(0, at + 6) + key.substr(at + 6 + scaleSuffix.size());
      const auto weight = weights.find(weightKey);
      if (weight == weights.end()) continue;
      resolved.insert_or_assign(weightKey,
                                arrays::astype(arrays::multiply(weight->second, value), arrays::Dtype::BFloat16));
    } else if (key.find("activation_scale") == std::string::npos) {
      // emplace keeps an entry that is already there, so a product stored earlier is not
      // overwritten by its unscaled weight.
      resolved.emplace(key, value);
    }
  }
  return resolved;
}

}  // namespace LMCommon
