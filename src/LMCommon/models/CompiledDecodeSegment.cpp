/*
 * Cuts a layer list into segments at each full-attention layer, which closes one segment and opens
 * the next.
 */
#include <LMCommon/models/CompiledDecodeSegment.hpp>

namespace LMCommon {

std::vector<std::int64_t> CompiledDecodeSegment::layerIndices() const {
  std::vector<std::int64_t> indices;
  if (attentionPostLayer) indices.push_back(*attentionPostLayer);
  indices.insert(indices.end(), linearLayers.begin(), linearLayers.end());
  if (attentionPreLayer) indices.push_back(*attentionPreLayer);
  return indices;
}

// For {true, false, true} the segments are (none, [0], 1) and (1, [2], none).
std::vector<CompiledDecodeSegment> CompiledDecodeSegment::schedule(const std::vector<bool>& linearLayers) {
  std::vector<CompiledDecodeSegment> segments;
  std::vector<std::int64_t> pending;
  std::optional<std::int64_t> attention;
  for (std::size_t i = 0; i < linearLayers.size(); ++i) {
    const auto layer = static_cast<std::int64_t>(i);
    if (linearLayers[i]) {
      pending.push_back(layer);
      continue;
    }
    segments.emplace_back(attention, std::move(pending), layer);
    // A moved-from vector has an unspecified value, so it is cleared before reuse.
    pending.clear();
    attention = layer;
  }
  // Added even with nothing pending, so an empty list still gives one segment.
  segments.emplace_back(attention, std::move(pending), std::nullopt);
  return segments;
}

}  // namespace LMCommon
