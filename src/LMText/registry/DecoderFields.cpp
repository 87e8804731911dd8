/*
 * Fills a decoder record from JSON by one table of reads, where bit sets decide whether each key
 * is demanded, tolerated or skipped. Values already in the record serve as defaults, so a family
 * must set its own before the read. The head size and the rotary layer maker are derived from the
 * record afterwards.
 */
#include <LMText/registry/DecoderFields.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

namespace LMText {

using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

constexpr DecoderKeys requiredByMost = DecoderKey::hiddenSize | DecoderKey::hiddenLayers |
                                       DecoderKey::intermediateSize | DecoderKey::attentionHeads |
                                       DecoderKey::rmsNormEps | DecoderKey::vocabularySize;

}  // namespace

void DecoderFields::readDecoderFields(const PlainValue& json, const DecoderKeyRules& rules,
                                      const decoding::Path& path) {
  decoding::requireObject(json, path);
  // The optional set is removed last, so a key named in both sets may be absent. With required =
  // headDimensions and optional = intermediateSize, head_dim must be present and intermediate_size
  // may be missing.
  const DecoderKeys required = (requiredByMost | rules.required) & ~rules.optional;
  // Reads the key into `member` unless the family leaves it unread; a key
  // that may be absent keeps the member's value when it is.
  auto read = [&](DecoderKeys key, const char* name, auto& member, auto readValue) {
    // Unread wins over required: the key is not even looked up, so neither its absence nor a wrong
    // type raises an error.
    if (rules.unread & key) return;
    const decoding::Path at = decoding::appending(path, name);
    if (required & key)
      member = readValue(decoding::requireMember(json, name, path), at);
    else if (const PlainValue* value = decoding::optionalMember(json, name))
      member = readValue(*value, at);
  };
  read(DecoderKey::hiddenSize, "hidden_size", hiddenSize, decoding::readInt);
  read(DecoderKey::hiddenLayers, "num_hidden_layers", hiddenLayers, decoding::readInt);
  read(DecoderKey::intermediateSize, "intermediate_size", intermediateSize, decoding::readInt);
  read(DecoderKey::attentionHeads, "num_attention_heads", attentionHeads, decoding::readInt);
  // Must stand between the two head counts: 32 attention heads and no num_key_value_heads give 32,
  // while a family default of 8 set beforehand stays 8.
  if (kvHeads == 0) kvHeads = attentionHeads;
  read(DecoderKey::kvHeads, "num_key_value_heads", kvHeads, decoding::readInt);
  read(DecoderKey::headDimensions, "head_dim", headDimensions, decoding::readInt);
  read(DecoderKey::rmsNormEps, "rms_norm_eps", rmsNormEps, readFloat);
  read(DecoderKey::vocabularySize, "vocab_size", vocabularySize, decoding::readInt);
  read(DecoderKey::maxPositionEmbeddings, "max_position_embeddings", maxPositionEmbeddings, decoding::readInt);
  read(DecoderKey::ropeTheta, "rope_theta", ropeTheta, readFloat);
  read(DecoderKey::ropeTraditional, "rope_traditional", ropeTraditional, readBool);
  read(DecoderKey::ropeScaling, "rope_scaling", ropeScaling, LMCommon::decodeStringOrNumberMap);
  read(DecoderKey::tieWordEmbeddings, "tie_word_embeddings", tieWordEmbeddings, readBool);
  read(DecoderKey::attentionBias, "attention_bias", attentionBias, readBool);
  read(DecoderKey::mlpBias, "mlp_bias", mlpBias, readBool);
}

std::int64_t DecoderFields::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  // The division rounds down, so 4096 over 32 heads gives 128 and 100 over 3 gives 33.
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

std::function<std::shared_ptr<LMCommon::RoPELayer>()> DecoderFields::ropeMaker() const {
  // Everything is captured by value, so the maker may outlive this record and ignores later
  // changes to it. The head dimension is narrowed to int on each call; a record that passed
  // DecoderSizes::validate fits.
  return [head = resolvedHeadDimensions(), theta = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
          positions = maxPositionEmbeddings] {
    return LMCommon::initializeRope(static_cast<int>(head), theta, traditional, scaling, positions);
  };
}

}  // namespace LMText
