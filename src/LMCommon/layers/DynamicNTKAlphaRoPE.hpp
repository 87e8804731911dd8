// NTK-aware rotary layer with a fixed alpha: the base is raised to
// base * alpha^(d / (d - 2)) so low frequencies stretch over longer contexts.
#pragma once

#include <LMCommon/layers/RoPE.hpp>

namespace LMCommon {

class DynamicNTKAlphaRoPE : public RoPELayer {
 public:
  // Odd dimensions throw ModelFactoryError::invalidConfiguration.
  DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha, bool traditional);
  std::string typeName() const override { return "DynamicNTKAlphaRoPE"; }

  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  int dimensions() const { return dimensions_; }
  bool traditional() const { return traditional_; }
  const arrays::Array& freqs() const { return freqs_; }

 private:
  int dimensions_;
  bool traditional_;
  arrays::Array freqs_;
};

}  // namespace LMCommon
