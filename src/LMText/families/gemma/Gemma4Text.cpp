/*
 * Runs the network from token ids or ready embeddings to logits, creates the matching caches and
 * renames or drops checkpoint weights. The constructor settles which layer's keys and values each
 * layer reads. A pass then makes one mask per layer type before any layer runs, and keeps each
 * layer's result so that a later layer can attend with it. The index of the first shared layer
 * ties the parts together: the source mapping, the number of caches and the weights dropped in
 * loading all follow from it and have to change together.
 */
#include <LMText/families/gemma/Gemma4Text.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace LMText {

using arrays::Array;

namespace {

// x times a scalar formed in 32-bit float and then taken into x's type.
Array gemma4Scaled(const Array& x, float factor) { return arrays::multiply(x, Array::scalar(factor, x.dtype())); }

// Lets validation run inside the initializer list, ahead of the first member, so that sizes such
// as the layer count are checked before anything is built from them.
const Gemma4TextConfiguration& gemma4Checked(const Gemma4TextConfiguration& configuration) {
  configuration.validate();
  return configuration;
}

}  // namespace

Gemma4TextModelInner::Gemma4TextModelInner(const Gemma4TextConfiguration& c)
    : configuration_(c),
      layerTypes_(c.resolvedLayerTypes()),
      embedScale_(std::sqrt(static_cast<float>(c.hiddenSize))),
      perLayerProjectionScale_(c.hiddenSizePerLayerInput >= 1 ? std::pow(static_cast<float>(c.hiddenSize), -0.5f)
                                                              : 1.0f),
      firstKvSharedLayerIdx_(c.firstKvSharedLayerIdx()) {
  const std::int64_t n = c.numHiddenLayers, P = c.hiddenSizePerLayerInput;
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabSize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < n; ++i) layers.push_back(std::make_shared<Gemma4DecoderLayer>(c, layerTypes_, i));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  if (P >= 1) {
    // One row holds the values of all layers side by side: 30 layers of 256 values make a width of
    // 7680. perLayerInputs splits it again as [layers, P], so the layer axis must stay the outer
    // one.
    setChild("embed_tokens_per_layer", std::make_shared<arrays::nn::Embedding>(c.vocabSizePerLayerInput, n * P));
    setChild("per_layer_model_projection", std::make_shared<arrays::nn::Linear>(c.hiddenSize, n * P, false));
    setChild("per_layer_projection_norm", std::make_shared<RMSNorm>(P, c.rmsNormEps));
  }

  // Each shared layer reads the last layer of its kind before the first
  // shared one (the configuration makes sure there is one).
  const std::int64_t s = firstKvSharedLayerIdx_;
  // Each layer starts as its own source. For the types sliding, sliding, full, sliding, full with
  // s = 3, layer 3 walks back past 2 to 1 and layer 4 stops at 2, giving 0, 1, 2, 1, 2. With s = 0
  // the backward loop has nothing to visit and the layers keep themselves.
  for (std::int64_t i = 0; i < n; ++i) previousKvs_.push_back(i);
  if (c.numKvSharedLayers >= 1)
    for (std::int64_t i = std::max<std::int64_t>(s, 0); i < n; ++i)
      for (std::int64_t j = s - 1; j >= 0; --j)
        if (layerTypes_[static_cast<std::size_t>(j)] == layerTypes_[static_cast<std::size_t>(i)]) {
          previousKvs_[static_cast<std::size_t>(i)] = j;
          break;
        }
}

std::optional<Array> Gemma4TextModelInner::perLayerInputs(const std::optional<Array>& tokens, const Array& h) const {
  const Gemma4TextConfiguration& c = configuration_;
  const std::int64_t P = c.hiddenSizePerLayerInput, n = c.numHiddenLayers;
  if (P < 1) return std::nullopt;
  Array p = gemma4Scaled(applyLinear(*this, "per_layer_model_projection", h), perLayerProjectionScale_);
  p = arrays::reshape(p, {h.dim(0), h.dim(1), n, P});
  p = static_cast<const RMSNorm&>(*child("per_layer_projection_norm"))(p);
  // Without ids the normed projection is returned alone, without the final scaling that belongs to
  // the sum of two parts.
  if (!tokens) return p;
  // Ids the table does not hold (picture tokens of a vision prompt, say)
  // read its first row.
  const Array inside = arrays::logicalAnd(
      arrays::greaterEqual(*tokens, Array::scalar(0, tokens->dtype())),
      arrays::less(*tokens, Array::scalar(static_cast<std::int32_t>(c.vocabSizePerLayerInput), tokens->dtype())));
  // The replacement has to happen before the lookup. With a table of 1000 rows, id 999 is kept,
  // while 1000 and -1 become 0.
  const Array ids = arrays::where(inside, *tokens, arrays::zerosLike(*tokens));
  const Array embedded = applyEmbedding(*this, "embed_tokens_per_layer", ids);
  const Array t = arrays::reshape(gemma4Scaled(embedded, std::sqrt(static_cast<float>(P))),
                                  {embedded.dim(0), embedded.dim(1), n, P});
  // The factor is 1 / sqrt(2) in float precision: two independent parts of equal spread add up to
  // a sum of that same spread.
  return gemma4Scaled(arrays::add(p, t), 0.70710677f);
}

namespace {

// The vision groups of each row: every maximal run of picture or video
// tokens (types 1 and 2) gets the next number, other tokens none (-1).
std::vector<std::int32_t> gemma4VisionGroups(const Array& tokenTypes) {
  const std::vector<std::int32_t> types =
      arrays::contiguous(arrays::astype(tokenTypes, arrays::Dtype::Int32)).toVector<std::int32_t>();
  const std::int64_t L = tokenTypes.dim(-1);
  std::vector<std::int32_t> groups(types.size(), -1);
  for (std::size_t row = 0; row * static_cast<std::size_t>(L) < types.size(); ++row) {
    std::int32_t next = 0;
    for (std::int64_t i = 0; i < L; ++i) {
      const std::size_t at = row * static_cast<std::size_t>(L) + static_cast<std::size_t>(i);
      const bool vision = types[at] == 1 || types[at] == 2;
      if (!vision) continue;
      const bool continues = i > 0 && (types[at - 1] == 1 || types[at - 1] == 2);
      // Types 0 1 1 0 2 2 1 give groups -1 0 0 -1 1 1 1: a picture run that touches a video run is
      // one group. Numbers restart in each row, so they can be compared only within a row.
      groups[at] = continues ? groups[at - 1] : next++;
    }
  }
  return groups;
}

// The mask made explicit and opened between the tokens of one vision group:
// [B, 1, L, L]. A mask that also covers cached positions stays as it was.
LMCommon::AttentionMaskMode gemma4Widened(const LMCommon::AttentionMaskMode& mask,
                                          const std::vector<std::int32_t>& groups, std::int64_t B, std::int64_t L,
                                          std::optional<std::int64_t> window) {
  Array base;
  if (mask.isCausal())
    base = LMCommon::createCausalMask(L, 0, window);
  else if (mask.isNone())
    base = arrays::ones({L, L}, arrays::Dtype::Bool);
  else if (const Array* one = mask.arrayValue())
    base = *one;
  else if (const auto* list = mask.arraysValue(); list && !list->empty())
    base = list->front();
  else
    return mask;
  // The groups describe just the L positions of this pass, so they cannot be laid over a mask with
  // more columns.
  if (base.dim(-1) != L) return mask;
  // This takes B × L × L bytes and as many comparisons on the host: one row of 1000 tokens costs a
  // million of each.
  std::vector<std::uint8_t> same(static_cast<std::size_t>(B * L * L), 0);
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t i = 0; i < L; ++i)
      for (std::int64_t j = 0; j < L; ++j) {
        // The test for gi >= 0 matters: ungrouped tokens all carry -1 and would otherwise match
        // each other, which would lift the causal order for text.
        const std::int32_t gi = groups[static_cast<std::size_t>(b * L + i)];
        same[static_cast<std::size_t>((b * L + i) * L + j)] =
            gi >= 0 && gi == groups[static_cast<std::size_t>(b * L + j)];
      }
  const Array opened = arrays::astype(Array(same, {B, 1, L, L}), arrays::Dtype::Bool);
  // The OR can only open pairs, never close one the base mask allows. Two tokens of one group
  // therefore see each other even when they lie further apart than the sliding window.
  return LMCommon::AttentionMaskMode::array(arrays::logicalOr(arrays::astype(base, arrays::Dtype::Bool), opened));
}

}  // namespace

Array Gemma4TextModelInner::operator()(const Array& tokens, LMCommon::LanguageModel::Caches* caches) const {
  Gemma4InnerInput input;
  input.tokens = tokens;
  return forward(input, caches).hidden;
}

Gemma4InnerOutput Gemma4TextModelInner::forward(const Gemma4InnerInput& input,
                                                LMCommon::LanguageModel::Caches* caches) const {
  const Gemma4TextConfiguration& c = configuration_;
  if (!input.tokens && !input.embeddings) throw std::invalid_argument("Either inputs or inputsEmbeds must be provided");
  const Array h0 = input.embeddings ? *input.embeddings
                                    : gemma4Scaled(applyEmbedding(*this, "embed_tokens", *input.tokens), embedScale_);
  Array h = h0;
  // Computed from the input embedding before the first layer changes h. When embeddings arrive
  // without any ids, the per-layer inputs come from the projection alone.
  const std::optional<Array> perLayer = perLayerInputs(input.perLayerTokens ? input.perLayerTokens : input.tokens, h);
  const std::int64_t B = h.dim(0), L = h.dim(1);

  bool bidirectional = false;
  std::vector<std::int32_t> groups;
  if (input.bidirectionalVision && input.tokenTypes && L > 1) {
    const std::vector<std::int32_t> types =
        arrays::contiguous(arrays::astype(*input.tokenTypes, arrays::Dtype::Int32)).toVector<std::int32_t>();
    // The types of the whole batch are searched together, so one audio token in any row turns
    // two-way attention off for the other rows too.
    const bool audio = std::find(types.begin(), types.end(), 3) != types.end();
    const bool vision = std::any_of(types.begin(), types.end(), [](std::int32_t t) { return t == 1 || t == 2; });
    bidirectional = vision && !audio;
    if (bidirectional) groups = gemma4VisionGroups(*input.tokenTypes);
  }

  // Layers past the end of the list get no cache. That is how shared layers run, since newCache
  // makes caches for the layers before them only.
  auto cacheAt = [&](std::size_t i) -> LMCommon::KVCache* {
    return caches && i < caches->size() ? (*caches)[i].get() : nullptr;
  };
  // One mask per layer type, made at the first layer of that type.
  std::map<std::string, LMCommon::AttentionMaskMode> masks;
  const auto& blocks = layers();
  // All masks are made before the layers run, because running a layer stores new keys in its cache
  // and a mask made afterwards would see the changed state. Layers of one type share a mask, so
  // their caches must stand at the same position.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string& type = layerTypes_[i];
    if (masks.count(type)) continue;
    const std::optional<std::int64_t> window =
        type == "sliding_attention" ? std::optional<std::int64_t>(c.slidingWindow) : std::nullopt;
    LMCommon::AttentionMaskMode mask = LMCommon::createAttentionMask(h, cacheAt(i), window, bidirectional);
    if (bidirectional) mask = gemma4Widened(mask, groups, B, L, window);
    masks.emplace(type, std::move(mask));
  }

  // What each layer attended with, for the layers that share it.
  std::vector<std::optional<Gemma4AttentionResult>> shared(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto j = static_cast<std::size_t>(previousKvs_[i]);
    std::optional<Array> layerInput;
    if (perLayer)
      layerInput = arrays::squeeze(
          arrays::sliceAxis(*perLayer, 2, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1), {2});
    // A layer that is its own source finds its slot still empty and gets null, so it computes its
    // own keys. A shared layer has j < i and finds a filled slot. The pointer stays valid during
    // the call because the vector was given its full size beforehand.
    const LMCommon::Gemma4SharedKVState* kv = shared[j] ? &shared[j]->kv : nullptr;
    // The source layer's offset is handed on with its keys, so that the queries of a shared layer
    // are rotated for the same positions.
    const std::optional<LMCommon::RoPEOffset> offset = shared[j] ? shared[j]->offset : std::nullopt;
    Gemma4AttentionResult result = static_cast<const Gemma4DecoderLayer&>(*blocks[i])(
        h, masks.at(layerTypes_[i]), cacheAt(i), layerInput, kv, offset);
    h = result.output;
    shared[i] = std::move(result);
  }
  Gemma4InnerOutput out{static_cast<const RMSNorm&>(*child("norm"))(h), {}, {}};
  if (!input.collectSharedStates) return out;

  // The last layer of each kind, walking back, in plain form.
  for (std::size_t i = blocks.size(); i-- > 0 && out.sharedKV.size() < 2;) {
    const std::string& type = layerTypes_[i];
    if ((type != "full_attention" && type != "sliding_attention") || out.sharedKV.count(type)) continue;
    const auto* regular = shared[i] ? shared[i]->kv.asRegular() : nullptr;
    // Keys in another form are passed over without marking the type as found, so an earlier layer
    // of that type may still supply them.
    if (!regular) continue;
    out.sharedKV.emplace(type, std::make_pair(regular->keys, regular->values));
    // Records the layer that owns the cache, not the one that read it: with sources 0, 1, 2, 1, 2
    // the full type is found at layer 4 and recorded as 2.
    out.sharedKVSourceIndices.emplace(type, previousKvs_[i]);
  }
  if (out.sharedKV.size() < 2) {
    out.sharedKV.clear();
    out.sharedKVSourceIndices.clear();
  }
  return out;
}

Gemma4TextModel::Gemma4TextModel(const Gemma4TextConfiguration& configuration)
    : configuration_(gemma4Checked(configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.numHiddenLayers), configuration.numKeyValueHeads) {
  setChild("model", std::make_shared<Gemma4TextModelInner>(configuration_));
  // logits() tests the same flag before it looks up "lm_head", so the child exists whenever it is
  // asked for.
  if (!configuration_.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration_.hiddenSize, configuration_.vocabSize, false));
}

const Gemma4TextModelInner& Gemma4TextModel::inner() const {
  return static_cast<const Gemma4TextModelInner&>(*child("model"));
}

Array Gemma4TextModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return logits(inner()(tokens, cache));
}

Array Gemma4TextModel::logits(const Array& h) const {
  const Array logits = configuration_.tieWordEmbeddings ? applyEmbeddingAsLinear(inner(), "embed_tokens", h)
                                                        : applyLinear(*this, "lm_head", h);
  return gemmaSoftCap(logits, configuration_.finalLogitSoftcapping);
}

LMCommon::LanguageModel::Caches Gemma4TextModel::newCache(const LMCommon::GenerateParameters* parameters) {
  // Every layer that is not shared keeps its own cache; with no shared layer
  // (s = 0, all layers shared by count) that is every layer, so decoding
  // never runs a layer without its history.
  const std::int64_t s = configuration_.firstKvSharedLayerIdx();
  // With five layers and s = 3 this makes three caches, and forward() passes null to layers 3 and
  // 4.
  const std::int64_t owners = s > 0 ? s : configuration_.numHiddenLayers;
  const std::vector<std::string> types = configuration_.resolvedLayerTypes();
  Caches caches;
  for (std::int64_t i = 0; i < owners; ++i)
    caches.push_back(LMCommon::makeLayerKVCache(parameters, configuration_.slidingWindow,
                                                types[static_cast<std::size_t>(i)] != "full_attention"));
  return caches;
}

namespace {

bool gemma4EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `name` must end with `suffix`, which callers test first; the length is cut off without comparing
// the text.
std::string gemma4ReplacedSuffix(const std::string& name, const std::string& suffix, const std::string& replacement) {
  return name.substr(0, name.size() - suffix.size()) + replacement;
}

// The layer index right after the first "layers." of a name, when it has
// one.
std::optional<std::int64_t> gemma4LayerIndexOf(const std::string& name) {
  const std::size_t at = name.find("layers.");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + 7;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  const std::string digits = name.substr(at + 7, end - at - 7);
  // Eighteen digits always fit in 64 bits, so std::stoll cannot overflow here.
  // "model.layers.12.mlp" yields 12.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

LMCommon::WeightMap Gemma4TextModel::sanitize(LMCommon::WeightMap weights) const {
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  const std::int64_t s = configuration_.firstKvSharedLayerIdx();
  LMCommon::WeightMap out;
  for (auto& [name, array] : weights) {
    if (name.find("self_attn.rotary_emb") != std::string::npos) continue;
    bool clipping = false;
    for (const char* range : {"input_max", "input_min", "output_max", "output_min"})
      clipping = clipping || name.find(range) != std::string::npos;
    if (clipping) continue;
    // With s = 3 the key and value weights of layer 3 are dropped and those of layer 2 kept. With
    // s = 0 none are dropped, in step with newCache, which then gives all layers a cache. A name
    // without a readable layer index is kept.
    if (s >= 1 &&
        (name.find("self_attn.k_proj") != std::string::npos || name.find("self_attn.v_proj") != std::string::npos ||
         name.find("self_attn.k_norm") != std::string::npos)) {
      const std::optional<std::int64_t> layer = gemma4LayerIndexOf(name);
      if (layer && *layer >= s) continue;
    }
    if (gemma4EndsWith(name, ".experts.down_proj")) {
      out.insert_or_assign(gemma4ReplacedSuffix(name, ".experts.down_proj", ".experts.switch_glu.down_proj.weight"),
                           array);
      continue;
    }
    if (gemma4EndsWith(name, ".experts.gate_up_proj") && array.ndim() >= 2) {
      // The gate and up matrices are stacked along the second axis from the end, gate first: [8,
      // 128, 64] splits into two tensors of [8, 64, 64]. Swapping the halves would still fit the
      // shapes but feed the wrong matrix to the GELU.
      const std::int64_t axis = array.ndim() - 2, half = array.dim(-2) / 2;
      out.insert_or_assign(gemma4ReplacedSuffix(name, ".experts.gate_up_proj", ".experts.switch_glu.gate_proj.weight"),
                           arrays::sliceAxis(array, axis, 0, half));
      out.insert_or_assign(gemma4ReplacedSuffix(name, ".experts.gate_up_proj", ".experts.switch_glu.up_proj.weight"),
                           arrays::sliceAxis(array, axis, half, array.dim(-2)));
      continue;
    }
    out.insert_or_assign(name, std::move(array));
  }
  return out;
}

std::vector<std::shared_ptr<arrays::nn::Module>> Gemma4TextModel::loraLayers() const { return inner().layers(); }

}  // namespace LMText
