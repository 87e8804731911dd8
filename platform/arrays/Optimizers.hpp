// Optimisers: each keeps a state per parameter and applies one step of its
// update rule to a model from a gradient tree (as valueAndGrad gives it).
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <map>
#include <string>

namespace arrays::optim {

class Optimizer {
 public:
  explicit Optimizer(float learningRate) : learningRate_(learningRate) {}
  virtual ~Optimizer() = default;

  // One step: every parameter named in `gradients` is replaced by its update;
  // the others stay as they are. Throws for a key the model lacks or a
  // gradient of another shape, before anything changes.
  void update(nn::Module& model, const nn::FlatParameters& gradients);

  // The state, keyed "<parameter>.<name>" ("layers.0.weight.m").
  const std::map<std::string, Array>& state() const { return state_; }
  // Steps taken so far.
  int step() const { return step_; }
  float learningRate() const { return learningRate_; }
  void setLearningRate(float rate) { learningRate_ = rate; }

 protected:
  // The new value of one parameter; `state` holds its entries by name (empty
  // before the first step).
  virtual Array apply(const Array& parameter, const Array& gradient, std::map<std::string, Array>& state) = 0;
  float learningRate_;

 private:
  std::map<std::string, Array> state_;
  int step_ = 0;
};

// p ← p − lr · v with v ← momentum · v + (1 − dampening) · (g + weightDecay · p)
// (v starts at 0; with Nesterov the step uses g + momentum · v instead).
class SGD : public Optimizer {
 public:
  explicit SGD(float learningRate, float momentum = 0.0f, float weightDecay = 0.0f, float dampening = 0.0f,
               bool nesterov = false);

 protected:
  Array apply(const Array& parameter, const Array& gradient, std::map<std::string, Array>& state) override;

 private:
  float momentum_, weightDecay_, dampening_;
  bool nesterov_;
};

// m ← β1 m + (1 − β1) g, v ← β2 v + (1 − β2) g², and with bias correction
// p ← p − lr · (m / (1 − β1ᵗ)) / (√(v / (1 − β2ᵗ)) + ε).
class Adam : public Optimizer {
 public:
  explicit Adam(float learningRate, float beta1 = 0.9f, float beta2 = 0.999f, float eps = 1e-8f,
                bool biasCorrection = true);

 protected:
  Array apply(const Array& parameter, const Array& gradient, std::map<std::string, Array>& state) override;
  // The Adam step itself, for AdamW.
  Array adamStep(const Array& parameter, const Array& gradient, std::map<std::string, Array>& state);

 private:
  float beta1_, beta2_, eps_;
  bool biasCorrection_;
};

// Adam with decoupled weight decay: p ← p · (1 − lr · weightDecay) first.
class AdamW : public Adam {
 public:
  explicit AdamW(float learningRate, float beta1 = 0.9f, float beta2 = 0.999f, float eps = 1e-8f,
                 float weightDecay = 0.01f, bool biasCorrection = true);

 protected:
  Array apply(const Array& parameter, const Array& gradient, std::map<std::string, Array>& state) override;

 private:
  float weightDecay_;
};

}  // namespace arrays::optim
