// The plain array a quantised cache entry stands for, for comparing cache
// and attention results with unquantised references.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <arrays/Quantized.hpp>

#include <cstdint>

inline arrays::Array dequantized(const LMCommon::QuantizedArray& q, std::int64_t groupSize, std::int64_t bits) {
  return arrays::dequantize(q.data, q.scales, q.biases ? *q.biases : arrays::Array(), static_cast<int>(groupSize),
                            static_cast<int>(bits));
}
