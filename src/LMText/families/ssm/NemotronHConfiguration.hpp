// The NemotronH configuration and its block pattern: one character per
// layer, "M" a Mamba2 mixer, "*" attention, "-" a dense squared-ReLU MLP and
// "E" a mixture of experts. The pattern alone decides the layers; the facts
// derived from it (the cache-bearing layers, where the first attention and
// the first Mamba cache sit in the cache list, the key/value heads per
// cache) follow its character order.
#pragma once

#include <LMText/families/ssm/SSM.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

enum class NemotronHBlockType { mamba, attention, mlp, moe };

// "M", "*", "-" or "E" exactly; any other character (a space, a lower-case
// "m") throws ModelFactoryError::invalidConfiguration with "Unknown
// NemotronH block type: <character>".
NemotronHBlockType nemotronHBlockType(char character);

struct NemotronHConfiguration {
  std::string modelType = "nemotron_h";
  std::int64_t vocabSize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t numKeyValueHeads = 0;
  bool attentionBias = false;
  std::int64_t mambaNumHeads = 0;
  std::int64_t mambaHeadDim = 0;
  bool mambaProjBias = false;
  std::int64_t ssmStateSize = 0;
  std::int64_t convKernel = 0;
  std::int64_t nGroups = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t moeIntermediateSize = 0;
  std::int64_t moeSharedExpertIntermediateSize = 0;
  std::int64_t nRoutedExperts = 0;
  std::optional<std::int64_t> nSharedExperts;
  std::int64_t numExpertsPerTok = 0;
  std::string hybridOverridePattern;
  float layerNormEpsilon = 1e-5f;
  bool mlpBias = false;
  // Read and kept; no layer uses them.
  bool useBias = false;
  float ropeTheta = 10000.0f;
  bool useConvBias = true;
  bool tieWordEmbeddings = false;
  std::optional<std::int64_t> headDim;
  std::int64_t nGroup = 1;
  std::int64_t topkGroup = 1;
  bool normTopkProb = true;
  float routedScalingFactor = 1.0f;
  float timeStepLimitMin = 0.0f;
  float timeStepLimitMax = std::numeric_limits<float>::infinity();

  // Every required key is required whatever the pattern holds. The pattern
  // is a string or an array of strings joined without a separator (else
  // "hybrid_override_pattern must be string or array of strings", also when
  // it is missing); "time_step_limit_min" may be an array, whose first
  // element is the minimum and whose second (else the first again) the
  // maximum; an empty one is refused. Throws LMCommon::DecodingError.
  static NemotronHConfiguration decode(const LMCommon::PlainValue& json);

  // The block kind of every pattern character, in order (the refusal of
  // nemotronHBlockType for an unknown one).
  std::vector<NemotronHBlockType> blockTypes() const;
  // One entry per "M" or "*" layer: 0 for a Mamba layer, the key/value heads
  // for an attention layer.
  std::vector<std::int64_t> kvHeads() const;
  // The number of "M" before the first "*", or nothing without one.
  std::optional<std::size_t> firstAttentionCacheIndex() const;
  // The number of "*" before the first "M", or nothing without one.
  std::optional<std::size_t> firstMambaCacheIndex() const;
  // "head_dim", else hidden size / attention heads.
  std::int64_t attentionHeadDim() const;
  bool hasSharedExperts() const { return nSharedExperts && *nSharedExperts > 0; }
  SSMTimeStepLimit timeStepLimit() const { return {timeStepLimitMin, timeStepLimitMax}; }

  // Refuses what no model can be built from, as
  // ModelFactoryError::invalidConfiguration naming the key: an unknown
  // pattern character, a vocabulary below 1, a hidden size below 1, and for
  // the kinds the pattern holds the sizes of their layers (zero heads or
  // groups, heads the groups do not divide, k above the experts, topk_group
  // above n_group, sizes whose products overflow).
  void validate() const;
};

}  // namespace LMText
