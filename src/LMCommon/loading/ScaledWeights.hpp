// Checkpoint weights stored as 8-bit floating-point codes (F8_E4M3, F8_E5M2) with a
// per-tensor inverse scale: the codes decoded to numbers when the file is
// read, and each weight multiplied by its "weight_scale_inv" tensor.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Safetensors.hpp>

namespace LMCommon {

// The numbers an F8_E4M3 tensor holds, in bfloat16 (which holds every e4m3
// value exactly). Throws arrays::SafetensorsError for another dtype or a
// byte count that does not match the shape.
arrays::Array decodeE4M3Tensor(const arrays::RawTensor& raw);
// The numbers an F8_E4M3 or F8_E5M2 tensor holds, in bfloat16 (e4m3) or
// float16 (e5m2, whose codes are the upper byte of a float16, so every value
// is exact). Throws arrays::SafetensorsError as decodeE4M3Tensor does.
arrays::Array decodeFP8Tensor(const arrays::RawTensor& raw);
// Whether the loader decodes tensors of this file dtype (the two above).
bool isDecodedFP8Dtype(const std::string& dtype);

// A new weight set in which every "X.weight_scale_inv" present with its
// "X.weight" becomes "X.weight" = weight x inverse scale (element-wise, in
// bfloat16), whatever the order of the keys; an inverse scale without its
// weight and every "activation_scale" entry are dropped, and every other
// entry is copied.
WeightMap resolveScaledWeights(const WeightMap& weights);

}  // namespace LMCommon
