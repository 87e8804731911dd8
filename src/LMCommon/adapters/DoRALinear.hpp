// Weight-decomposed low-rank adapters: the low-rank update of LoRALinear,
// then every output row rescaled to a learned magnitude m (parameter "m"),
// i.e. out = (x·Wᵀ + scale·(x×A)×B) · m / ‖W + scale·Bᵀ×Aᵀ‖_rows (+ bias).
// DoRALinear wraps a Linear, QDoRALinear a QuantizedLinear.
#pragma once

#include <LMCommon/adapters/LoRALinear.hpp>

namespace LMCommon {

class DoRALinear : public arrays::nn::Linear, public LoRALayer {
 public:
  // Dimensions from `linear`; m starts at the row norms of the base weight,
  // so the new layer computes what its base does. Starts in training mode.
  DoRALinear(const arrays::nn::Linear& linear, std::int64_t rank, float scale, float dropout = 0.0f);

  // A QDoRALinear for a QuantizedLinear, else a DoRALinear, with the
  // training mode of `linear`. Throws std::invalid_argument when `linear`
  // is neither kind.
  static std::shared_ptr<LoRALayer> from(const arrays::nn::Module& linear, std::int64_t rank, float scale,
                                         float dropout = 0.0f);

  std::string typeName() const override { return "DoRALinear"; }
  float scale() const { return scale_; }
  const arrays::Array& loraA() const { return parameter("lora_a"); }
  const arrays::Array& loraB() const { return parameter("lora_b"); }
  const arrays::Array& magnitude() const { return parameter("m"); }

  // Never freezes "lora_a", "lora_b" or "m".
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

class QDoRALinear : public arrays::nn::QuantizedLinear, public LoRALayer {
 public:
  QDoRALinear(const arrays::nn::QuantizedLinear& linear, std::int64_t rank, float scale, float dropout = 0.0f);

  std::string typeName() const override { return "QDoRALinear"; }
  float scale() const { return scale_; }
  const arrays::Array& loraA() const { return parameter("lora_a"); }
  const arrays::Array& loraB() const { return parameter("lora_b"); }
  const arrays::Array& magnitude() const { return parameter("m"); }

  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  // Dequantises the weight on every call to rescale the rows.
  arrays::Array operator()(const arrays::Array& x) const override;
  bool loraEnabled() const override { return enabled_; }
  void setLoRAEnabled(bool enabled) override { enabled_ = enabled; }
  std::shared_ptr<arrays::nn::Module> fused() const override;

 private:
  float scale_;
  bool enabled_ = true;
};

}  // namespace LMCommon
