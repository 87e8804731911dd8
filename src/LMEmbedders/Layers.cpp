/*
 * Calls linear layers in plain or quantised form and prepares ids and padding masks for the
 * encoders. A caller batches its ids first, because truncation measures axis 1, and builds the
 * attention mask from the shortened padding mask. Weight keys are rewritten separately, by ordered
 * substring rules.
 */
#include <LMEmbedders/Layers.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

#include <iostream>

namespace LMEmbedders {

using arrays::Array;

bool isLinear(const arrays::nn::Module& layer) {
  return dynamic_cast<const arrays::nn::Linear*>(&layer) || dynamic_cast<const arrays::nn::QuantizedLinear*>(&layer);
}

Array applyLinear(const arrays::nn::Module& layer, const Array& x) {
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(&layer)) return (*linear)(x);
  if (const auto* quantized = dynamic_cast<const arrays::nn::QuantizedLinear*>(&layer)) return (*quantized)(x);
  throw arrays::ArrayError("layer of kind '" + layer.typeName() + "' is not a linear layer");
}

// A mask row [1, 1, 0] becomes [0, 0, -inf], which leaves kept keys' scores alone and removes
// padding in the softmax. The two inserted axes broadcast over heads and query positions.
Array additivePaddingMask(const Array& mask, arrays::Dtype dtype) {
  return arrays::log(arrays::expandDims(arrays::expandDims(mask.astype(dtype), 1), 1));
}

Array asBatch(const Array& x) { return x.ndim() == 1 ? arrays::reshape(x, {1, -1}) : x; }

void truncateToPositionLimit(std::int64_t limit, Array& inputs, std::optional<Array>& positionIds,
                             std::optional<Array>& tokenTypeIds, std::optional<Array>& attentionMask) {
  const std::int64_t tokens = inputs.dim(1);
  if (limit <= 0 || tokens <= limit) return;
  std::cout << "Warning: Input length " << tokens << " exceeds maxPositionEmbeddings (" << limit << "), truncating."
            << std::endl;
  auto cut = [&](const Array& a) { return arrays::sliceAxis(a, 1, 0, limit); };
  inputs = cut(inputs);
  if (attentionMask) attentionMask = cut(*attentionMask);
  if (tokenTypeIds) tokenTypeIds = cut(*tokenTypeIds);
  if (positionIds) positionIds = cut(*positionIds);
}

// Rules run in order, each on the previous rule's result, but text just inserted is not searched
// again by the same rule. No `from` may be empty, or the search would never advance.
std::string replacingAll(std::string key, const std::vector<std::pair<std::string, std::string>>& rules) {
  for (const auto& [from, to] : rules) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t at; (at = key.find(from, start)) != std::string::npos; start = at + from.size())
      result.append(key, start, at - start).append(to);
    result.append(key, start, std::string::npos);
    key = std::move(result);
  }
  return key;
}

}  // namespace LMEmbedders
