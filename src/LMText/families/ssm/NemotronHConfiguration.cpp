/*
 * Reads a NemotronH model's settings from JSON, derives layer facts from the block pattern and
 * refuses sizes no model can be built from. decode checks that keys are present and have the right
 * type, but leaves ranges and pattern characters to validate, so a decoded configuration has to
 * pass validate before its sizes are relied on. The pattern string is the shared source:
 * blockTypes translates it, kvHeads and validate work from that translation, and the two cache
 * index methods count characters in the string directly.
 */
#include <LMText/families/ssm/NemotronHConfiguration.hpp>

#include <LMText/families/ssm/SSMFields.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <LMCommon/layers/GroupLimitedRouter.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string nemotronFamily = "NemotronHModel";

// A string, else an array of strings joined; anything else (a missing key
// included) is one data-corrupted error.
std::string readPattern(const PlainValue& json) {
  // An array such as ["M*", "-E"] becomes "M*-E". all_of is true for an empty array, so that gives
  // an empty pattern with no blocks, while one non-string element or a JSON null falls through to
  // the error at the end.
  const char* key = "hybrid_override_pattern";
  const auto it = json.find(key);
  if (it != json.end()) {
    // The characters are not looked at here; an unknown one surfaces when blockTypes translates
    // the pattern.
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array() && std::all_of(it->begin(), it->end(), [](const PlainValue& v) { return v.is_string(); })) {
      std::string joined;
      for (const PlainValue& piece : *it) joined += piece.get<std::string>();
      return joined;
    }
  }
  throw LMCommon::DecodingError::dataCorrupted({key}, "hybrid_override_pattern must be string or array of strings");
}

}  // namespace

NemotronHBlockType nemotronHBlockType(char character) {
  switch (character) {
    case 'M': return NemotronHBlockType::mamba;
    case '*': return NemotronHBlockType::attention;
    case '-': return NemotronHBlockType::mlp;
    case 'E': return NemotronHBlockType::moe;
    default:
      throw LMCommon::ModelFactoryError::invalidConfiguration(std::string("Unknown NemotronH block type: ") +
                                                              character);
  }
}

// Each fallback passed to value_or is the field's current value, except the minimum step limit's,
// so the defaults live in the struct's member initializers and changing one there changes it here
// too.
NemotronHConfiguration NemotronHConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  NemotronHConfiguration c;
  auto optionalBool = [&](const char* key, bool fallback) {
    return optional<bool>(json, key, readBool).value_or(fallback);
  };
  auto optionalInt = [&](const char* key) { return optional<std::int64_t>(json, key, decoding::readInt); };
  c.modelType = optional<std::string>(json, "model_type", decoding::readString).value_or(c.modelType);
  c.vocabSize = requiredInt(json, "vocab_size");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.numKeyValueHeads = requiredInt(json, "num_key_value_heads");
  c.attentionBias = optionalBool("attention_bias", c.attentionBias);
  c.mambaNumHeads = requiredInt(json, "mamba_num_heads");
  c.mambaHeadDim = requiredInt(json, "mamba_head_dim");
  c.mambaProjBias = optionalBool("mamba_proj_bias", c.mambaProjBias);
  c.ssmStateSize = requiredInt(json, "ssm_state_size");
  c.convKernel = requiredInt(json, "conv_kernel");
  c.nGroups = requiredInt(json, "n_groups");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.moeIntermediateSize = requiredInt(json, "moe_intermediate_size");
  c.moeSharedExpertIntermediateSize = requiredInt(json, "moe_shared_expert_intermediate_size");
  c.nRoutedExperts = requiredInt(json, "n_routed_experts");
  // Stays unset when the key is missing, which hasSharedExperts reads as no shared experts, the
  // same as a count of 0.
  c.nSharedExperts = optionalInt("n_shared_experts");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.layerNormEpsilon = optional<float>(json, "layer_norm_epsilon", readFloat).value_or(c.layerNormEpsilon);
  c.mlpBias = optionalBool("mlp_bias", c.mlpBias);
  c.useBias = optionalBool("use_bias", c.useBias);
  c.useConvBias = optionalBool("use_conv_bias", c.useConvBias);
  c.tieWordEmbeddings = optionalBool("tie_word_embeddings", c.tieWordEmbeddings);
  c.ropeTheta = optional<float>(json, "rope_theta", readFloat).value_or(c.ropeTheta);
  // Kept optional rather than filled in, because attentionHeadDim and validate treat a given head
  // size differently from a derived one.
  c.headDim = optionalInt("head_dim");
  c.nGroup = optionalInt("n_group").value_or(c.nGroup);
  c.topkGroup = optionalInt("topk_group").value_or(c.topkGroup);
  c.normTopkProb = optionalBool("norm_topk_prob", c.normTopkProb);
  c.routedScalingFactor = optional<float>(json, "routed_scaling_factor", readFloat).value_or(c.routedScalingFactor);
  c.hybridOverridePattern = readPattern(json);

  // The step-size bounds: a list in "time_step_limit_min" holds both.
  const PlainValue* low = decoding::optionalMember(json, "time_step_limit_min");
  // With the array form, "time_step_limit_max" is not read at all. [0.001, 0.1] gives the bounds
  // 0.001 and 0.1, and [0.001] gives 0.001 for both, which clamps every step size to that one
  // value.
  if (low && low->is_array()) {
    const std::vector<float> bounds = SSMFields::readLimitList(*low, {"time_step_limit_min"});
    // Has to come before bounds[0], which would read past the end of an empty vector.
    if (bounds.empty())
      throw LMCommon::DecodingError::dataCorrupted({"time_step_limit_min"},
                                                   "time_step_limit_min must hold at least one number");
    c.timeStepLimitMin = bounds[0];
    c.timeStepLimitMax = bounds.size() >= 2 ? bounds[1] : bounds[0];
  } else {
    // With both keys missing the bounds are 0 and infinity, so the later clamp leaves positive
    // step sizes as they are.
    c.timeStepLimitMin = optional<float>(json, "time_step_limit_min", SSMFields::readLimit).value_or(0.0f);
    c.timeStepLimitMax =
        optional<float>(json, "time_step_limit_max", SSMFields::readLimit).value_or(c.timeStepLimitMax);
  }
  return c;
}

// Throws at the first unknown character, so kvHeads and validate, which both start here, refuse
// such a pattern as well.
std::vector<NemotronHBlockType> NemotronHConfiguration::blockTypes() const {
  std::vector<NemotronHBlockType> types;
  types.reserve(hybridOverridePattern.size());
  for (char character : hybridOverridePattern) types.push_back(nemotronHBlockType(character));
  return types;
}

// MLP and expert layers add no entry, so positions in the result are cache positions, not layer
// numbers. "M-*E" with 4 key/value heads gives [0, 4]: the attention layer is layer 2 but entry 1.
std::vector<std::int64_t> NemotronHConfiguration::kvHeads() const {
  std::vector<std::int64_t> heads;
  for (NemotronHBlockType type : blockTypes()) {
    if (type == NemotronHBlockType::mamba) heads.push_back(0);
    if (type == NemotronHBlockType::attention) heads.push_back(numKeyValueHeads);
  }
  return heads;
}

// Before the first "*" only "M" layers can own a cache, so counting them gives its place in the
// cache list. In "MM-*M" the "*" is character 3 and two "M" come before it, so the index is 2.
std::optional<std::size_t> NemotronHConfiguration::firstAttentionCacheIndex() const {
  const std::size_t at = hybridOverridePattern.find('*');
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::count(hybridOverridePattern.begin(), hybridOverridePattern.begin() + at, 'M'));
}

// The mirror image of firstAttentionCacheIndex: "*-*M" gives 2 and a pattern starting with "M"
// gives 0.
std::optional<std::size_t> NemotronHConfiguration::firstMambaCacheIndex() const {
  const std::size_t at = hybridOverridePattern.find('M');
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::count(hybridOverridePattern.begin(), hybridOverridePattern.begin() + at, '*'));
}

// The division rounds down, so 4096 / 32 gives 128 but 8 / 16 gives 0. The 0 returned for a head
// count below 1 avoids a division by zero, and validate refuses either case when the pattern holds
// attention.
std::int64_t NemotronHConfiguration::attentionHeadDim() const {
  if (headDim) return *headDim;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

// The order of the checks matters: the pattern is translated first, and sizes are shown to be
// positive before they serve as divisors or enter the overflow tests. A new check that divides
// must come after the matching requirePositive.
void NemotronHConfiguration::validate() const {
  const std::vector<NemotronHBlockType> types = blockTypes();
  // Sizes of a block kind are examined only when the pattern holds that kind, so a pattern without
  // "E" may carry 0 experts even though decode insists on the key.
  auto has = [&](NemotronHBlockType type) { return std::find(types.begin(), types.end(), type) != types.end(); };
  auto refuse = [](const std::string& what) { SSMFields::refuse(nemotronFamily, what); };
  if (vocabSize < 1) refuse("vocab_size must be at least 1 (got " + std::to_string(vocabSize) + ")");
  SSMFields::requirePositive(nemotronFamily, {{"hidden_size", hiddenSize}});
  if (types.size() > 65536) refuse("hybrid_override_pattern holds more than 65,536 layers");
  // Signed 64-bit overflow is undefined in C++, so the product is tested by a helper instead of
  // being multiplied here and compared afterwards.
  if (productOverflows({vocabSize, hiddenSize})) refuse("vocab_size × hidden_size overflows");
  if (has(NemotronHBlockType::mamba)) {
    SSMFields::requirePositive(nemotronFamily, {{"mamba_num_heads", mambaNumHeads},
                                                {"mamba_head_dim", mambaHeadDim},
                                                {"ssm_state_size", ssmStateSize},
                                                {"conv_kernel", convKernel},
                                                {"n_groups", nGroups}});
    // Each group serves an equal run of neighbouring heads, since the SSM code finds the heads per
    // group as h / g. 128 heads in 8 groups give 16 each; 10 heads in 4 groups are refused.
    if (mambaNumHeads % nGroups != 0)
      refuse("mamba_num_heads (" + std::to_string(mambaNumHeads) + ") must be a multiple of n_groups (" +
             std::to_string(nGroups) + ")");
    if (productOverflows({mambaNumHeads, mambaHeadDim, hiddenSize, 3}) ||
        productOverflows({nGroups, ssmStateSize, 2, hiddenSize}) ||
        productOverflows({nGroups, ssmStateSize, 2, convKernel}) ||
        productOverflows({mambaNumHeads, mambaHeadDim, ssmStateSize}))
      refuse("the Mamba layer sizes overflow");
    // Written as a negated <= so that a NaN bound is refused too, as every comparison with NaN is
    // false. Equal bounds pass, which a one-element limit list needs.
    if (!(timeStepLimitMin <= timeStepLimitMax)) refuse("time_step_limit_min must not exceed time_step_limit_max");
  }
  if (has(NemotronHBlockType::attention)) {
    SSMFields::requirePositive(nemotronFamily,
                               {{"num_attention_heads", numAttentionHeads}, {"num_key_value_heads", numKeyValueHeads}});
    // Every key/value head is shared by the same number of attention heads: 32 and 8 give 4 per
    // head, while 32 and 6 are refused.
    if (numAttentionHeads % numKeyValueHeads != 0)
      refuse("num_attention_heads (" + std::to_string(numAttentionHeads) +
             ") must be a multiple of num_key_value_heads (" + std::to_string(numKeyValueHeads) + ")");
    // A given head size only has to be positive and need not match hidden size / heads. Without
    // one, the derived size is tested, which is 0 when there are more heads than hidden units.
    if (headDim)
      SSMFields::requirePositive(nemotronFamily, {{"head_dim", *headDim}});
    else if (attentionHeadDim() < 1)
      refuse("hidden_size must be at least num_attention_heads without head_dim");
    if (productOverflows({numAttentionHeads, attentionHeadDim(), hiddenSize, 2}))
      refuse("the attention sizes overflow");
  }
  if (has(NemotronHBlockType::mlp)) {
    SSMFields::requirePositive(nemotronFamily, {{"intermediate_size", intermediateSize}});
    if (productOverflows({intermediateSize, hiddenSize, 2})) refuse("the MLP sizes overflow");
  }
  if (has(NemotronHBlockType::moe)) {
    // A temporary that carries only the four counts the shared routing check is given here; it is
    // dropped after the check.
    LMCommon::GroupLimitedRouting routing;
    routing.experts = nRoutedExperts;
    routing.topK = numExpertsPerTok;
    routing.groups = nGroup;
    routing.keptGroups = topkGroup;
    LMCommon::validateGroupLimitedRouting(routing, nemotronFamily);
    SSMFields::requirePositive(nemotronFamily, {{"moe_intermediate_size", moeIntermediateSize}});
    // decode requires the shared width in any case, but it has to be positive only when shared
    // experts exist, so a model without them may give 0.
    if (hasSharedExperts())
      SSMFields::requirePositive(nemotronFamily,
                                 {{"moe_shared_expert_intermediate_size", moeSharedExpertIntermediateSize}});
    if (productOverflows({nRoutedExperts, moeIntermediateSize, hiddenSize, 2}) ||
        productOverflows({moeSharedExpertIntermediateSize, hiddenSize, 2}))
      refuse("the expert sizes overflow");
  }
}

}  // namespace LMText
