/*
 * Fills decoder layouts from the common configuration fields; neither function builds a layer or
 * checks a value. Each returns its layout by value, so a family can still change fields before
 * constructing a model from it. Tying is expressed differently in the two: the dense layout
 * carries a flag, while the family layout marks a tied head by leaving headKey empty.
 */
#include <LMText/decoders/FieldLayouts.hpp>

#include <cmath>

namespace LMText {

DenseDecoderLayout denseLayoutOf(const DecoderFields& fields) {
  DenseDecoderLayout layout;
  layout.hiddenSize = fields.hiddenSize;
  layout.hiddenLayers = fields.hiddenLayers;
  layout.intermediateSize = fields.intermediateSize;
  layout.attentionHeads = fields.attentionHeads;
  layout.kvHeads = fields.kvHeads;
  layout.headDimensions = fields.resolvedHeadDimensions();
  layout.vocabularySize = fields.vocabularySize;
  layout.rmsNormEps = fields.rmsNormEps;
  layout.queryKeyValueBias = fields.attentionBias;
  layout.outputBias = fields.attentionBias;
  layout.mlpBias = fields.mlpBias;
  layout.tieWordEmbeddings = fields.tieWordEmbeddings;
  layout.makeRope = fields.ropeMaker();
  return layout;
}

FamilyDecoderLayout familyLayoutOf(const DecoderFields& fields) {
  FamilyDecoderLayout layout;
  layout.vocabularySize = fields.vocabularySize;
  layout.hiddenSize = fields.hiddenSize;
  layout.hiddenLayers = fields.hiddenLayers;
  layout.kvHeads = fields.kvHeads;
  if (!fields.tieWordEmbeddings) layout.headKey = "lm_head";

  // Captures the two numbers by value, because the closure is called later, once per norm, when
  // `fields` may be gone.
  layout.block.makeNorm = [H = fields.hiddenSize, eps = fields.rmsNormEps] {
    return std::make_shared<RMSNorm>(H, eps);
  };

  const std::int64_t head = fields.resolvedHeadDimensions();
  layout.attention.hiddenSize = fields.hiddenSize;
  layout.attention.attentionHeads = fields.attentionHeads;
  layout.attention.kvHeads = fields.kvHeads;
  layout.attention.headDimensions = head;
  // A head size of 64 gives 0.125. The scale uses the resolved head size, so a family that changes
  // headDimensions afterwards must set the scale again.
  layout.attention.scale = std::pow(static_cast<float>(head), -0.5f);
  layout.attention.queryKeyValueBias = fields.attentionBias;
  layout.attention.outputBias = fields.attentionBias;
  layout.attention.normEps = fields.rmsNormEps;
  layout.attention.makeRope = fields.ropeMaker();

  layout.feedForward.hiddenSize = fields.hiddenSize;
  layout.feedForward.intermediateSize = fields.intermediateSize;
  layout.feedForward.bias = fields.mlpBias;
  return layout;
}

}  // namespace LMText
