// The gated expert feed-forward network of mixture-of-experts blocks:
// per expert, down(activation(gate(x)) × up(x)), run only for the experts a
// token's router picked. FusedGateUpSwitchGLU stores gate and up as one
// projection of twice the width.
#pragma once

#include <LMCommon/layers/SwitchLinear.hpp>

#include <arrays/Module.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace LMCommon {

using SwitchActivation = std::function<arrays::Array(const arrays::Array&)>;
using SwitchActivationProduct = std::function<arrays::Array(const arrays::Array& gate, const arrays::Array& up)>;

class SwitchGLU : public arrays::nn::Module {
 public:
  // silu activation through the fused silu product.
  SwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts, bool bias = false);
  // The given activation times up, no fused product.
  SwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts, SwitchActivation activation,
            bool bias = false);
  std::string typeName() const override { return "SwitchGLU"; }

  std::shared_ptr<SwitchLinear> gateProj() const;
  std::shared_ptr<SwitchLinear> upProj() const;
  std::shared_ptr<SwitchLinear> downProj() const;
  void setGateProj(std::shared_ptr<SwitchLinear> p) { setChild("gate_proj", std::move(p)); }
  void setUpProj(std::shared_ptr<SwitchLinear> p) { setChild("up_proj", std::move(p)); }
  void setDownProj(std::shared_ptr<SwitchLinear> p) { setChild("down_proj", std::move(p)); }

  std::int64_t inputDims() const { return inputDims_; }
  std::int64_t hiddenDims() const { return hiddenDims_; }
  std::int64_t numExperts() const { return numExperts_; }
  const SwitchActivation& activation() const { return activation_; }
  const std::optional<SwitchActivationProduct>& activationProduct() const { return activationProduct_; }

  // Hooks for variants that rotate the expert input and hidden vectors.
  virtual arrays::Array transformInput(const arrays::Array& x) const { return x; }
  virtual arrays::Array transformHidden(const arrays::Array& h) const { return h; }

  // Whether callAndWeightedReduce may un-sort, weight and sum in one pass:
  // top-8 bfloat16 routing of at least 64 assignments over bias-free
  // quantised experts with a width that is a multiple of 64.
  virtual bool supportsDirectWeightedReduction(const arrays::Array& x, const arrays::Array& indices,
                                               const arrays::Array& weights) const;

  // x [..., D] and expert ids [..., k] -> the output of every picked expert
  // [..., k, D], in the given token and slot order.
  virtual arrays::Array operator()(const arrays::Array& x, const arrays::Array& indices) const;

  // The picked experts' outputs summed with the router weights [..., k]:
  // [..., D].
  virtual arrays::Array callAndWeightedReduce(const arrays::Array& x, const arrays::Array& indices,
                                              const arrays::Array& weights, bool fuseSortedReduction = true) const;

 private:
  struct Projected {
    arrays::Array y;                       // [..., 1, D] per assignment
    std::optional<arrays::Array> inverse;  // present when the assignments were sorted
  };
  Projected projectExperts(const arrays::Array& x, const arrays::Array& indices) const;
  arrays::Array unsortAndSqueeze(const Projected& p, const arrays::Array& indices) const;

  std::int64_t inputDims_;
  std::int64_t hiddenDims_;
  std::int64_t numExperts_;
  SwitchActivation activation_;
  std::optional<SwitchActivationProduct> activationProduct_;
};

class FusedGateUpSwitchGLU : public arrays::nn::Module {
 public:
  FusedGateUpSwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts, bool bias = false);
  FusedGateUpSwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts,
                       SwitchActivation activation, bool bias = false);
  std::string typeName() const override { return "FusedGateUpSwitchGLU"; }

  std::shared_ptr<SwitchLinear> gateUpProj() const;
  std::shared_ptr<SwitchLinear> downProj() const;
  void setGateUpProj(std::shared_ptr<SwitchLinear> p) { setChild("gate_up_proj", std::move(p)); }
  void setDownProj(std::shared_ptr<SwitchLinear> p) { setChild("down_proj", std::move(p)); }

  std::int64_t inputDims() const { return inputDims_; }
  std::int64_t hiddenDims() const { return hiddenDims_; }
  std::int64_t numExperts() const { return numExperts_; }

  // As SwitchGLU's: [..., D] and [..., k] -> [..., k, D]; the first
  // hiddenDims outputs of "gate_up_proj" are the gate, the rest up.
  virtual arrays::Array operator()(const arrays::Array& x, const arrays::Array& indices) const;

 private:
  std::int64_t inputDims_;
  std::int64_t hiddenDims_;
  std::int64_t numExperts_;
  SwitchActivation activation_;
  std::optional<SwitchActivationProduct> activationProduct_;
};

}  // namespace LMCommon
