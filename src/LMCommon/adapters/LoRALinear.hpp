// Low-rank adapters over linear layers: the base projection plus
// scale · (x × A) × B, with A [inputs, rank] and B [rank, outputs]. LoRALinear
// wraps a plain Linear, QLoRALinear a QuantizedLinear; each is itself a layer
// of the kind it wraps, so a model holds it where the base layer was.
#pragma once

#include <LMCommon/layers/Dropout.hpp>
#include <LMCommon/adapters/LoRALayer.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class LoRALinear : public arrays::nn::Linear, public LoRALayer {
 public:
  // Shares the base layer's weight and bias. A starts uniform in ±1/√inputs
  // and B at zero, so the new layer computes what its base does; the base
  // parameters are frozen and A and B are trainable. Starts in training mode.
  LoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale,
             const arrays::nn::Linear& linear);
  LoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale, float dropout,
             const arrays::nn::Linear& linear);

  // A QLoRALinear for a QuantizedLinear, else a LoRALinear, with the
  // dimensions of `linear` and its training mode. Throws
  // std::invalid_argument when `linear` is neither kind.
  static std::shared_ptr<LoRALayer> from(const arrays::nn::Module& linear, std::int64_t rank, float scale,
                                         float dropout = 0.0f);

  std::string typeName() const override { return "LoRALinear"; }
  float scale() const { return scale_; }
  const arrays::Array& loraA() const { return parameter("lora_a"); }
  const arrays::Array& loraB() const { return parameter("lora_b"); }

  // Never freezes "lora_a" or "lora_b", even when they are named.
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  arrays::Array operator()(const arrays::Array& x) const override;
  bool loraEnabled() const override { return enabled_; }
  void setLoRAEnabled(bool enabled) override { enabled_ = enabled; }
  std::shared_ptr<arrays::nn::Module> fused() const override;

 private:
  float scale_;
  bool enabled_ = true;
};

class QLoRALinear : public arrays::nn::QuantizedLinear, public LoRALayer {
 public:
  // As LoRALinear over the packed weight, scales, biases and bias of
  // `linear`, with its group size, bits and mode.
  QLoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale,
              const arrays::nn::QuantizedLinear& linear);
  QLoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale, float dropout,
              const arrays::nn::QuantizedLinear& linear);

  // Dimensions from the quantised shape (packed columns × 32 / bits inputs)
  // and the training mode of `linear`.
  static std::shared_ptr<LoRALayer> from(const arrays::nn::QuantizedLinear& linear, std::int64_t rank, float scale,
                                         float dropout = 0.0f);

  std::string typeName() const override { return "QLoRALinear"; }
  float scale() const { return scale_; }
  const arrays::Array& loraA() const { return parameter("lora_a"); }
  const arrays::Array& loraB() const { return parameter("lora_b"); }

  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  arrays::Array operator()(const arrays::Array& x) const override;
  bool loraEnabled() const override { return enabled_; }
  void setLoRAEnabled(bool enabled) override { enabled_ = enabled; }
  // Dequantises, adds the update and quantises afresh with the same settings.
  std::shared_ptr<arrays::nn::Module> fused() const override;

 private:
  float scale_;
  bool enabled_ = true;
};

namespace LoRADetail {
// (output, input) dimensions of a Linear, or of a QuantizedLinear by its
// packed weight.
std::pair<std::int64_t, std::int64_t> linearShape(const arrays::nn::Module& linear);
// Adds "dropout", "lora_a" and "lora_b" to a new adapter layer.
void addAdapterParts(arrays::nn::Module& layer, std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank,
                     float dropout);
// The key list a freeze names, without the adapter's own parameters.
std::vector<std::string> frozenKeys(const arrays::nn::Module& layer,
                                    const std::optional<std::vector<std::string>>& keys,
                                    const std::vector<std::string>& adapterKeys);
// Copies weight, bias, scales and biases from a quantised base layer.
void copyQuantizedBase(arrays::nn::Module& layer, const arrays::nn::QuantizedLinear& linear);
// (dropout(x) × A) × B.
arrays::Array lowRankUpdate(const arrays::nn::Module& layer, const arrays::Array& x);
// The plain weight of a quantised layer.
arrays::Array dequantizedWeight(const arrays::nn::QuantizedLinear& layer);
// A new QuantizedLinear quantising `weight` with `settings`, with `bias`
// when it is valid.
std::shared_ptr<arrays::nn::Module> quantizedLayer(const arrays::Array& weight, const arrays::Array& bias,
                                                   const arrays::nn::QuantizationSettings& settings);
}  // namespace LoRADetail

}  // namespace LMCommon
