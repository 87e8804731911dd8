/*
 * Turns token ids or ready-made embeddings into logits: the shared decoder runs first, then the
 * output head, then the optional soft cap. State between calls lives in the caller's cache list,
 * which newCache fills with one entry per decoder layer in layer order. Checkpoint weights pass
 * through sanitize first, because the head built here is a separate layer that needs a weight of
 * its own.
 */
#include <LMVision/families/gemma3/Gemma3Language.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/gemma/GemmaLayers.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;

namespace {

// Called from the constructor's initializer list, so refused sizes throw before the constructor
// body builds a layer from them.
LMText::Gemma3TextConfiguration checkedLayers(const Gemma3TextConfiguration& configuration) {
  LMText::Gemma3TextConfiguration layers = configuration.layers();
  layers.validate();
  return layers;
}

}  // namespace

Gemma3LanguageModel::Gemma3LanguageModel(const Gemma3TextConfiguration& configuration)
    : configuration_(configuration), layers_(checkedLayers(configuration)) {
  setChild("model", std::make_shared<LMText::Gemma3Model>(layers_));
  setChild("lm_head", std::make_shared<arrays::nn::Linear>(layers_.hiddenSize, layers_.vocabularySize, false));
}

Array Gemma3LanguageModel::embed(const Array& tokens) const {
  return LMText::applyEmbedding(*child("model"), "embed_tokens", tokens);
}

Array Gemma3LanguageModel::operator()(const std::optional<Array>& tokens, Caches* cache,
                                      const std::optional<Array>& embeddings) const {
  const auto& inner = static_cast<const LMText::Gemma3Model&>(*child("model"));
  Array h;
  if (embeddings) {
    h = inner.fromEmbeddings(*embeddings, cache);
  } else {
    if (!tokens) throw std::logic_error("Either inputs or inputEmbedding must be provided");
    // A bare [L] prompt becomes [1, L], giving the decoder its batch axis.
    h = inner(tokens->ndim() == 1 ? arrays::expandDims(*tokens, 0) : *tokens, cache);
  }
  Array logits = LMText::applyLinear(*this, "lm_head", h);
  if (const auto cap = configuration_.softcap()) logits = LMText::gemmaSoftCap(logits, *cap);
  return logits;
}

LMCommon::LanguageModel::Caches Gemma3LanguageModel::newCache(const LMCommon::GenerateParameters* parameters) const {
  Caches caches;
  const std::int64_t window = configuration_.slidingWindow < 1 ? 4096 : configuration_.slidingWindow;
  // Entry i must be of the kind layer i works with. With a pattern of six, layers 0 to 4 get
  // window caches and layer 5 the global kind.
  for (std::int64_t i = 0; i < layers_.hiddenLayers; ++i)
    caches.push_back(layers_.isGlobalLayer(i) ? LMCommon::makeAttentionKVCache(parameters)
                                              : LMCommon::makeSlidingWindowKVCache(parameters, window));
  return caches;
}

LMCommon::WeightMap Gemma3LanguageModel::sanitize(LMCommon::WeightMap weights) {
  // A checkpoint with a tied head stores the matrix once, under the embedding. Scales and biases
  // are copied along with it, since a quantized weight cannot be read without them. An empty map
  // stays empty.
  if (!weights.empty() && !weights.count("language_model.lm_head.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto found = weights.find(std::string("language_model.model.embed_tokens.") + suffix);
      if (found != weights.end())
        weights.insert_or_assign(std::string("language_model.lm_head.") + suffix, found->second);
    }
  // Inverse frequencies are computed values, not learned weights, so they are dropped wherever
  // they occur in a key.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

std::vector<std::int64_t> Gemma3LanguageModel::kvHeads() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(layers_.hiddenLayers), layers_.kvHeads);
}

std::vector<std::shared_ptr<arrays::nn::Module>> Gemma3LanguageModel::layers() const {
  return child("model")->children("layers");
}

}  // namespace LMVision
