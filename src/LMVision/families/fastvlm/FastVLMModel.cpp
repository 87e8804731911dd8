/*
 * Builds the encoder, projector and decoder from a checked configuration and runs a prompt through
 * them. For a prompt with a picture, prepare has inputEmbeddings encode and project it and splice
 * the result between the text embeddings, then feeds the joined rows to the decoder in ranges
 * while the caches fill. Later steps go through callAsFunction, which takes token ids and the same
 * caches. The child names set in the constructors are also the weight names, so sanitize has to
 * rename checkpoint keys to match them.
 */
#include <LMVision/families/fastvlm/FastVLMModel.hpp>

#include <LMVision/ChunkedPrefill.hpp>

#include <LMVision/VisionLayers.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <regex>

namespace LMVision {

using arrays::Array;

namespace fastvlmmodel {

[[noreturn]] void refuse(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("FastVLM: " + message);
}

// Returns the reference it was given, so it can run inside FastVLM's initialiser list, before any
// submodule is built from the values.
const FastVLMConfiguration& validated(const FastVLMConfiguration& c) {
  const auto& t = c.textConfiguration;
  if (t.vocabularySize < 1) refuse("vocab_size " + std::to_string(t.vocabularySize) + " is below 1");
  if (t.attentionHeads <= 0 || t.kvHeads <= 0)
    refuse("num_attention_heads " + std::to_string(t.attentionHeads) + " and num_key_value_heads " +
           std::to_string(t.kvHeads) + " must be positive");
  // An empty depth passes, because the projector then has its single linear layer; a written depth
  // such as "mlp0x_gelu" is refused.
  if (const auto depth = c.projectorDepth(); depth && *depth < 1)
    refuse("mm_projector_type \"" + c.baseConfiguration.multimodalProjectorType + "\" gives a projector of no layer");
  if (c.baseConfiguration.multimodalProjectorHiddenSize <= 0) refuse("mm_hidden_size must be positive");
  FastViTHD::validate(c.visionConfiguration);
  return c;
}

LMText::DenseDecoderLayout layoutOf(const Qwen2VLConfiguration::TextConfiguration& c) {
  LMText::DenseDecoderLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.hiddenLayers = c.hiddenLayers;
  layout.intermediateSize = c.intermediateSize;
  layout.attentionHeads = c.attentionHeads;
  layout.kvHeads = c.kvHeads;
  // Integer division: a hidden size of 896 with 14 heads gives 64. The zero case avoids a division
  // by zero when the language model is built directly, without validated() having run.
  layout.headDimensions = c.attentionHeads > 0 ? c.hiddenSize / c.attentionHeads : 0;
  layout.vocabularySize = c.vocabularySize;
  layout.rmsNormEps = c.rmsNormEps;
  layout.queryKeyValueBias = true;
  layout.tieWordEmbeddings = c.tieWordEmbeddings;
  // The captures copy values and hold no reference to `c` or `layout`, so the factory stays usable
  // after both are gone. headDimensions must be set before this line, because the capture reads it
  // here.
  layout.makeRope = [head = layout.headDimensions, traditional = c.ropeTraditional, base = c.ropeTheta] {
    return std::make_shared<LMCommon::RoPE>(static_cast<int>(head), traditional, base, 1.0f);
  };
  return layout;
}

// The search resumes behind the inserted text because `to` may contain `from`: "mm_projector"
// becomes "mm_projector.layers", and searching again from the same position would never end.
void replaceEvery(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Compares whole dot-separated components: "language_model.lm_head.weight" matches,
// "old_lm_head.weight" does not.
bool hasLMHeadComponent(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    // Without a further dot, find returns npos and min turns it into the end of the name; start
    // then becomes size + 1, which ends the loop.
    const std::size_t end = std::min(name.find('.', start), name.size());
    if (name.compare(start, end - start, "lm_head") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace fastvlmmodel

FastVLMMultiModalProjector::FastVLMMultiModalProjector(const FastVLMConfiguration& c) {
  const std::int64_t in = c.baseConfiguration.multimodalProjectorHiddenSize, hidden = c.textConfiguration.hiddenSize;
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  layers.push_back(std::make_shared<arrays::nn::Linear>(in, hidden, true));
  // Depth 2 gives linear, GELU, linear at indices 0, 1 and 2, so the weights sit under layers.0
  // and layers.2.
  for (std::int64_t i = 1; i < c.projectorDepth().value_or(1); ++i) {
    layers.push_back(std::make_shared<WeightlessLayer>("GELU"));
    layers.push_back(std::make_shared<arrays::nn::Linear>(hidden, hidden, true));
  }
  setChildren("layers", std::move(layers));
}

Array FastVLMMultiModalProjector::operator()(const Array& input) const {
  Array x = input;
  // The type name given in the constructor picks the branch, so "GELU" must be spelled the same in
  // both places. Other entries go to applyVisionLinear, which throws for a layer that is not
  // linear.
  for (const auto& layer : children("layers"))
    x = layer->typeName() == "GELU" ? arrays::gelu(x) : applyVisionLinear(*layer, x);
  return x;
}

// kvHeads_ holds one entry per layer. The count is clamped at 0 because members are built before
// layout.validate runs, and a negative count cast to size_t would ask for an enormous vector.
FastVLMLanguageModel::FastVLMLanguageModel(const Qwen2VLConfiguration::TextConfiguration& c)
    : tied_(c.tieWordEmbeddings),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(c.hiddenLayers, 0)), c.kvHeads) {
  const LMText::DenseDecoderLayout layout = fastvlmmodel::layoutOf(c);
  layout.validate("FastVLM");
  auto model = std::make_shared<arrays::nn::Module>();
  model->setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<arrays::nn::Module>> blocks;
  for (std::int64_t i = 0; i < layout.hiddenLayers; ++i)
    blocks.push_back(std::make_shared<LMText::DenseTransformerBlock>(layout));
  model->setChildren("layers", std::move(blocks));
  model->setChild("norm", std::make_shared<LMText::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("model", std::move(model));
  if (!tied_) setChild("lm_head", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

const std::vector<std::shared_ptr<arrays::nn::Module>>& FastVLMLanguageModel::layers() const {
  return child("model")->children("layers");
}

Array FastVLMLanguageModel::embed(const Array& tokens) const {
  return LMText::applyEmbedding(*child("model"), "embed_tokens", tokens);
}

Array FastVLMLanguageModel::operator()(const std::optional<Array>& tokens, Caches* cache,
                                       const std::optional<Array>& embeddings) const {
  const auto& model = *child("model");
  const auto& norm = static_cast<const LMText::RMSNorm&>(*model.child("norm"));
  // Embeddings win when both inputs are given, and tokens must be present when they are not. The
  // cast makes the decoder run in the precision of its own weights, whatever type the caller's
  // embeddings have.
  Array h = embeddings ? arrays::astype(*embeddings, norm.parameter("weight").dtype()) : embed(*tokens);
  h = norm(LMText::runDecoderBlocks<LMText::DenseTransformerBlock>(layers(), h, cache));
  // A tied model has no "lm_head" child, so the embedding table serves as the output projection.
  return tied_ ? LMText::applyEmbeddingAsLinear(model, "embed_tokens", h) : LMText::applyLinear(*this, "lm_head", h);
}

FastVLM::FastVLM(const FastVLMConfiguration& configuration) : configuration_(fastvlmmodel::validated(configuration)) {
  setChild("vision_tower", std::make_shared<FastViTHD::VisionModel>(configuration_.visionConfiguration));
  setChild("language_model", std::make_shared<FastVLMLanguageModel>(configuration_.textConfiguration));
  setChild("mm_projector", std::make_shared<FastVLMMultiModalProjector>(configuration_));
}

// The cast is unchecked: it relies on the constructor having put a FastVLMLanguageModel under this
// name.
const FastVLMLanguageModel& FastVLM::languageModel() const {
  return static_cast<const FastVLMLanguageModel&>(*child("language_model"));
}

const FastViTHD::FastViTHDModel& FastVLM::visionModel() const {
  return static_cast<const FastViTHD::VisionModel&>(*child("vision_tower")).encoder();
}

Array FastVLM::inputEmbeddings(const Array& tokens, const std::optional<Array>& pixels,
                               const std::optional<Array>& mask) const {
  const Array rows = tokens.ndim() == 1 ? arrays::expandDims(tokens, 0) : tokens;
  if (!pixels) return languageModel().embed(rows);
  // With a picture, only the first row of the batch is used, flattened to one dimension.
  Array ids = arrays::reshape(arrays::sliceAxis(rows, 0, 0, 1), {-1});
  if (mask) {
    const std::vector<std::int64_t> row =
        arrays::contiguous(
            arrays::astype(arrays::reshape(arrays::sliceAxis(*mask, 0, 0, 1), {-1}), arrays::Dtype::Int64))
            .toVector<std::int64_t>();
    // max_element returns the first of equal maxima, so in a 0/1 mask this is the first kept
    // position. For 0 0 1 1 1 it is 2, the sum is 3, and ids 2 to 4 remain. The ones must form one
    // unbroken run.
    const auto first = std::max_element(row.begin(), row.end()) - row.begin();
    std::int64_t length = 0;
    for (const std::int64_t v : row) length += v;
    ids = arrays::sliceAxis(ids, 0, first, std::min<std::int64_t>(first + length, ids.dim(0)));
  }
  const std::vector<std::int64_t> flat =
      arrays::contiguous(arrays::astype(ids, arrays::Dtype::Int64)).toVector<std::int64_t>();
  const std::int64_t placeholder = configuration_.baseConfiguration.imageToken();
  // No placeholder stands before the first one, so its index in `flat` is also the split point in
  // `text` once placeholders are dropped. With placeholder -200, ids 5, -200, 7 give at = 1 and
  // text 5, 7.
  std::int64_t at = 0;
  if (const auto found = std::find(flat.begin(), flat.end(), placeholder); found != flat.end())
    at = found - flat.begin();
  std::vector<std::int32_t> text;
  for (const std::int64_t id : flat)
    if (id != placeholder) text.push_back(static_cast<std::int32_t>(id));

  // [B, 3, H, W] → channels last; the features of the first picture.
  const Array channelsLast = arrays::transpose(*pixels, {0, 2, 3, 1});
  Array features = visionModel()(channelsLast).features;
  features = arrays::sliceAxis(features, 0, 0, 1);
  // The grid [1, H, W, C] becomes H * W rows of C values, row by row, so that each cell takes the
  // place of one token.
  features = arrays::reshape(features, {features.dim(1) * features.dim(2), features.dim(3)});
  const auto& projector = static_cast<const FastVLMMultiModalProjector&>(*child("mm_projector"));
  features = projector(features);

  const auto count = static_cast<std::int64_t>(text.size());
  const Array e = arrays::reshape(languageModel().embed(Array(text, {1, count})), {count, -1});
  // Text rows before the split, picture rows, then the remaining text: 2 ids and 256 grid cells
  // give 258 rows. Casting the features to the text's type keeps them from changing the type of
  // the joined array.
  const Array joined = arrays::concatenate(
      {arrays::sliceAxis(e, 0, 0, at), arrays::astype(features, e.dtype()), arrays::sliceAxis(e, 0, at, count)}, 0);
  return arrays::expandDims(joined, 0);
}

LMCommon::PrepareResult FastVLM::prepare(const LMCommon::LMInput& input, Caches& cache,
                                         std::optional<LMCommon::LMOutput::State>,
                                         const LMCommon::PrefillParameters& prefill) {
  const Array tokens = input.text.tokens.ndim() == 1 ? arrays::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> pixels;
  if (input.image) pixels = input.image->pixels;
  const Array embeddings = inputEmbeddings(tokens, pixels, input.text.mask);
  // Counts rows of the joined embeddings, not token ids, so the prefill length includes the
  // picture's rows.
  const std::int64_t n = embeddings.dim(1);
  Caches* caches = cache.empty() ? nullptr : &cache;
  const FastVLMLanguageModel& language = languageModel();
  // Feeds rows from `from` up to but not including `to` out of embeddings computed once above, so
  // the encoder does not run again for each range. It captures locals by reference and must not
  // outlive this call.
  auto run = [&](std::int64_t from, std::int64_t to) {
    return language(std::nullopt, caches, arrays::sliceAxis(embeddings, 1, from, to));
  };
  Array logits = chunkedPrefill(n, cache, prefill, run);
  return LMCommon::PrepareResult::logits(LMCommon::LMOutput(std::move(logits)));
}

Array FastVLM::callAsFunction(const Array& inputs, Caches* cache) {
  const Array rows = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return languageModel()(rows, cache);
}

LMCommon::WeightMap FastVLM::sanitize(LMCommon::WeightMap weights) const {
  static const std::regex stageBlock(R"((.+)\.vision_model.network.(\d+)\.(\d+)\.(.+))");
  const bool tied = configuration_.textConfiguration.tieWordEmbeddings;
  LMCommon::WeightMap out;
  for (auto& [original, value] : weights) {
    // With tied embeddings the constructor creates no "lm_head", so these entries would have no
    // parameter to load into.
    if (tied && fastvlmmodel::hasLMHeadComponent(original)) continue;
    std::string key = original;
    if (key.find("mm_projector") != std::string::npos)
      fastvlmmodel::replaceEvery(key, "mm_projector", "mm_projector.layers");
    if (key.find("layer_scale_") != std::string::npos) fastvlmmodel::replaceEvery(key, "layer_scale_", "layerScale");
    if (key.find("vision_model.network") != std::string::npos) {
      std::smatch match;
      // "vision_tower.vision_model.network.2.0.x" becomes
      // "vision_tower.vision_model.network.2.layers.0.x". A key with a name instead of a second
      // number, such as "vision_tower.vision_model.network.1.proj.weight", does not match and
      // keeps its form.
      if (std::regex_search(key, match, stageBlock))
        key = match[1].str() + ".vision_model.network." + match[2].str() + ".layers." + match[3].str() + "." +
              match[4].str();
    }
    // If two keys end up equal after renaming, the one visited later replaces the earlier.
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

}  // namespace LMVision
