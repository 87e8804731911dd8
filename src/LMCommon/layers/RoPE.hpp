// Rotary position embedding layers: the interface every rotary layer offers
// (rotate from one start position, or from one start position per batch row)
// and the standard layer with a base and a position scale.
#pragma once

#include <LMCommon/json/StringOrNumber.hpp>
#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// A model's "rope_scaling" dictionary.
using RoPEScalingConfig = std::map<std::string, StringOrNumber>;

// The unscaled periods of the first `rotated` features out of `dims`:
// base^(2i / dims) for i < rotated / 2, in single precision. The rotary
// operation turns pair i by position / period[i].
std::vector<float> ropePeriods(float base, int rotated, int dims);

// Rotates x ([..., L, D]) with row l at position offset + l.
class OffsetLayer {
 public:
  virtual ~OffsetLayer() = default;
  virtual arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const = 0;
};

// The same with one start position per batch row (an integer array of
// x.shape[0] entries).
class ArrayOffsetLayer {
 public:
  virtual ~ArrayOffsetLayer() = default;
  virtual arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const = 0;
};

// What attention layers hold: a module that is both kinds of offset layer.
// Its frequencies are computed, never loaded, so it has no parameters.
class RoPELayer : public arrays::nn::Module, public OffsetLayer, public ArrayOffsetLayer {
 public:
  using OffsetLayer::operator();
  using ArrayOffsetLayer::operator();
};

// The unscaled rotation (angle of pair i at position p: p * scale /
// base^(2i/dims)); a scale below 1 stretches positions linearly.
class RoPE : public RoPELayer {
 public:
  RoPE(int dimensions, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  std::string typeName() const override { return "RoPE"; }

  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  int dimensions() const { return dimensions_; }
  bool traditional() const { return traditional_; }
  float base() const { return base_; }
  float scale() const { return scale_; }

 private:
  int dimensions_;
  bool traditional_;
  float base_;
  float scale_;
};

}  // namespace LMCommon
