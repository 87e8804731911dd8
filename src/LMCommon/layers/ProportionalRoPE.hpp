// Partial rotation: only a fraction of each half of the head is rotated (the
// leading part of each half), the rest passes through unchanged.
#pragma once

#include <LMCommon/layers/RoPE.hpp>

namespace LMCommon {

class ProportionalRoPE : public RoPELayer {
 public:
  // Reads "factor" (1) and "partial_rotary_factor" (1). A rotated width that
  // is not a finite integer throws ModelFactoryError::invalidConfiguration.
  ProportionalRoPE(int dims, bool traditional, const std::optional<RoPEScalingConfig>& scalingConfig, float base);
  std::string typeName() const override { return "ProportionalRoPE"; }

  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  int dims() const { return dims_; }
  bool traditional() const { return traditional_; }
  int rotatedDims() const { return rotatedDims_; }
  // Empty (invalid) when nothing is rotated.
  const arrays::Array& freqs() const { return freqs_; }

 private:
  template <class Rotate>
  arrays::Array apply(const arrays::Array& x, Rotate rotate) const;

  int dims_;
  bool traditional_;
  int rotatedDims_ = 0;
  arrays::Array freqs_;
};

}  // namespace LMCommon
