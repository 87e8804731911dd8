/*
 * Holds what adapter layers share regardless of their concrete kind: rebuilding the plain base
 * layer, switching a whole module tree, and telling which modules can be wrapped. It works by
 * casting at run time between the adapter interface and the linear layer classes, so reverted()
 * suits only adapters that also derive from one of those.
 */
#include <LMCommon/adapters/LoRALayer.hpp>

#include <LMCommon/adapters/LoRALinear.hpp>

#include <stdexcept>

namespace LMCommon {

using arrays::nn::Linear;
using arrays::nn::Module;
using arrays::nn::QuantizedLinear;

std::shared_ptr<Module> LoRALayer::reverted() const {
  if (const auto* q = dynamic_cast<const QuantizedLinear*>(this)) {
    // Packed columns are not input counts, so the shape must be worked out from the bit width.
    auto [outputs, inputs] = LoRADetail::linearShape(*q);
    auto plain = std::make_shared<QuantizedLinear>(inputs, outputs, q->hasParameter("bias"), q->settings());
    LoRADetail::copyQuantizedBase(*plain, *q);
    return plain;
  }
  if (const auto* l = dynamic_cast<const Linear*>(this)) {
    const arrays::Array& weight = l->parameter("weight");
    auto plain = std::make_shared<Linear>(weight.dim(1), weight.dim(0), l->hasParameter("bias"), weight.dtype());
    plain->setParameter("weight", weight);
    if (l->hasParameter("bias")) plain->setParameter("bias", l->parameter("bias"));
    return plain;
  }
  throw std::logic_error("an adapter layer that is not a linear layer has no default reverted()");
}

void setLoRAEnabled(Module& module, bool enabled) {
  for (auto& [path, m] : module.namedModules())
    if (auto* layer = dynamic_cast<LoRALayer*>(m)) layer->setLoRAEnabled(enabled);
}

bool isLinearLayer(const Module& module) {
  return dynamic_cast<const Linear*>(&module) != nullptr || dynamic_cast<const QuantizedLinear*>(&module) != nullptr;
}

}  // namespace LMCommon
