/*
 * Derives the shape of each decoder layer from a handful of model sizes and describes the result
 * to the shared family decoder. Decoding spreads two multipliers evenly over the layers and rounds
 * the resulting widths to whole groups of heads; the feed-forward width is worked out on demand
 * from its stored multiplier. Validation then checks the lists against the layer count, and the
 * layout indexes them by layer without further checks, so it must come last. The arithmetic stays
 * in 32-bit floats, and a change of precision or rounding can change the layer shapes.
 */
#include <LMText/families/dense/OpenELM.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <algorithm>
#include <cmath>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

// The comparison with end uses the unrounded value, so the rounding to two decimals has no say in
// how many entries come out. For five layers, start 0.5, end 1 and step 0.125 give 0.5, 0.625,
// 0.75, 0.875 and 1, listed as 0.5, 0.63, 0.75, 0.88 and 1.
std::vector<float> openElmFloatStride(float start, float end, float step, std::size_t limit) {
  std::vector<float> out;
  auto rounded = [](float v) { return std::round(v * 100.0f) / 100.0f; };
  for (std::size_t k = 0; out.size() < limit; ++k) {
    // The first value is the start itself, also for an infinite step (one
    // layer), where 0 x step would be NaN.
    const float v = k == 0 ? start : std::fma(static_cast<float>(k), step, start);
    if (v < end) {
      out.push_back(rounded(v));
      continue;
    }
    // Without this the last layer would get no entry when the steps land exactly on the end.
    if (v == end) out.push_back(rounded(end));
    break;
  }
  return out;
}

std::int64_t openElmMakeDivisible(float v, std::int64_t divisor, std::int64_t minimum) {
  const float d = static_cast<float>(divisor);
  // Adding half the divisor before truncating picks the nearest multiple, with a tie going up: v =
  // 640 and divisor 256 give 768 / 256 = 3, hence 768.
  const float n = std::trunc((d / 2.0f + v) / d);
  float r = std::max(static_cast<float>(minimum), n * d);
  // Rounding down may cost at most a tenth of v. For v = 380 and divisor 256 the nearest multiple
  // is 256, which is below 342, so the result becomes 512.
  if (r < 0.9f * v) r += d;
  return static_cast<std::int64_t>(r);
}

namespace {

constexpr std::int64_t maxDerivedLayers = 1 << 20;

}  // namespace

OpenElmConfiguration OpenElmConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  OpenElmConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", {}), {"model_type"});
  c.headDimensions = requiredInt(json, "head_dim");
  c.numTransformerLayers = requiredInt(json, "num_transformer_layers");
  c.modelDim = requiredInt(json, "model_dim");
  c.vocabularySize = requiredInt(json, "vocab_size");
  c.ffnDimDivisor = requiredInt(json, "ffn_dim_divisor");
  c.ffnWithGlu = optional<bool>(json, "ffn_with_glu", readBool).value_or(true);
  c.normalizeQkProjections = optional<bool>(json, "normalize_qk_projections", readBool).value_or(true);
  c.shareInputOutputLayers = optional<bool>(json, "share_input_output_layers", readBool).value_or(true);

  // Without layers there is nothing to derive; validate() refuses a
  // negative count. The lists stop one entry past the layer count, which is
  // enough to tell that they do not fit.
  // A count far beyond any checkpoint is not derived at all (its lists
  // would be as long): validate() refuses the empty lists.
  const std::int64_t L = c.numTransformerLayers;
  if (L < 1 || L > maxDerivedLayers) {
    // The member starts with two default entries, which would make validate() refuse a model of
    // zero layers.
    c.ffnMultipliers.clear();
    return c;
  }
  const std::size_t limit = static_cast<std::size_t>(L) + 1;
  // There are L - 1 steps between the first and the last layer. A single layer makes this 0 and
  // both steps infinite, and openElmFloatStride then lists the start alone.
  const float span = static_cast<float>(L - 1);
  const std::vector<float> qkv = openElmFloatStride(0.5f, 1.0f, 0.5f / span, limit);
  c.ffnMultipliers = openElmFloatStride(0.5f, 4.0f, 3.5f / span, limit);
  for (float multiplier : qkv) {
    // Using four heads' width as both divisor and minimum makes the head count a multiple of four,
    // so the division by 4 below leaves no remainder. With model_dim 1280, head_dim 64 and
    // multiplier 0.5, the width is 768, which gives 12 query heads and 3 key/value heads.
    const std::int64_t width =
        openElmMakeDivisible(multiplier * static_cast<float>(c.modelDim), 4 * c.headDimensions, 4 * c.headDimensions);
    // Decoding runs before validate(), so head_dim can still be 0 here and an integer division by
    // it would be undefined.
    const std::int64_t heads = c.headDimensions != 0 ? width / c.headDimensions : 0;
    c.numQueryHeads.push_back(heads);
    c.kvHeads.push_back(heads / 4);
  }
  return c;
}

// Decoding the result derives the multipliers afresh from the other keys, so a changed
// ffnMultipliers list does not survive a round trip.
PlainValue OpenElmConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["head_dim"] = headDimensions;
  json["num_transformer_layers"] = numTransformerLayers;
  json["model_dim"] = modelDim;
  json["vocab_size"] = vocabularySize;
  json["ffn_dim_divisor"] = ffnDimDivisor;
  json["ffn_multipliers"] = ffnMultipliers;
  json["ffn_with_glu"] = ffnWithGlu;
  json["normalize_qk_projections"] = normalizeQkProjections;
  json["share_input_output_layers"] = shareInputOutputLayers;
  return json;
}

// A layer without a multiplier makes at() throw std::out_of_range. The divisor doubles as the
// minimum, so a small model still gets one full divisor of width.
std::int64_t OpenElmConfiguration::feedForwardWidth(std::size_t layer) const {
  return openElmMakeDivisible(ffnMultipliers.at(layer) * static_cast<float>(modelDim), ffnDimDivisor, ffnDimDivisor);
}

// The order matters: the single sizes are checked first, then the list lengths, and only then the
// layers, whose check computes widths from both.
void OpenElmConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("OpenElmConfiguration: " + message);
  };
  if (numTransformerLayers < 0) refuse("num_transformer_layers must not be negative");
  if (headDimensions <= 0 || headDimensions % 2 != 0) refuse("head_dim must be a positive even number");
  if (modelDim <= 0) refuse("model_dim must be positive");
  if (vocabularySize <= 0) refuse("vocab_size must be positive");
  if (ffnDimDivisor <= 0) refuse("ffn_dim_divisor must be positive");
  // Guards the products of the widths below.
  if (modelDim > (std::int64_t{1} << 24) || headDimensions > (std::int64_t{1} << 16) ||
      vocabularySize > (std::int64_t{1} << 31))
    refuse("model_dim, head_dim or vocab_size is too large");
  // The negative count was refused above; cast to an unsigned type it would have become a huge
  // one.
  const auto L = static_cast<std::size_t>(numTransformerLayers);
  if (numQueryHeads.size() != L || ffnMultipliers.size() != L)
    refuse("the derived per-layer lists have " + std::to_string(numQueryHeads.size()) + " and " +
           std::to_string(ffnMultipliers.size()) + " entries but num_transformer_layers is " +
           std::to_string(numTransformerLayers));
  for (std::size_t i = 0; i < L; ++i)
    if (numQueryHeads[i] < 4 || kvHeads[i] < 1 || feedForwardWidth(i) <= 0)
      refuse("layer " + std::to_string(i) + " derives no heads or no feed-forward width from model_dim");
}

FamilyDecoderLayout OpenElmConfiguration::layout() const {
  FamilyDecoderLayout layout;
  layout.vocabularySize = vocabularySize;
  layout.hiddenSize = modelDim;
  layout.hiddenLayers = numTransformerLayers;
  layout.kvHeadsOfLayers = kvHeads;
  layout.innerKey = "transformer";
  layout.embeddingKey = "token_embeddings";
  // A shared output layer leaves headKey at the layout's own default.
  if (!shareInputOutputLayers) layout.headKey = "lm_head";

  layout.block.residual = ResidualForm::preNorm;
  layout.block.attentionKey = "attn";
  layout.block.mlpKey = "ffn";
  layout.block.inputNormKey = "attn_norm";
  layout.block.postNormKey = "ffn_norm";
  layout.block.makeNorm = [H = modelDim, eps = rmsNormEps] { return std::make_shared<RMSNorm>(H, eps); };

  // The function owns a copy of the whole configuration, because the layout may be used after this
  // object is gone.
  layout.attentionOfLayer = [this_ = *this](std::int64_t i) {
    const auto layer = static_cast<std::size_t>(i);
    FamilyAttentionLayout attention;
    attention.hiddenSize = this_.modelDim;
    attention.attentionHeads = this_.numQueryHeads[layer];
    attention.kvHeads = this_.kvHeads[layer];
    attention.headDimensions = this_.headDimensions;
    // One over the square root of the head size, so 64 gives 0.125; validate() has ruled out a
    // size of 0.
    attention.scale = std::pow(static_cast<float>(this_.headDimensions), -0.5f);
    attention.joinedProjectionKey = "qkv_proj";
    attention.outputKey = "out_proj";
    attention.headNorms = this_.normalizeQkProjections ? HeadNorms::beforeRotation : HeadNorms::none;
    attention.normEps = this_.rmsNormEps;
    attention.makeRope = [head = this_.headDimensions, theta = this_.ropeTheta, traditional = this_.ropeTraditional] {
      return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, theta, 1.0f);
    };
    return attention;
  };
  layout.feedForwardOfLayer = [this_ = *this](std::int64_t i) {
    FamilyFeedForwardLayout feedForward;
    feedForward.form = FeedForwardForm::fusedGateUp;
    feedForward.hiddenSize = this_.modelDim;
    feedForward.intermediateSize = this_.feedForwardWidth(static_cast<std::size_t>(i));
    feedForward.fusedKey = "proj_1";
    feedForward.downKey = "proj_2";
    return feedForward;
  };
  return layout;
}

// Validation comes first in the comma expression, so the layout is made only from lists that have
// one entry per layer.
OpenELMModel::OpenELMModel(const OpenElmConfiguration& configuration)
    : FamilyDecoderModel((configuration.validate(), configuration.layout())), configuration_(configuration) {}

}  // namespace LMText
