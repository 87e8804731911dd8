// Dropout: in training mode each value is zeroed with probability p and the
// rest are scaled by 1 / (1 - p); in evaluation mode values pass through.
#pragma once

#include <arrays/Module.hpp>

namespace LMCommon {

class Dropout : public arrays::nn::Module {
 public:
  explicit Dropout(float probability = 0.5f) : probability_(probability) {}
  std::string typeName() const override { return "Dropout"; }

  float probability() const { return probability_; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float probability_;
};

}  // namespace LMCommon
