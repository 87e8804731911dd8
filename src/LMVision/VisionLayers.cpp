/*
 * Runs layer and RMS normalisation through the array library's fast functions, and calls linear
 * and embedding layers whose concrete class is known only at run time. The norm constructors
 * register parameters by name, and the call operators look them up under the same names. The apply
 * functions try the plain class first, then the quantised one, and throw an ArrayError naming the
 * layer's type when neither fits.
 */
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
  // The pointer form of dynamic_cast gives null on a mismatch, so control falls through to the
  // next candidate instead of throwing.
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(&layer)) return (*linear)(x);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedLinear*>(&layer)) return (*quantized)(x);
  throw arrays::ArrayError("layer " + layer.typeName() + " is not a linear layer");
}

Array applyVisionLinear(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  // Leaves the choice of class to the overload above; the child is dereferenced at once, so `name`
  // must be a child of `parent`.
  return applyVisionLinear(*parent.child(name), x);
}

Array applyVisionEmbedding(const arrays::nn::Module& table, const Array& ids) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&table)) return (*plain)(ids);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedEmbedding*>(&table)) return (*quantized)(ids);
  throw arrays::ArrayError("layer " + table.typeName() + " is not an embedding");
}

Array applyVisionEmbeddingAsLinear(const arrays::nn::Module& table, const Array& x) {
  if (const auto* plain = dynamic_cast<const arrays::nn::Embedding*>(&table)) return plain->asLinear(x);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedEmbedding*>(&table))
    return quantized->asLinear(x);
  throw arrays::ArrayError("layer " + table.typeName() + " is not an embedding");
}

}  // namespace LMVision
