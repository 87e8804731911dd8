// Banks of per-expert linear layers for mixture-of-experts blocks: each row
// goes through the expert its index names. SwitchLinear holds float weights,
// QuantizedSwitchLinear the affine-quantised form the quantise walk swaps in.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>

namespace LMCommon {

class SwitchLinear : public arrays::nn::Module {
 public:
  // Weight [numExperts, outputDims, inputDims] drawn uniformly from ±sqrt(1 /
  // inputDims) with the default random state; zero bias [numExperts,
  // outputDims] when `bias`.
  SwitchLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t numExperts, bool bias);
  // Takes the given weight and optional bias (an empty handle for none).
  SwitchLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t numExperts, arrays::Array weight,
               arrays::Array bias);
  std::string typeName() const override { return "SwitchLinear"; }

  const arrays::Array& weight() const { return parameter("weight"); }
  void setWeight(arrays::Array w) { setParameter("weight", std::move(w)); }
  bool hasBias() const { return hasParameter("bias"); }
  arrays::Array bias() const { return hasBias() ? parameter("bias") : arrays::Array(); }
  void setBias(arrays::Array b) { setParameter("bias", std::move(b)); }

  std::int64_t inputDims() const { return inputDims_; }
  std::int64_t outputDims() const { return outputDims_; }
  std::int64_t numExperts() const { return numExperts_; }

  // x [..., M, inputDims] with expert ids broadcasting against x's leading
  // axes -> [..., M, outputDims], plus the selected bias rows.
  // `sortedIndices` says equal ids are adjacent.
  virtual arrays::Array operator()(const arrays::Array& x, const arrays::Array& indices,
                                   bool sortedIndices = false) const;

  // The quantised layer (nullptr when the input width does not fit the group
  // size or bits). Weights that are still placeholders stay placeholders.
  std::shared_ptr<Module> toQuantized(const arrays::nn::QuantizationSettings& settings) const override;

 protected:
  // Adds the bias rows of the selected experts to y.
  arrays::Array addBias(arrays::Array y, const arrays::Array& indices) const;

  std::int64_t inputDims_ = 0;
  std::int64_t outputDims_ = 0;
  std::int64_t numExperts_ = 0;
};

// "weight" holds the packed words, "scales" and "biases" the affine groups,
// "bias" the unquantised expert bias. Quantised layers are never trained.
class QuantizedSwitchLinear : public SwitchLinear {
 public:
  QuantizedSwitchLinear(const SwitchLinear& source, const arrays::nn::QuantizationSettings& settings);
  std::string typeName() const override { return "QuantizedSwitchLinear"; }

  const arrays::Array& scales() const { return parameter("scales"); }
  void setScales(arrays::Array s) { setParameter("scales", std::move(s)); }
  arrays::Array biases() const { return hasParameter("biases") ? parameter("biases") : arrays::Array(); }
  void setBiases(arrays::Array b) { setParameter("biases", std::move(b)); }

  int groupSize() const { return settings_.groupSize; }
  int bits() const { return settings_.bits; }
  arrays::QuantizationMode mode() const { return settings_.mode; }
  const arrays::nn::QuantizationSettings& settings() const { return settings_; }

  arrays::Array operator()(const arrays::Array& x, const arrays::Array& indices,
                           bool sortedIndices = false) const override;
  std::shared_ptr<Module> toQuantized(const arrays::nn::QuantizationSettings&) const override { return nullptr; }

 private:
  arrays::nn::QuantizationSettings settings_;
};

}  // namespace LMCommon
