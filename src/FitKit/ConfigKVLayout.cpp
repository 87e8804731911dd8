/*
 * The constructor derives the whole layout in one pass whose order matters. It first settles which
 * layers are recurrent, then counts the layers that own a cache, and from those the ones with a
 * sliding window. The head sizes come last, because they depend on whether a window was found.
 */
#include <FitKit/ConfigKVLayout.hpp>

#include <algorithm>

namespace FitKit {

namespace {

bool isRecurrentType(const std::string& type) {
  return type == "linear_attention" || type == "mamba" || type == "conv";
}

// 64-bit arithmetic that wraps instead of overflowing: the figures come from
// a configuration file and may be absurd; a wrapped result is still caught
// by the sign test below.
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

ConfigKVLayout::ConfigKVLayout(const Input& in) {
  const std::int64_t layers = std::max<std::int64_t>(in.layers, 0);
  const bool perLayer = layers <= maxLayerCount;

  // Listed layer types take precedence over the interval rule; layers past the end of a short list
  // count as not recurrent.
  const bool typedRecurrence =
      in.layerTypes && std::any_of(in.layerTypes->begin(), in.layerTypes->end(), isRecurrentType);
  const bool intervalRecurrence =
      !typedRecurrence && in.fullAttentionInterval.value_or(0) > 0 && in.linearValueHeads.has_value();
  auto isRecurrent = [&](std::int64_t i) {
    if (typedRecurrence)
      return i < static_cast<std::int64_t>(in.layerTypes->size()) &&
             isRecurrentType((*in.layerTypes)[static_cast<std::size_t>(i)]);
    // With an interval of 4, layers 0 to 2 are recurrent and layer 3 is not, as 3 + 1 divides by
    // 4.
    if (intervalRecurrence) return (i + 1) % *in.fullAttentionInterval != 0;
    return false;
  };

  if (perLayer)
    for (std::int64_t i = 0; i < layers; ++i) recurrentLayers += isRecurrent(i) ? 1 : 0;
  if (recurrentLayers > 0) {
    const std::int64_t c = in.linearConvKernel.value_or(4);
    const std::int64_t kh = in.linearKeyHeads.value_or(0), kd = in.linearKeyHeadDim.value_or(0);
    const std::int64_t vh = in.linearValueHeads.value_or(0), vd = in.linearValueHeadDim.value_or(0);
    // With kernel 4, 2 key and 2 value heads, all of dimension 4, this is 3 * (16 + 8) = 72; the
    // total below is then 4 * (72 + 32) = 416.
    const std::int64_t conv =
        wrapMul(std::max<std::int64_t>(c - 1, 0), wrapAdd(wrapMul(wrapMul(2, kh), kd), wrapMul(vh, vd)));
    const std::int64_t total = wrapMul(4, wrapAdd(conv, wrapMul(wrapMul(vh, kd), vd)));
    recurrentStateBytes = total < 0 ? 0 : static_cast<std::uint64_t>(total);
  }

  // Sharing layers are taken off the end: 30 layers with 10 sharing leave 0 to 19 as owners.
  const std::int64_t owning =
      in.numKVSharedLayers.value_or(0) > 0 ? std::max<std::int64_t>(layers - *in.numKVSharedLayers, 0) : layers;
  std::int64_t kvCount = owning;
  if (perLayer) {
    kvCount = 0;
    for (std::int64_t i = 0; i < owning; ++i) kvCount += isRecurrent(i) ? 0 : 1;
  }
  // Stays absent when every layer keeps its own cache.
  if (recurrentLayers > 0 || owning < layers) kvLayers = kvCount;

  const bool windowed = in.slidingWindow.value_or(0) > 0 && in.useSlidingWindow.value_or(true);
  if (windowed && perLayer && (in.layerTypes || in.slidingWindowPattern)) {
    auto hasWindow = [&](std::int64_t j) {
      if (in.layerTypes)
        return j < static_cast<std::int64_t>(in.layerTypes->size()) &&
               (*in.layerTypes)[static_cast<std::size_t>(j)] == "sliding_attention";
      // A pattern of 6 gives layers 0 to 4 a window and layer 5 none. At 0 or below all have one,
      // and the remainder is never taken.
      const std::int64_t p = *in.slidingWindowPattern;
      return p <= 0 || j % p < p - 1;
    };
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < owning; ++i) count += (!isRecurrent(i) && hasWindow(i)) ? 1 : 0;
    if (count > 0) slidingWindow = SlidingWindow{*in.slidingWindow, count};
  }

  kvHeads = in.kvHeads;
  headDim = in.headDim;
  // A global head size replaces the general one, so the configured sizes are first saved for the
  // windowed layers.
  if (in.globalHeadDim.value_or(0) > 0) {
    if (slidingWindow) {
      swaKVHeads = in.kvHeads;
      swaHeadDim = in.headDim;
    }
    headDim = *in.globalHeadDim;
    if (in.numGlobalKVHeads) kvHeads = *in.numGlobalKVHeads;
  }
}

}  // namespace FitKit
