// A linear layer with ternary weights (-1, 0, +1) stored four to a byte and
// one scale for the whole layer. Byte [r, k] of the packed matrix holds, in
// bits 0-1, 2-3, 4-5 and 6-7, the codes of output rows r, r + Q, r + 2Q and
// r + 3Q (Q = outputs / 4) for input column k; code c stands for weight
// c - 1. The product reads the packed bytes directly: each byte feeds four
// output rows, and no dense weight matrix is ever built.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <string>

namespace LMText {

// x [B, K] times the packed ternary weights [outFeatures / 4, K], every sum
// multiplied by scale[0] (divided by it when `invertWeightScale`), in the
// dtype of `scale`: [B, outFeatures]. Sums are accumulated in float32.
arrays::Array bitlinearMatmul(const arrays::Array& x, const arrays::Array& packedWeights, const arrays::Array& scale,
                              bool invertWeightScale, std::int64_t outFeatures);

class BitLinear : public arrays::nn::Module {
 public:
  // "weight" (uint8 [outFeatures / 4, inFeatures], zeros), "bias" (float32
  // [outFeatures], zeros) when `bias`, "weight_scale" ([1] = 1). The packing
  // maps outputs through outFeatures / 4, so outFeatures must be a positive
  // multiple of 4 (std::invalid_argument otherwise).
  BitLinear(std::int64_t inFeatures, std::int64_t outFeatures, bool bias, bool invertWeightScales);
  std::string typeName() const override { return "BitLinear"; }

  // x [..., inFeatures] → [..., outFeatures] in the dtype of "weight_scale",
  // plus the bias when there is one.
  arrays::Array operator()(const arrays::Array& x) const;

  std::int64_t inFeatures() const { return inFeatures_; }
  std::int64_t outFeatures() const { return outFeatures_; }
  bool invertWeightScales() const { return invertWeightScales_; }

 private:
  std::int64_t inFeatures_;
  std::int64_t outFeatures_;
  bool invertWeightScales_;
};

}  // namespace LMText
