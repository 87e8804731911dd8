#include <LMVision/VisionLayers.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;

VisionLayerNorm::VisionLayerNorm(std::int64_t dimensions, float eps) : eps_(eps) {
  setParameter("weight", Array::placeholder({dimensions}, arrays::Dtype::Float32));
  setParameter("bias", Array::placeholder({dimensions}, arrays::Dtype::Float32));
}

Array VisionLayerNorm::operator()(const Array& x) const {
  return arrays::fast::layerNorm(x, parameter("weight"), parameter("bias"), eps_);
}

VisionRMSNorm::VisionRMSNorm(std::int64_t dimensions, float eps) : eps_(eps) {
  setParameter("weight", Array::placeholder({dimensions}, arrays::Dtype::Float32));
}

Array VisionRMSNorm::operator()(const Array& x) const { return arrays::fast::rmsNorm(x, parameter("weight"), eps_); }

Array applyVisionLinear(const arrays::nn::Module& layer, const Array& x) {
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(&layer)) return (*linear)(x);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedLinear*>(&layer)) return (*quantized)(x);
  throw arrays::ArrayError("layer " + layer.typeName() + " is not a linear layer");
}

Array applyVisionLinear(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return applyVisionLinear(*parent.child(name), x);
}

}  // namespace LMVision
