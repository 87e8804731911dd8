/*
 * Builds the Pixtral model from its JSON configuration and runs it. For a prompt, prepare() turns
 * ids and pixels into one row of embeddings through inputEmbeddings(), then hands spans of that
 * row to language(), which runs the text decoder and fills the caches. Later steps enter through
 * callAsFunction() and reach language() with token ids. The constructor registers the tower, the
 * text model and the projector under fixed child names; the later lookups and static casts rely on
 * those names and types, and on sizes validated before anything was built.
 */
#include <LMVision/families/pixtral/PixtralModel.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/pixtral/PixtralFamily.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/json/StringOrNumber.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

PixtralTextConfiguration PixtralTextConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"text_config"});
  PixtralTextConfiguration c;
  c.modelType = requiredText(json, "model_type");
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.vocabSize = requiredInt(json, "vocab_size");
  c.headDimValue = optional<std::int64_t>(json, "head_dim", decoding::readInt);
  c.maxPositionEmbeddings = optional<std::int64_t>(json, "max_position_embeddings", decoding::readInt);
  c.numKeyValueHeadsValue = optional<std::int64_t>(json, "num_key_value_heads", decoding::readInt);
  c.ropeThetaValue = optional<float>(json, "rope_theta", readFloat);
  c.ropeTraditionalValue = optional<bool>(json, "rope_traditional", readBool);
  // A JSON null counts as no scaling at all, so the map decoder is reached just for a value that
  // is present.
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"); scaling && !scaling->is_null())
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, {"text_config", "rope_scaling"});
  c.tieWordEmbeddingsValue = optional<bool>(json, "tie_word_embeddings", readBool);
  c.useQkNormValue = optional<bool>(json, "use_qk_norm", readBool);
  return c;
}

// Writes an unset option as an absent key, not as its default, so decoding the result leaves the
// same options unset.
PlainValue PixtralTextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = numHiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = numAttentionHeads;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabSize;
  if (headDimValue) json["head_dim"] = *headDimValue;
  if (maxPositionEmbeddings) json["max_position_embeddings"] = *maxPositionEmbeddings;
  if (numKeyValueHeadsValue) json["num_key_value_heads"] = *numKeyValueHeadsValue;
  if (ropeThetaValue) json["rope_theta"] = *ropeThetaValue;
  if (ropeTraditionalValue) json["rope_traditional"] = *ropeTraditionalValue;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  if (tieWordEmbeddingsValue) json["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  if (useQkNormValue) json["use_qk_norm"] = *useQkNormValue;
  return json;
}

// An explicit head_dim wins, even where it differs from the quotient. Otherwise a hidden size of
// 4096 over 32 heads gives 128. validate() calls this while gathering arguments, before the sizes
// have been checked, so zero heads must give 0 here and not divide by zero.
std::int64_t PixtralTextConfiguration::headDim() const {
  if (headDimValue) return *headDimValue;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

// A linear factor of 4 gives 0.25. A missing "type" or "factor", another type, or a factor that is
// not a number all mean unscaled positions; a factor of 0 is treated the same way, which keeps the
// division finite.
float PixtralTextConfiguration::ropeScale() const {
  if (!ropeScaling) return 1.0f;
  const auto type = ropeScaling->find("type");
  const auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  const std::string* name = type->second.stringValue();
  const std::optional<float> value = factor->second.asFloat();
  if (!name || *name != "linear" || !value || *value == 0) return 1.0f;
  return 1.0f / *value;
}

// The imageTokenId(json) call drops its result: it is made for its range check alone. The id used
// later comes from the accessor, which looks at the two stored fields in the same order, index
// before id, with the same fallback of 10. Change both together.
PixtralConfiguration PixtralConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  PixtralConfiguration c;
  c.textConfig = PixtralTextConfiguration::decode(decoding::requireMember(json, "text_config", {}));
  c.visionConfig = PixtralVisionConfiguration::decode(decoding::requireMember(json, "vision_config", {}));
  c.modelType = requiredText(json, "model_type");
  c.ignoreIndex = optional<std::int64_t>(json, "ignore_index", decoding::readInt);
  c.imageTokenIndex = optional<std::int64_t>(json, "image_token_index", decoding::readInt);
  c.imageTokenIdValue = optional<std::int64_t>(json, "image_token_id", decoding::readInt);
  (void)PixtralFamily::imageTokenId(json);
  c.visionFeatureSelectStrategy = optional<std::string>(json, "vision_feature_select_strategy", decoding::readString);
  c.visionFeatureLayerValue = optional<std::int64_t>(json, "vision_feature_layer", decoding::readInt);
  c.vocabSizeValue = optional<std::int64_t>(json, "vocab_size", decoding::readInt);
  return c;
}

PlainValue PixtralConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["text_config"] = textConfig.encode();
  json["vision_config"] = visionConfig.encode();
  json["model_type"] = modelType;
  if (ignoreIndex) json["ignore_index"] = *ignoreIndex;
  if (imageTokenIndex) json["image_token_index"] = *imageTokenIndex;
  if (imageTokenIdValue) json["image_token_id"] = *imageTokenIdValue;
  if (visionFeatureSelectStrategy) json["vision_feature_select_strategy"] = *visionFeatureSelectStrategy;
  if (visionFeatureLayerValue) json["vision_feature_layer"] = *visionFeatureLayerValue;
  if (vocabSizeValue) json["vocab_size"] = *vocabSizeValue;
  return json;
}

// The last call is made for its exception, not its result. It resolves the feature layer against
// one state more than the tower has layers, so 24 layers are checked as 25 states.
// inputEmbeddings() resolves the same setting again with the real count.
void PixtralConfiguration::validate() const {
  visionConfig.validate();
  const PixtralTextConfiguration& t = textConfig;
  LMText::validateDecoderSizes("PixtralTextConfiguration", t.hiddenSize, t.numHiddenLayers, t.intermediateSize,
                               t.numAttentionHeads, t.kvHeads(), t.headDim(), t.vocabSize);
  (void)PixtralVision::hiddenStateIndex(visionFeatureLayer(), visionConfig.numHiddenLayers + 1);
}

namespace {

// Passes its argument through so that the check can run inside the constructor's initializer list,
// before the first child module is created from these sizes.
const PixtralConfiguration& validatedPixtral(const PixtralConfiguration& c) {
  c.validate();
  return c;
}

// Reads optional settings through the accessors and not the raw fields, so the decoder receives
// the defaults for whatever the configuration left out.
LMText::DenseDecoderLayout textLayout(const PixtralTextConfiguration& t) {
  LMText::DenseDecoderLayout layout;
  layout.hiddenSize = t.hiddenSize;
  layout.hiddenLayers = t.numHiddenLayers;
  layout.intermediateSize = t.intermediateSize;
  layout.attentionHeads = t.numAttentionHeads;
  layout.kvHeads = t.kvHeads();
  layout.headDimensions = t.headDim();
  layout.vocabularySize = t.vocabSize;
  layout.rmsNormEps = t.rmsNormEps;
  layout.queryKeyNorms = t.useQkNorm();
  layout.tieWordEmbeddings = t.tieWordEmbeddings();
  const int dims = static_cast<int>(t.headDim());
  const bool traditional = t.ropeTraditional();
  const float base = t.ropeTheta(), scale = t.ropeScale();
  // The lambda copies its four values because it is stored in the layout and may run after `t` is
  // gone. Each call makes a separate RoPE object.
  layout.makeRope = [=] { return std::make_shared<LMCommon::RoPE>(dims, traditional, base, scale); };
  return layout;
}

// linear_2(gelu(linear_1(x))), both with biases.
class PixtralMultiModalProjector : public arrays::nn::Module {
 public:
  // The first layer changes the width and the second keeps it. With a tower width of 1024 and a
  // text width of 5120, features go from 1024 to 5120 and stay there, which lets them take the
  // place of token embeddings.
  PixtralMultiModalProjector(std::int64_t visionWidth, std::int64_t textWidth) {
    setChild("linear_1", std::make_shared<arrays::nn::Linear>(visionWidth, textWidth, true));
    setChild("linear_2", std::make_shared<arrays::nn::Linear>(textWidth, textWidth, true));
  }
  std::string typeName() const override { return "PixtralMultiModalProjector"; }
  Array operator()(const Array& x) const {
    return applyVisionLinear(*this, "linear_2", arrays::gelu(applyVisionLinear(*this, "linear_1", x)));
  }
};

}  // namespace

// The configuration is validated and copied first, and the children are then built from the stored
// copy. A new child name or type here must be matched in visionTower(), language() and
// inputEmbeddings(), which look children up by string and cast them.
PixtralVLM::PixtralVLM(const PixtralConfiguration& configuration) : configuration_(validatedPixtral(configuration)) {
  setChild("vision_tower", std::make_shared<PixtralVision::VisionModel>(configuration_.visionConfig));
  setChild("language_model", std::make_shared<LMText::DenseDecoderModel>(textLayout(configuration_.textConfig),
                                                                         "PixtralTextConfiguration"));
  setChild("multi_modal_projector", std::make_shared<PixtralMultiModalProjector>(configuration_.visionConfig.hiddenSize,
                                                                                 configuration_.textConfig.hiddenSize));
}

// The cast is unchecked and holds because the constructor puts a VisionModel under this name.
const PixtralVision::VisionModel& PixtralVLM::visionTower() const {
  return static_cast<const PixtralVision::VisionModel&>(*child("vision_tower"));
}

// Needs tokens or embeddings; when both are given, the embeddings win and the tokens are ignored.
// It steps through the decoder's embedding, blocks, norm and head itself, so that a run can start
// from embeddings that already contain picture features. A null cache runs the blocks without
// stored keys and values.
Array PixtralVLM::language(const std::optional<Array>& tokens, const std::optional<Array>& embeddings,
                           Caches* cache) const {
  const auto& model = *child("language_model");
  const auto& inner = static_cast<const LMText::DenseModelInner&>(*model.child("model"));
  Array h = embeddings ? *embeddings : LMText::applyEmbedding(inner, "embed_tokens", *tokens);
  h = LMText::runDecoderBlocks<LMText::DenseTransformerBlock>(inner.layers(), std::move(h), cache);
  h = static_cast<const LMText::RMSNorm&>(*inner.child("norm"))(h);
  // With tied embeddings the embedding table doubles as the output head and "lm_head" is not
  // touched, in keeping with sanitize(), which drops a tied head from the weights.
  if (configuration_.textConfig.tieWordEmbeddings()) return inner.embeddingAsLinear(h);
  return LMText::applyLinear(model, "lm_head", h);
}

Array PixtralVLM::inputEmbeddings(const Array& tokens, const std::optional<Array>& pixels) const {
  const Array ids = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  const auto& inner = *child("language_model")->child("model");
  const Array text = LMText::applyEmbedding(inner, "embed_tokens", ids);
  if (!pixels) return text;
  // A picture without a batch axis gains one, then the channels move last: [1, 3, 448, 672]
  // becomes [1, 448, 672, 3].
  const Array channelsLast =
      arrays::transpose(pixels->ndim() == 3 ? arrays::expandDims(*pixels, 0) : *pixels, {0, 2, 3, 1});
  const auto out = visionTower()(channelsLast, true);
  const auto& states = *out.hiddenStates;
  // The layer is resolved against the number of states actually returned. The projector therefore
  // gets the chosen layer's state, which need not be the last one.
  const Array selected = states[PixtralVision::hiddenStateIndex(configuration_.visionFeatureLayer(),
                                                                static_cast<std::int64_t>(states.size()))];
  const Array features = static_cast<const PixtralMultiModalProjector&>(*child("multi_modal_projector"))(selected);
  // The image ids were embedded like ordinary tokens above; those rows are now overwritten. The
  // prompt must hold as many image ids as there are feature rows, or the merge throws.
  return PixtralFamily::mergeImageFeatures(configuration_.imageTokenId(), features, text, ids);
}

// Embeds and merges the whole prompt before splitting it. The merge compares all image positions
// with all feature rows, so a chunk that held just part of the picture's tokens would fail the
// count. The incoming state is not used.
LMCommon::PrepareResult PixtralVLM::prepare(const LMCommon::LMInput& input, Caches& cache,
                                            std::optional<LMCommon::LMOutput::State>,
                                            const LMCommon::PrefillParameters& prefill) {
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  const Array embeddings =
      inputEmbeddings(tokens, input.image ? std::optional<Array>(input.image->pixels) : std::optional<Array>());
  // An empty cache list is passed on as null, so the blocks do not look for per-layer entries that
  // are not there.
  Caches* caches = cache.empty() ? nullptr : &cache;
  // Each call handles one span of positions: 512 to 1024 gives a slice [1, 512, D]. A span sees
  // earlier ones just through the caches. The lambda captures locals by reference and must not
  // outlive this call.
  Array logits = chunkedPrefill(embeddings.dim(1), cache, prefill, [&](std::int64_t from, std::int64_t to) {
    return language(std::nullopt, arrays::sliceAxis(embeddings, 1, from, to), caches);
  });
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

// Takes ids only, so an image id given here gets its plain token embedding. After prepare(), the
// picture's influence is carried by the caches.
Array PixtralVLM::callAsFunction(const Array& inputs, Caches* cache) {
  return language(inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs, std::nullopt, cache);
}

// Makes one cache per text layer, in layer order. The tower and the projector get none, since they
// run once per prompt.
LMCommon::LanguageModel::Caches PixtralVLM::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.textConfig.numHiddenLayers; ++i)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, std::nullopt, false));
  return caches;
}

// The tied flag must be the one language() consults, or a head could be dropped that is still
// needed. The final false leaves activation and inverse weight scales unresolved.
LMCommon::WeightMap PixtralVLM::sanitize(LMCommon::WeightMap weights) const {
  return PixtralFamily::sanitizedWeights(std::move(weights), configuration_.textConfig.tieWordEmbeddings(), false);
}

// Repeats one count for every text layer: 40 layers with 8 key/value heads give forty entries of
// 8. Without a configured count, the number of attention heads is used.
std::vector<std::int64_t> PixtralVLM::kvHeads() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(configuration_.textConfig.numHiddenLayers),
                                   configuration_.textConfig.kvHeads());
}

// Offers just the text decoder's blocks, so adapters built from this list leave the tower and the
// projector unchanged.
std::vector<std::shared_ptr<arrays::nn::Module>> PixtralVLM::loraLayers() const {
  return child("language_model")->child("model")->children("layers");
}

}  // namespace LMVision
