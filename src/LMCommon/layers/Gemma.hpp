// Pieces the Gemma families share: the RMS normalisation whose learned weight
// is an offset from one, the residual addition that keeps float16
// activations finite, and the keys and values one Gemma 4 layer hands to the
// later layers that reuse them.
#pragma once

#include <arrays/Module.hpp>
#include <arrays/Quantized.hpp>

#include <cstdint>
#include <variant>

namespace LMCommon::Gemma {

// x / sqrt(mean(x², last axis) + eps) · (1 + weight). The weight starts as
// ones in float32 and is replaced by the checkpoint's tensor.
class RMSNorm : public arrays::nn::Module {
 public:
  RMSNorm(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  // Virtual so that layers derived from it run wherever it is called.
  virtual arrays::Array operator()(const arrays::Array& x) const;

  const arrays::Array& weight() const { return parameter("weight"); }
  float eps() const { return eps_; }

 private:
  float eps_;
};

// x + y. When x is float16 the sum is formed in float32 and clipped to the
// largest finite float16 value, so a large residual never becomes infinite.
arrays::Array clipResidual(const arrays::Array& x, const arrays::Array& y);

}  // namespace LMCommon::Gemma

namespace LMCommon {

// Keys and values shared between Gemma 4 decoder layers: plain arrays with
// positions along axis 2, or the quantised form (packed words, scales and
// optional biases) with positions along the second-to-last axis.
class Gemma4SharedKVState {
 public:
  struct Regular {
    arrays::Array keys;
    arrays::Array values;
  };
  struct QuantizedTriple {
    arrays::Array packed;
    arrays::Array scales;
    arrays::Array biases;  // empty handle when the mode has none
  };
  struct Quantized {
    QuantizedTriple keys;
    QuantizedTriple values;
    int groupSize = 64;
    int bits = 4;
    arrays::QuantizationMode mode = arrays::QuantizationMode::affine;
  };

  static Gemma4SharedKVState regular(arrays::Array keys, arrays::Array values);
  static Gemma4SharedKVState quantized(QuantizedTriple keys, QuantizedTriple values, int groupSize, int bits,
                                       arrays::QuantizationMode mode);

  bool isQuantized() const { return std::holds_alternative<Quantized>(value_); }
  const Regular* asRegular() const { return std::get_if<Regular>(&value_); }
  const Quantized* asQuantized() const { return std::get_if<Quantized>(&value_); }

  // The number of cached positions.
  std::int64_t sequenceLength() const;

 private:
  explicit Gemma4SharedKVState(std::variant<Regular, Quantized> value) : value_(std::move(value)) {}
  std::variant<Regular, Quantized> value_;
};

}  // namespace LMCommon
