/*
 * Decodes, validates and writes back a Gemma 3 text configuration, builds the decoder with its own
 * output head, fits checkpoint weights to it, and shapes chat messages for translation prompts.
 * isGlobalLayer sorts the layers into global and local; rotary setup, masks and caches each ask
 * it, so they agree layer by layer. For generation, newCache makes one cache per layer, prepare
 * fills them from the front of the prompt, and callAsFunction turns tokens into logits.
 */
#include <LMText/families/gemma/Gemma3Text.hpp>

#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <iostream>

namespace LMText {

using arrays::Array;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

// Reads from "text_config" when the document has one, and then ignores the keys beside it;
// otherwise reads the document itself. Only "model_type" is required: another key that is absent
// keeps the struct's default, because its reader gets the member's present value as the fallback.
Gemma3TextConfiguration Gemma3TextConfiguration::decode(const PlainValue& document) {
  decoding::requireObject(document, {});
  const PlainValue* nested = decoding::optionalMember(document, "text_config");
  if (nested) decoding::requireObject(*nested, {"text_config"});
  const PlainValue& json = nested ? *nested : document;
  const decoding::Path base = nested ? decoding::Path{"text_config"} : decoding::Path{};
  auto path = [&](const std::string& key) { return decoding::appending(base, key); };
  auto readInt = [&](const char* key, std::int64_t fallback) {
    const PlainValue* value = decoding::optionalMember(json, key);
    return value ? decoding::readInt(*value, path(key)) : fallback;
  };
  auto readNumber = [&](const char* key, float fallback) {
    const PlainValue* value = decoding::optionalMember(json, key);
    return value ? readFloat(*value, path(key)) : fallback;
  };

  Gemma3TextConfiguration c;
  c.modelType = decoding::readString(decoding::requireMember(json, "model_type", base), path("model_type"));
  c.hiddenSize = readInt("hidden_size", c.hiddenSize);
  c.hiddenLayers = readInt("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = readInt("intermediate_size", c.intermediateSize);
  c.attentionHeads = readInt("num_attention_heads", c.attentionHeads);
  c.headDim = readInt("head_dim", c.headDim);
  c.rmsNormEps = readNumber("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = readInt("vocab_size", c.vocabularySize);
  c.kvHeads = readInt("num_key_value_heads", c.kvHeads);
  c.ropeTheta = readNumber("rope_theta", c.ropeTheta);
  c.ropeLocalBaseFreq = readNumber("rope_local_base_freq", c.ropeLocalBaseFreq);
  if (const PlainValue* value = decoding::optionalMember(json, "rope_traditional"))
    c.ropeTraditional = readBool(*value, path("rope_traditional"));
  c.queryPreAttnScalar = readNumber("query_pre_attn_scalar", c.queryPreAttnScalar);
  c.slidingWindow = readInt("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = readInt("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = readInt("max_position_embeddings", c.maxPositionEmbeddings);
  if (const PlainValue* scaling = decoding::optionalMember(json, "rope_scaling"))
    c.ropeScaling = LMCommon::decodeStringOrNumberMap(*scaling, path("rope_scaling"));
  return c;
}

// Writes the flat form, without a "text_config" wrapper, which decode reads back from the document
// itself. An unset rope_scaling is left out so that it decodes as unset again.
PlainValue Gemma3TextConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["model_type"] = modelType;
  json["hidden_size"] = hiddenSize;
  json["num_hidden_layers"] = hiddenLayers;
  json["intermediate_size"] = intermediateSize;
  json["num_attention_heads"] = attentionHeads;
  json["head_dim"] = headDim;
  json["rms_norm_eps"] = rmsNormEps;
  json["vocab_size"] = vocabularySize;
  json["num_key_value_heads"] = kvHeads;
  json["rope_theta"] = ropeTheta;
  json["rope_local_base_freq"] = ropeLocalBaseFreq;
  json["rope_traditional"] = ropeTraditional;
  json["query_pre_attn_scalar"] = queryPreAttnScalar;
  json["sliding_window"] = slidingWindow;
  json["sliding_window_pattern"] = slidingWindowPattern;
  json["max_position_embeddings"] = maxPositionEmbeddings;
  if (ropeScaling) json["rope_scaling"] = LMCommon::encodeStringOrNumberMap(*ropeScaling);
  return json;
}

void Gemma3TextConfiguration::validate() const {
  const std::string family = "Gemma3TextConfiguration";
  // This has to be refused before a layer is built, because isGlobalLayer takes a remainder by the
  // pattern and zero would be an integer division by zero.
  if (slidingWindowPattern <= 0)
    throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": sliding_window_pattern must be positive");
  validateDecoderSizes(family, hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim,
                       vocabularySize);
  // Layer 0 is local whenever the pattern has room for local layers.
  validateSlidingWindow(family, slidingWindow, slidingWindowPattern >= 2 && hiddenLayers > 0);
}

// The last layer of each run is global: with a pattern of 6 that is layers 5, 11, 17 and so on,
// and with a pattern of 1 every layer, as layer % 1 is 0.
bool Gemma3TextConfiguration::isGlobalLayer(std::int64_t layer) const {
  return layer % slidingWindowPattern == slidingWindowPattern - 1;
}

// layerIdx fixes the layer's kind: isSliding_ picks the rotary setup below, while the model
// chooses mask and cache for the same index by the same rule. The scale comes from the query
// scalar, not the head width: 256 gives 0.0625.
Gemma3Attention::Gemma3Attention(const Gemma3TextConfiguration& c, std::int64_t layerIdx)
    : heads_(c.attentionHeads),
      kvHeads_(c.kvHeads),
      scale_(std::pow(c.queryPreAttnScalar, -0.5f)),
      isSliding_(!c.isGlobalLayer(layerIdx)) {
  const std::int64_t queryWidth = c.attentionHeads * c.headDim, kvWidth = c.kvHeads * c.headDim;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, queryWidth, false));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(c.hiddenSize, kvWidth, false));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(queryWidth, c.hiddenSize, false));
  // These norms are one head wide, so they work on the last axis after the split into heads, and
  // the heads share their weights.
  setChild("q_norm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.headDim, c.rmsNormEps));
  setChild("k_norm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.headDim, c.rmsNormEps));
  // "rope_traditional" is read but never used: the rotation is always the
  // split-halves form.
  const int dims = static_cast<int>(c.headDim);
  // Local layers use their own base frequency without scaling; rope_scaling and the maximum
  // position count go to global layers alone.
  rope_ = isSliding_ ? LMCommon::initializeRope(dims, c.ropeLocalBaseFreq, false, std::nullopt, std::nullopt)
                     : LMCommon::initializeRope(dims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
}

Array Gemma3Attention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  auto heads = [&](const char* name, std::int64_t count) {
    return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, count, -1}), {0, 2, 1, 3});
  };
  Array queries = gemmaNorm(*this, "q_norm", heads("q_proj", heads_));
  Array keys = gemmaNorm(*this, "k_norm", heads("k_proj", kvHeads_));
  const Array values = heads("v_proj", kvHeads_);
  // Both rotations read the cache before attentionWithCacheUpdate adds this call's keys to it;
  // done afterwards, they would start from the wrong position.
  queries = LMCommon::applyRotaryPosition(*rope_, queries, cache);
  keys = LMCommon::applyRotaryPosition(*rope_, keys, cache);
  Array output = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  output = arrays::reshape(arrays::transpose(output, {0, 2, 1, 3}), {B, L, -1});
  return applyLinear(*this, "o_proj", output);
}

Gemma3TransformerBlock::Gemma3TransformerBlock(const Gemma3TextConfiguration& c, std::int64_t layerIdx) {
  setChild("self_attn", std::make_shared<Gemma3Attention>(c, layerIdx));
  setChild("mlp", std::make_shared<Gemma3MLP>(c.hiddenSize, c.intermediateSize, true));
  for (const char* norm :
       {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
    setChild(norm, std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Each half norms both its input and its output, and joins the un-normed stream through
// clipResidual where the Gemma blocks use a plain add. The static casts hold because the
// constructor stored these types under these names.
Array Gemma3TransformerBlock::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                         LMCommon::KVCache* cache) const {
  const auto& attention = static_cast<const Gemma3Attention&>(*child("self_attn"));
  const auto& mlp = static_cast<const Gemma3MLP&>(*child("mlp"));
  const Array attended = attention(gemmaNorm(*this, "input_layernorm", x), mask, cache);
  const Array h = LMCommon::Gemma::clipResidual(x, gemmaNorm(*this, "post_attention_layernorm", attended));
  const Array fed = mlp(gemmaNorm(*this, "pre_feedforward_layernorm", h));
  return LMCommon::Gemma::clipResidual(h, gemmaNorm(*this, "post_feedforward_layernorm", fed));
}

Gemma3Model::Gemma3Model(const Gemma3TextConfiguration& c) : configuration_(c) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) blocks.push_back(std::make_shared<Gemma3TransformerBlock>(c, i));
  setChildren("layers", std::move(blocks));
  setChild("norm", std::make_shared<LMCommon::Gemma::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Gemma3Model::operator()(const Array& inputs, LMCommon::LanguageModel::Caches* cache) const {
  return fromEmbeddings(applyEmbedding(*this, "embed_tokens", inputs), cache);
}

// Takes unscaled embeddings, since the scaling happens here; a caller that scaled them first would
// apply the factor twice.
Array Gemma3Model::fromEmbeddings(const Array& embeddings, LMCommon::LanguageModel::Caches* cache) const {
  const Gemma3TextConfiguration& c = configuration_;
  // √hidden_size is first rounded to a bfloat16 value (50.5 for 2560), then
  // taken into the embedding's type.
  const Array scale = Array::scalar(std::sqrt(static_cast<float>(c.hiddenSize)), arrays::Dtype::BFloat16);
  Array h = scaleInElementType(embeddings, scale);

  const auto& blocks = children("layers");
  auto cacheOf = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // Each kind's mask follows the cache of the first layer of that kind, so a
  // model with fewer layers than the pattern (no global layer at all) never
  // looks past its cache list.
  std::optional<std::size_t> firstGlobal, firstLocal;
  // With a pattern of 6 and 8 layers, firstLocal is 0 and firstGlobal 5; with 4 layers firstGlobal
  // stays empty.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& first = c.isGlobalLayer(static_cast<std::int64_t>(i)) ? firstGlobal : firstLocal;
    if (!first) first = i;
  }
  const LMCommon::AttentionMaskMode globalMask =
      firstGlobal ? LMCommon::createAttentionMask(h, cacheOf(*firstGlobal), std::nullopt, false)
                  : LMCommon::AttentionMaskMode::none();
  // Like the global mask, this is built before the loop below, because each layer's attention
  // advances its cache and the mask must reflect the length before that.
  const LMCommon::AttentionMaskMode localMask =
      firstLocal && c.slidingWindowPattern >= 2
          ? LMCommon::createAttentionMask(h, cacheOf(*firstLocal), c.slidingWindow, false)
          : LMCommon::AttentionMaskMode::none();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool global = c.isGlobalLayer(static_cast<std::int64_t>(i));
    h = static_cast<const Gemma3TransformerBlock&>(*blocks[i])(h, global ? globalMask : localMask, cacheOf(i));
  }
  return gemmaNorm(*this, "norm", h);
}

namespace {

const Gemma3TextConfiguration& checked(const Gemma3TextConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& configuration)
    : configuration_(checked(configuration)) {
  setChild("model", std::make_shared<Gemma3Model>(configuration));
  setChild("lm_head",
           std::make_shared<arrays::nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false));
}

// Unlike GemmaModel, this takes its logits from a separate lm_head child, which is why sanitize
// fills in the head's weights when a checkpoint has none.
Array Gemma3TextModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const Gemma3Model&>(*child("model"));
  return applyLinear(*this, "lm_head", inner(tokens, cache));
}

LMCommon::WeightMap Gemma3TextModel::sanitize(LMCommon::WeightMap weights) const {
  weights = languageModelWeights(std::move(weights));

  // Rows beyond vocab_size are cut from axis 0: a table of 262208 rows with a vocabulary of 262144
  // keeps the first 262144, while one with as many rows or fewer stays as it is. Scales and biases
  // of a quantized table have one row per token too, so they are cut alike to keep matching their
  // weight.
  const std::int64_t vocabulary = configuration_.vocabularySize;
  for (const char* name : {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
                           "lm_head.weight", "lm_head.scales", "lm_head.biases"}) {
    auto found = weights.find(name);
    if (found != weights.end() && found->second.ndim() > 0 && found->second.dim(0) > vocabulary)
      found->second = arrays::sliceAxis(found->second, 0, 0, vocabulary);
  }

  // Without a head of its own, the model reuses the embedding table. This follows the cut above so
  // that the copies are already trimmed. Scales and biases go along because a quantized weight
  // can't be read without them; parts that are absent are skipped.
  if (!weights.count("lm_head.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto found = weights.find(std::string("model.embed_tokens.") + suffix);
      if (found != weights.end()) weights.insert_or_assign(std::string("lm_head.") + suffix, found->second);
    }
  return weights;
}

LMCommon::LanguageModel::Caches Gemma3TextModel::newCache(const LMCommon::GenerateParameters* parameters) {
  Caches caches;
  for (std::int64_t i = 0; i < configuration_.hiddenLayers; ++i) {
    if (configuration_.isGlobalLayer(i)) {
      auto cache = LMCommon::makeAttentionKVCache(parameters);
      // The factory may return another cache type depending on the parameters, so the step is set
      // just when the result is a KVCacheSimple.
      if (auto* simple = dynamic_cast<LMCommon::KVCacheSimple*>(cache.get())) simple->setStep(1024);
      caches.push_back(std::move(cache));
    } else {
      // Takes the same window as the local mask, so cache and mask agree on how far back the layer
      // sees.
      caches.push_back(LMCommon::makeSlidingWindowKVCache(parameters, configuration_.slidingWindow));
    }
  }
  return caches;
}

// Runs the front of the prompt through the model for its effect on the caches and returns the
// unprocessed tail, from which the caller can go on to logits.
LMCommon::PrepareResult Gemma3TextModel::prepare(const LMCommon::LMInput& input, Caches& cache,
                                                 std::optional<LMCommon::LMOutput::State>,
                                                 const LMCommon::PrefillParameters& prefill) {
  const LMCommon::LMInput::Text& text = input.text;
  // A rank-0 array has no last dimension to read and counts as empty; the early return also keeps
  // it from reaching the axis below, which would be -1.
  const std::int64_t total = text.tokens.ndim() == 0 ? 0 : text.tokens.dim(-1);
  if (total == 0) {
    std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
    return LMCommon::PrepareResult::tokens(LMCommon::LMInput::Text(Array(std::vector<std::int32_t>{}, {0})));
  }
  const auto& inner = static_cast<const Gemma3Model&>(*child("model"));
  const int axis = text.tokens.ndim() - 1;
  // The returned count of processed tokens is where the tail starts. The inner model is called
  // directly, which skips lm_head, as logits for these positions would go unused.
  const std::int64_t processed =
      prefill.forEachChunk(total, 1, 128, configuration_.slidingWindow, [&](LMCommon::TokenRange range) {
        Array part = arrays::sliceAxis(text.tokens, axis, range.lowerBound, range.upperBound);
        if (part.ndim() == 1) part = arrays::expandDims(part, 0);
        (void)inner(part, cache.empty() ? nullptr : &cache);
        // The hidden states are dropped, so the cache arrays are what gets evaluated; doing it for
        // each chunk keeps pending work from piling up over a long prompt.
        arrays::eval(LMCommon::cacheStateArrays(cache));
      });
  std::optional<Array> mask;
  // The mask is cut at the same position as the tokens to stay aligned: with 300 of each and 299
  // processed, both keep one entry.
  if (text.mask) mask = arrays::sliceAxis(*text.mask, text.mask->ndim() - 1, processed, text.mask->dim(-1));
  return LMCommon::PrepareResult::tokens(
      LMCommon::LMInput::Text(arrays::sliceAxis(text.tokens, axis, processed, total), mask));
}

std::vector<std::shared_ptr<arrays::nn::Module>> Gemma3TextModel::loraLayers() const {
  return child("model")->children("layers");
}

// With both language codes present as strings, user turns are rebuilt with the codes attached; if
// either is missing, the base generator handles the input. Ready-made messages are returned as
// they are, without codes.
std::vector<PlainValue> TranslateGemma3MessageGenerator::generate(const LMCommon::UserInput& input) const {
  const std::optional<PlainValue>& context = input.additionalContext;
  auto code = [&](const char* key) -> std::optional<std::string> {
    // The tests run left to right, so the lookup is reached just for a key that exists in an
    // object.
    if (!context || !context->is_object() || !context->contains(key) || !context->at(key).is_string())
      return std::nullopt;
    return context->at(key).get<std::string>();
  };
  const std::optional<std::string> source = code("source_lang_code"), target = code("target_lang_code");
  if (!source || !target) return MessageGenerator::generate(input);

  const LMCommon::UserInput::Prompt& prompt = input.prompt();
  if (const auto* messages = prompt.messagesValue()) return *messages;
  std::vector<LMCommon::Chat::Message> chat;
  if (const auto* plain = prompt.textValue())
    chat.push_back(LMCommon::Chat::Message::user(*plain));
  else
    chat = *prompt.chatValue();

  std::vector<PlainValue> out;
  // User and assistant turns keep their order; a message of another role matches neither branch
  // and is dropped.
  for (const auto& message : chat) {
    using Role = LMCommon::Chat::Message::Role;
    if (message.role == Role::assistant) {
      out.push_back(PlainValue{{"role", "assistant"}, {"content", message.content}});
    } else if (message.role == Role::user) {
      // The codes are repeated in each user turn: "Hello" with codes en and de becomes a one-part
      // list holding the text and both codes, while assistant content stays a plain string.
      PlainValue part{
          {"type", "text"}, {"source_lang_code", *source}, {"target_lang_code", *target}, {"text", message.content}};
      PlainValue content = PlainValue::array();
      content.push_back(std::move(part));
      out.push_back(PlainValue{{"role", "user"}, {"content", std::move(content)}});
    }
  }
  return out;
}

}  // namespace LMText
