// The helper's backend for embedding models (the `--embeddings` mode): the
// folder loaded through the embedder factory, a plan settled at load, and
// each request's texts tokenised, truncated, batched, padded, run through
// the model, pooled and scaled to unit length.
#pragma once

#include <MLXHelperEngine/EmbeddingPlan.hpp>

#include <LMEmbedders/EmbedderModelContainer.hpp>

#include <MLXHelperCore/GenerationBackend.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace MLXHelperEngine {

class MLXEmbedder : public MLXHelperCore::EmbeddingBackend {
 public:
  // Inputs that go to the model together.
  static constexpr std::size_t batchSize = 16;

  // Loads the folder as an embedding model and settles its plan. Throws the
  // folder checks' LoadError, a LoadError with the factory's text for a
  // factory failure of its own kind, and any other error (the tokenizer's
  // among them) unchanged. A missing or broken config.json only leaves the
  // plan to the model and its tokenizer.
  static conc::Task<std::shared_ptr<MLXEmbedder>> load(std::filesystem::path folder, std::int64_t contextLength);

  const std::shared_ptr<LMEmbedders::EmbedderModelContainer>& container() const { return container_; }
  const EmbeddingPlan& plan() const { return plan_; }

  // One unit-length vector per text, in order, and the tokens embedded.
  // Runs inside the container's exclusive access.
  MLXHelperCore::EmbeddingsResult embed(const std::vector<std::string>& input) override;
  conc::Task<MLXHelperCore::EmbeddingsResult> embedTexts(std::vector<std::string> input);
  // The bytes of the array library's active buffers and of the mapped weight
  // files that are in memory.
  std::optional<std::int64_t> memoryBytes() const override;

 private:
  MLXEmbedder(std::shared_ptr<LMEmbedders::EmbedderModelContainer> container, EmbeddingPlan plan)
      : container_(std::move(container)), plan_(plan) {}

  const std::shared_ptr<LMEmbedders::EmbedderModelContainer> container_;
  const EmbeddingPlan plan_;
};

}  // namespace MLXHelperEngine
