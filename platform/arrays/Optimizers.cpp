/*
 * Computes new parameter values from gradients and writes them back into the model.
 * Optimizer::update drives each step: it checks all gradients, hands each parameter and its stored
 * state to the virtual apply, and updates the model once at the end. SGD and Adam supply the
 * rules, and AdamW shrinks the parameter before using Adam's.
 */
#include <arrays/Optimizers.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>

#include <cmath>

namespace arrays::optim {

void Optimizer::update(nn::Module& model, const nn::FlatParameters& gradients) {
  std::map<std::string, Array> current;
  for (const auto& [key, value] : model.flattenedParameters()) current[key] = value;
  // Checks every gradient before the step count or state changes, so a bad one leaves both as they
  // were.
  for (const auto& [key, g] : gradients) {
    auto it = current.find(key);
    if (it == current.end()) throw ArrayError("optimizer: the model has no parameter '" + key + "'");
    if (it->second.shape() != g.shape())
      throw ArrayError("optimizer: the gradient of '" + key + "' has shape " + shapeToString(g.shape()) +
                       ", the parameter " + shapeToString(it->second.shape()));
  }
  // Raised before apply because Adam divides by 1 - beta^t, which would be zero at t = 0.
  ++step_;
  std::map<std::string, Array> updated;
  for (const auto& [key, g] : gradients) {
    std::map<std::string, Array> own;
    // The closing dot keeps "a.w" from picking up the state of "a.w2". Sorted keys put all entries
    // with the prefix side by side.
    const std::string prefix = key + ".";
    for (auto it = state_.lower_bound(prefix); it != state_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
      own[it->first.substr(prefix.size())] = it->second;
    const Array& p = current.at(key);
    Array next = apply(p, g, own);
    // Keeps the parameter's dtype even if the arithmetic yields another.
    updated[key] = next.dtype() == p.dtype() ? next : astype(next, p.dtype());
    for (auto& [name, value] : own) state_[prefix + name] = value;
  }
  // Unverified, since the gradients may cover only some of the parameters.
  model.update(updated, false);
}

SGD::SGD(float learningRate, float momentum, float weightDecay, float dampening, bool nesterov)
    : Optimizer(learningRate),
      momentum_(momentum),
      weightDecay_(weightDecay),
      dampening_(dampening),
      nesterov_(nesterov) {}

Array SGD::apply(const Array& p, const Array& gradient, std::map<std::string, Array>& state) {
  Array g = weightDecay_ != 0.0f ? add(gradient, multiply(p, Array(weightDecay_))) : gradient;
  // Without momentum no state is kept, and dampening and Nesterov have no effect.
  if (momentum_ == 0.0f) return subtract(p, multiply(g, Array(learningRate_)));
  Array v = state.count("v") ? state.at("v") : zerosLike(g);
  // With momentum 0.9, no dampening and a constant gradient of 1, v is 1, then 1.9.
  v = add(multiply(v, Array(momentum_)), multiply(g, Array(1.0f - dampening_)));
  state["v"] = v;
  Array step = nesterov_ ? add(g, multiply(v, Array(momentum_))) : v;
  return subtract(p, multiply(step, Array(learningRate_)));
}

Adam::Adam(float learningRate, float beta1, float beta2, float eps, bool biasCorrection)
    : Optimizer(learningRate), beta1_(beta1), beta2_(beta2), eps_(eps), biasCorrection_(biasCorrection) {}

Array Adam::apply(const Array& p, const Array& g, std::map<std::string, Array>& state) { return adamStep(p, g, state); }

Array Adam::adamStep(const Array& p, const Array& g, std::map<std::string, Array>& state) {
  Array m = state.count("m") ? state.at("m") : zerosLike(g);
  Array v = state.count("v") ? state.at("v") : zerosLike(g);
  m = add(multiply(m, Array(beta1_)), multiply(g, Array(1.0f - beta1_)));
  v = add(multiply(v, Array(beta2_)), multiply(square(g), Array(1.0f - beta2_)));
  // The uncorrected averages are stored; the correction depends on t and is redone each step.
  state["m"] = m;
  state["v"] = v;
  Array mHat = m, vHat = v;
  if (biasCorrection_) {
    const double t = step();
    // With beta1 0.9 and a first gradient of 2, m is 0.2 and 0.2 / 0.1 restores 2.
    mHat = divide(m, Array(static_cast<float>(1.0 - std::pow(beta1_, t))));
    vHat = divide(v, Array(static_cast<float>(1.0 - std::pow(beta2_, t))));
  }
  return subtract(p, multiply(divide(mHat, add(sqrt(vHat), Array(eps_))), Array(learningRate_)));
}

AdamW::AdamW(float learningRate, float beta1, float beta2, float eps, float weightDecay, bool biasCorrection)
    : Adam(learningRate, beta1, beta2, eps, biasCorrection), weightDecay_(weightDecay) {}

Array AdamW::apply(const Array& p, const Array& g, std::map<std::string, Array>& state) {
  // Decays the parameter, not the gradient, so the averages never include the decay.
  return adamStep(multiply(p, Array(1.0f - learningRate_ * weightDecay_)), g, state);
}

}  // namespace arrays::optim
