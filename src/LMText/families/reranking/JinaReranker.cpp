/*
 * Turns one prompt holding a query and its documents into one score per document. listwiseScores()
 * finds the marker positions, runs the decoder once over the whole sequence, projects the hidden
 * states at those positions and compares the document rows with the query row. callAsFunction()
 * uses the same decoder but ends in the embedding instead of the projector. sanitize() has to
 * yield the child names that the constructors register, because the projector's weights can arrive
 * under other keys.
 */
#include <LMText/families/reranking/JinaReranker.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/rerank/RerankerError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <map>

namespace LMText {

using arrays::Array;
using LMCommon::RerankerError;

JinaRerankerProjector::JinaRerankerProjector(std::int64_t hiddenSize) {
  // The call operator and the rename targets in sanitize() use these child names too, so a rename
  // has to be made in all three places.
  setChild("linear1", std::make_shared<arrays::nn::Linear>(hiddenSize, width, false));
  setChild("linear2", std::make_shared<arrays::nn::Linear>(width, width, false));
}

Array JinaRerankerProjector::operator()(const Array& x) const {
  return applyLinear(*this, "linear2", arrays::relu(applyLinear(*this, "linear1", x)));
}

// The layer count is clamped at 0 because this initializer runs before the inner model checks the
// sizes; a count of -1 would otherwise become a huge std::size_t.
JinaRerankerModel::JinaRerankerModel(const Qwen3Configuration& configuration)
    : vocabularySize_(configuration.vocabularySize),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.hiddenLayers)), configuration.kvHeads) {
  // The inner model checks the sizes before anything is built.
  setChild("model", std::make_shared<Qwen3ModelInner>(configuration));
  setChild("projector", std::make_shared<JinaRerankerProjector>(configuration.hiddenSize));
}

Array JinaRerankerModel::callAsFunction(const Array& inputs, Caches* cache) {
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  const auto& inner = static_cast<const Qwen3ModelInner&>(*child("model"));
  return inner.embeddingAsLinear(inner(tokens, cache));
}

LMCommon::PrepareResult JinaRerankerModel::prepare(const LMCommon::LMInput& input, Caches&,
                                                   std::optional<LMCommon::LMOutput::State>,
                                                   const LMCommon::PrefillParameters&) {
  return LMCommon::PrepareResult::tokens(input.text);
}

LMCommon::WeightMap JinaRerankerModel::sanitize(LMCommon::WeightMap weights) const {
  static const std::map<std::string, std::string> renames = {
      {"projector.0.weight", "projector.linear1.weight"},
      {"projector.2.weight", "projector.linear2.weight"},
      {"linear1.weight", "projector.linear1.weight"},
      {"linear2.weight", "projector.linear2.weight"},
  };
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    const auto renamed = renames.find(key);
    // If two spellings of the same weight are present, the one visited later replaces the earlier.
    out.insert_or_assign(renamed == renames.end() ? key : renamed->second, std::move(value));
  }
  return out;
}

std::vector<std::string> JinaRerankerModel::additionalWeightFiles() const { return {"projector.safetensors"}; }

std::vector<double> JinaRerankerModel::listwiseScores(const LMCommon::RerankerInput& input,
                                                      std::int64_t documentCount) {
  if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
  if (!input.markerTokenIds) throw RerankerError::unsupportedModel("Jina reranker input is missing marker token IDs.");
  std::vector<std::int64_t> queryPositions, documentPositions;
  for (std::size_t i = 0; i < input.tokenIds.size(); ++i) {
    if (input.tokenIds[i] == input.markerTokenIds->query) queryPositions.push_back(static_cast<std::int64_t>(i));
    if (input.tokenIds[i] == input.markerTokenIds->document) documentPositions.push_back(static_cast<std::int64_t>(i));
  }
  if (queryPositions.empty()) throw RerankerError::missingSpecialToken("<|rerank_token|>");
  if (queryPositions.size() > 1)
    throw RerankerError::unsupportedModel("Expected exactly one <|rerank_token|>, found " +
                                          std::to_string(queryPositions.size()) + ".");
  // Scores are matched to documents by order alone, so a surplus is refused like a shortage: with
  // 3 documents, 2 markers and 4 markers both fail.
  if (static_cast<std::int64_t>(documentPositions.size()) != documentCount)
    throw RerankerError::missingSpecialToken("<|embed_token|>");

  const auto T = static_cast<std::int64_t>(input.tokenIds.size());
  const auto& inner = static_cast<const Qwen3ModelInner&>(*child("model"));
  // Without a cache nothing carries over from one prompt to the next. Dropping the batch axis
  // turns [1, T, D] into [T, D], where a token position is directly a row index.
  const Array hidden = arrays::reshape(inner(Array(input.tokenIds, {1, T}), nullptr), {T, -1});

  // The query stays a one-row matrix so that it broadcasts against the N document rows below.
  const Array query = arrays::take(hidden, Array(queryPositions, {1}), 0);
  const Array documents =
      arrays::take(hidden, Array(documentPositions, {static_cast<std::int64_t>(documentPositions.size())}), 0);
  const auto& projector = static_cast<const JinaRerankerProjector&>(*child("projector"));
  const Array q = projector(query);
  const Array d = projector(documents);

  const Array dot = arrays::sum(arrays::multiply(d, q), -1);
  // For d = (3, 4) and q = (1, 0) the dot product is 3 and the norms give 5 × 1, so the cosine is
  // 0.6.
  const Array norms = arrays::multiply(arrays::sqrt(arrays::sum(arrays::square(d), -1)),
                                       arrays::sqrt(arrays::sum(arrays::square(q), -1)));
  // The floor keeps an all-zero projection from dividing 0 by 0; such a document scores 0.
  const Array cosine = arrays::divide(dot, arrays::maximum(norms, Array(1e-12f)));
  // Rounding can carry the quotient slightly past ±1, which would break the promised range.
  const Array clipped = arrays::clip(cosine, Array(-1.0f), Array(1.0f));
  const std::vector<float> scores = arrays::astype(clipped, arrays::Dtype::Float32).toVector<float>();
  return {scores.begin(), scores.end()};
}

}  // namespace LMText
