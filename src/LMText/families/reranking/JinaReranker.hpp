// The Jina listwise reranker: the Qwen3 decoder reads one sequence holding a
// query and several documents, each followed by a marker token; the final
// hidden states at the markers go through a small two-layer projector, and
// every document scores the cosine similarity of its projected vector with
// the query's. As a text model it gives next-token logits through the tied
// embedding.
#pragma once

#include <LMText/families/dense/Qwen3.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/rerank/ListwiseRerankerModel.hpp>
#include <LMCommon/rerank/RerankerInput.hpp>
#include <LMCommon/loading/WeightLoading.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMText {

// linear2(relu(linear1(v))), both without bias; the width is always 512.
class JinaRerankerProjector : public arrays::nn::Module {
 public:
  static constexpr std::int64_t width = 512;

  explicit JinaRerankerProjector(std::int64_t hiddenSize);
  std::string typeName() const override { return "JinaRerankerProjector"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class JinaRerankerModel : public LMCommon::LanguageModel,
                          public LMCommon::KVCacheDimensionProvider,
                          public LMCommon::ListwiseRerankerModel,
                          public LMCommon::AdditionalWeightFilesProviding,
                          public arrays::nn::Module {
 public:
  // Children "model" (the Qwen3 inner model) and "projector". Throws
  // ModelFactoryError::invalidConfiguration for sizes no model can be built
  // from.
  explicit JinaRerankerModel(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "JinaRerankerModel"; }

  // Token ids [B, L] (or [L]) → logits [B, L, vocab]: the final hidden states
  // times the transposed embedding.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;

  // Runs nothing: the prompt's tokens come back for the caller to process.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::int64_t vocabularySize() const { return vocabularySize_; }

  // Renames the projector's published key forms ("projector.0/2.weight" and
  // the bare "linear1/2.weight" of "projector.safetensors"); everything else
  // passes unchanged.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  // "projector.safetensors".
  std::vector<std::string> additionalWeightFiles() const override;

  // One cosine similarity in [-1, 1] per document, in marker order. Throws
  // RerankerError: emptyPrompt, unsupportedModel (no marker ids, or more
  // than one query marker), missingSpecialToken (no query marker, or a
  // document-marker count other than documentCount).
  std::vector<double> listwiseScores(const LMCommon::RerankerInput& input, std::int64_t documentCount) override;

 private:
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
