// The stretches of a hybrid model's single-token decode step that run as
// one compiled function each: the part of a full-attention layer after its
// attention core, the linear-attention layers that follow, and the part of
// the next full-attention layer before its core. The attention cores (with
// their KV-cache updates) run between segments.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace LMCommon {

struct CompiledDecodeSegment {
  // The full-attention layer whose post part opens the segment; none for
  // the first segment.
  std::optional<std::int64_t> attentionPostLayer;
  // The linear-attention layers run in the segment, in order.
  std::vector<std::int64_t> linearLayers;
  // The full-attention layer whose pre part closes the segment; none for the
  // last segment.
  std::optional<std::int64_t> attentionPreLayer;

  CompiledDecodeSegment(std::optional<std::int64_t> attentionPostLayer = std::nullopt,
                        std::vector<std::int64_t> linearLayers = {},
                        std::optional<std::int64_t> attentionPreLayer = std::nullopt)
      : attentionPostLayer(attentionPostLayer),
        linearLayers(std::move(linearLayers)),
        attentionPreLayer(attentionPreLayer) {}

  // attentionPostLayer (when present), the linear layers, attentionPreLayer
  // (when present).
  std::vector<std::int64_t> layerIndices() const;
  // Where the per-layer state arrays begin among the segment's inputs: after
  // the hidden state, and after the attention output and its gate when the
  // segment opens with a post part.
  std::int64_t stateInputOffset() const { return attentionPostLayer ? 3 : 1; }
  // Where the closing pre part's outputs begin: after the hidden state and
  // two state arrays per linear-attention layer.
  std::int64_t attentionOutputOffset() const { return 2 * static_cast<std::int64_t>(linearLayers.size()) + 1; }

  // One flag per decoder layer (true for a linear-attention layer) → the
  // segments, one more than there are full-attention layers.
  static std::vector<CompiledDecodeSegment> schedule(const std::vector<bool>& linearLayers);

  friend bool operator==(const CompiledDecodeSegment&, const CompiledDecodeSegment&) = default;
};

}  // namespace LMCommon
