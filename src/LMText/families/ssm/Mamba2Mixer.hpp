// The Mamba2 mixer and its gated RMS norm, the one token mixer of every
// Mamba2-style layer (Mamba2, FalconH1, GraniteMoeHybrid, NemotronH): an
// input projection split into gate z, the convolution input xBC and the raw
// step sizes dt; a causal depthwise convolution over the last K − 1 inputs
// kept in the layer cache, SiLU, a split of xBC into x, B and C; the
// state-space step; the gate and norm; the output projection. The families
// differ only in the options of Mamba2MixerLayout.
#pragma once

#include <LMText/families/ssm/SSM.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/models/LMOutput.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// How the gate z meets the mixer output y.
enum class Mamba2GateNorm {
  // rms_norm(y · silu(z)) with "norm.weight" (Mamba2, GraniteMoeHybrid).
  gateThenNorm,
  // rms_norm(y) · silu(z).
  normThenGate,
  // y · silu(z), no norm module.
  none,
};

struct Mamba2MixerLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t heads = 0;
  std::int64_t headDim = 0;
  // Heads × head dimension, unless a family sizes it on its own.
  std::int64_t intermediateSize = 0;
  std::int64_t groups = 1;
  std::int64_t stateSize = 0;
  std::int64_t convKernel = 4;
  bool inProjBias = false;
  bool outProjBias = false;
  bool convBias = true;
  SSMTimeStepLimit timeStepLimit;
  std::int64_t chunkLength = 256;
  Mamba2GateNorm gateNorm = Mamba2GateNorm::gateThenNorm;
  float normEps = 1e-5f;
  // The gated norm normalises this many groups of consecutive channels on
  // their own (NemotronH); 1 normalises all of them at once.
  std::int64_t normGroups = 1;
  // Rows with per-row lengths in their cache keep the K − 1 inputs before
  // their own end as convolution history, and the step reads the lengths.
  bool useCacheLengths = false;

  std::int64_t convDim() const { return intermediateSize + 2 * groups * stateSize; }
  std::int64_t projectionWidth() const { return intermediateSize + convDim() + heads; }
};

// "weight" [d] (ones until loaded).
class Mamba2RMSNormGated : public arrays::nn::Module {
 public:
  // With groups > 1 each run of dimensions / groups consecutive channels is
  // normalised on its own before the weight is applied.
  Mamba2RMSNormGated(std::int64_t dimensions, float eps, std::int64_t groups = 1);
  std::string typeName() const override { return "Mamba2RMSNormGated"; }
  // rms_norm(y · silu(z)) over the whole last axis, or with normBeforeGate
  // rms_norm(y) · silu(z).
  arrays::Array operator()(const arrays::Array& y, const arrays::Array& z, bool normBeforeGate = false) const;
  float eps() const { return eps_; }

 private:
  float eps_;
  std::int64_t groups_;
};

// Children "conv1d" (weight [W, K, 1], bias [W] when convBias), "in_proj",
// "out_proj", "norm" (unless gateNorm is none); parameters "dt_bias" (ones),
// "A_log" (log 1 … h) and "D" (ones), all [h].
class Mamba2Mixer : public arrays::nn::Module {
 public:
  // Throws std::invalid_argument for sizes no mixer can be built from.
  explicit Mamba2Mixer(const Mamba2MixerLayout& layout);
  std::string typeName() const override { return "Mamba2Mixer"; }

  // u [b, l, H] → [b, l, H]. `mask` [b, l] zeroes padded positions. With a
  // cache the convolution history (slot 0) and state (slot 1) are read and
  // replaced, the cache advanced and its offset moved by l. With
  // 0 < checkpointAfter < l the states after the first checkpointAfter
  // positions are also saved as the cache's speculative checkpoint.
  arrays::Array operator()(const arrays::Array& u, const std::optional<arrays::Array>& mask,
                           LMCommon::MambaCache* cache,
                           std::optional<std::int64_t> checkpointAfter = std::nullopt) const;

  const Mamba2MixerLayout& layout() const { return layout_; }

 private:
  Mamba2MixerLayout layout_;
};

// The number of positions after which the speculative iterator asks a pass
// to checkpoint its recurrent states, when the state carries one.
std::optional<std::int64_t> speculativeCheckpointIndex(const std::optional<LMCommon::LMOutput::State>& state);

}  // namespace LMText
