// Small layers the vision towers are built from: layer and RMS
// normalisation over the last axis, a weightless slot in a layer sequence,
// and the call of a child linear layer that may have been quantised by the
// loader.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <string>

namespace LMVision {

// (x - mean) / sqrt(variance + eps) * weight + bias.
class VisionLayerNorm : public arrays::nn::Module {
 public:
  VisionLayerNorm(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "LayerNorm"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

// x / sqrt(mean(x^2) + eps) * weight.
class VisionRMSNorm : public arrays::nn::Module {
 public:
  VisionRMSNorm(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

// An activation inside a numbered layer sequence: it holds no weights but
// keeps the numbering of the layers after it ("mlp.0", "mlp.2").
class WeightlessLayer : public arrays::nn::Module {
 public:
  explicit WeightlessLayer(std::string name) : name_(std::move(name)) {}
  std::string typeName() const override { return name_; }

 private:
  std::string name_;
};

// Runs child `name` of `parent` (or entry `index` of its list `name`) as a
// linear layer, plain or quantised.
arrays::Array applyVisionLinear(const arrays::nn::Module& parent, const std::string& name, const arrays::Array& x);
arrays::Array applyVisionLinear(const arrays::nn::Module& layer, const arrays::Array& x);

// The rows of an embedding table (plain or quantised) for the ids, and the
// table used as the tied output projection of hidden states.
arrays::Array applyVisionEmbedding(const arrays::nn::Module& table, const arrays::Array& ids);
arrays::Array applyVisionEmbeddingAsLinear(const arrays::nn::Module& table, const arrays::Array& x);

}  // namespace LMVision
