#include <FitKit/ModelMemoryProfile.hpp>

#include <algorithm>

namespace FitKit {

void ModelMemoryProfile::apply(const ConfigKVLayout& layout) {
  kvHeads = layout.kvHeads;
  headDim = layout.headDim;
  kvLayers = layout.kvLayers;
  recurrentLayers = std::max<std::int64_t>(layout.recurrentLayers, 0);
  recurrentStateBytes = layout.recurrentStateBytes;
  swaKVHeads = layout.swaKVHeads;
  swaHeadDim = layout.swaHeadDim;
  slidingWindow = layout.slidingWindow;
}

KVLayout ModelMemoryProfile::kvLayout() const {
  KVLayout l;
  l.kvLayers = kvLayers;
  if (recurrentLayers > 0) l.recurrentLayers = recurrentLayers;
  if (recurrentStateBytes != 0) l.recurrentStateBytes = recurrentStateBytes;
  l.swaKVHeads = swaKVHeads;
  l.swaHeadDim = swaHeadDim;
  l.slidingWindow = slidingWindow;
  return l;
}

}  // namespace FitKit
