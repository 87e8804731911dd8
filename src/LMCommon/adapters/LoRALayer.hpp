// The interface of low-rank adapter layers: a layer that wraps a linear
// projection with a trainable update can fold that update into a plain layer
// (fused), give the plain base layer back (reverted), and be switched off.
#pragma once

#include <arrays/Module.hpp>

#include <memory>

namespace LMCommon {

class LoRALayer {
 public:
  virtual ~LoRALayer() = default;

  // A new plain layer whose weight includes the update; the adapter itself
  // stays as it is. The switch is ignored: a switched-off update is folded
  // in too.
  virtual std::shared_ptr<arrays::nn::Module> fused() const = 0;
  // A new plain layer from the base weights (packed weights are reused, not
  // quantised again). The default serves layers that are a Linear or a
  // QuantizedLinear.
  virtual std::shared_ptr<arrays::nn::Module> reverted() const;

  // Layers that keep no switch read as on and ignore writes.
  virtual bool loraEnabled() const { return true; }
  virtual void setLoRAEnabled(bool) {}
};

// Sets the switch of every adapter layer in the tree of `module`.
void setLoRAEnabled(arrays::nn::Module& module, bool enabled);

// Whether adapters can wrap the module: a Linear or a QuantizedLinear, or a
// layer derived from either (adapter layers included).
bool isLinearLayer(const arrays::nn::Module& module);

}  // namespace LMCommon
