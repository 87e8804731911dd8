// The helper's backend for text and vision-language models: made once from
// the model folder at start-up (folder checks, the model through its
// framework's factory, the disk prompt cache, the optional draft model) and
// then shared by every request of the Engine API.
#pragma once

#include <MLXHelperEngine/PictureDecoding.hpp>
#include <MLXHelperEngine/DraftModel.hpp>
#include <MLXHelperEngine/JSONGrammar.hpp>
#include <MLXHelperEngine/MLXPrepared.hpp>
#include <MLXHelperEngine/PromptCacheEntry.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include <MLXHelperCore/GenerationBackend.hpp>
#include <MLXHelperCore/ModelRuntime.hpp>
#include <MLXHelperCore/PromptCacheStore.hpp>

#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace MLXHelperEngine {

// Where the load's advisory lines go (the helper's log unless a test says).
using LoadLog = std::function<void(std::string_view line)>;

class MLXBackend : public MLXHelperCore::GenerationBackend {
 public:
  // Loads `request.modelDirectory` with the given frameworks. Throws
  // LoadError for a folder that fails its checks or a factory failure of
  // the factory's own kind, and any other factory error unchanged. A
  // prompt-cache folder that cannot be made, or a draft that is refused,
  // fails to load or splits text differently, only leaves a log line.
  static conc::Task<std::shared_ptr<MLXBackend>> load(MLXHelperCore::ModelLoadRequest request, ModelFamilies families,
                                                      LoadLog log = {});

  // The model's name in disk cache keys: the alias, "|" and the folder's
  // path with "." and ".." resolved. A loaded backend's cacheModelKey adds
  // "|" and the fingerprint of the folder's weight files.
  static std::string makeCacheModelKey(const std::string& alias, const std::filesystem::path& folder);

  const std::shared_ptr<LMCommon::ModelContainer>& container() const { return container_; }
  std::int64_t contextLength() const { return contextLength_; }
  const std::optional<LMCommon::ReasoningConfig>& reasoningConfig() const { return reasoningConfig_; }
  const std::optional<MLXHelperCore::PromptCacheStore>& diskCache() const { return diskCache_; }
  const std::string& cacheModelKey() const { return cacheModelKey_; }
  const std::optional<DraftModel>& draft() const { return draft_; }

  bool supportsImages() const override { return supportsImages_; }
  // How this backend decodes request pictures: its processor's area, and
  // one byte budget for every request being prepared.
  const PictureDecoding& pictureDecoding() const { return pictureDecoding_; }

  // The conversation through the model's chat template into prompt tokens,
  // with the reply's budget, sampling settings, reasoning priming and the
  // share of the prompt the disk cache may keep. Throws RequestError for
  // pictures the model cannot read or that do not decode, a conversation
  // the template refuses and a prompt that fills the context; other
  // failures of the container pass unchanged.
  conc::Task<MLXPrepared> prepareChat(MLXHelperCore::ChatCompletionRequest request);
  // The prompt text encoded with the tokenizer's special tokens. Throws
  // RequestError for an empty prompt and one that fills the context.
  conc::Task<MLXPrepared> prepareCompletion(MLXHelperCore::CompletionRequest request);

  // prepareChat and prepareCompletion, waited for.
  Prepared prepare(const MLXHelperCore::ChatCompletionRequest& request) override;
  Prepared prepare(const MLXHelperCore::CompletionRequest& request) override;
  // The model's tokenizer encodes inside the container.
  std::vector<std::int64_t> tokenize(const std::string& text, bool addSpecial) override;
  // Gives the handle at once and runs the request on a task of its own:
  // setup inside the container, then the runtime's stream as events. A
  // failed setup ends the stream with its error.
  MLXHelperCore::GenerationHandle generate(const Prepared& prepared) override;
  // The bytes of the array library's active buffers and of the mapped weight
  // files that are in memory.
  std::optional<std::int64_t> memoryBytes() const override;

 private:
  MLXBackend() = default;

  // Where JSON output gets its grammar: nothing for plain text; for JSON
  // the model's grammar (from the cache) and a fresh constraint.
  struct GrammarChoice {
    std::shared_ptr<const JSONGrammar> grammar;
    std::shared_ptr<MLXGuidedGeneration::GrammarConstraint> constraint;
  };
  conc::Task<GrammarChoice> prepareGrammar(std::optional<MLXHelperCore::ResponseFormat> format);
  // The length of the prompt's beginning that the system part alone renders
  // to, or nothing when the disk cache may not keep any of it.
  conc::Task<std::optional<std::int64_t>> measureSharedPrefix(const MLXHelperCore::ChatCompletionRequest& request,
                                                              const std::vector<std::int64_t>& promptTokens);
  conc::Task<bool> promptEndsInsideReasoning(const std::vector<std::int64_t>& promptTokens);

  std::shared_ptr<LMCommon::ModelContainer> container_;
  std::int64_t contextLength_ = 0;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig_;
  bool supportsImages_ = false;
  PictureDecoding pictureDecoding_;
  std::optional<MLXHelperCore::PromptCacheStore> diskCache_;
  std::string cacheModelKey_;
  std::optional<DraftModel> draft_;
  std::shared_ptr<GrammarCache> grammarCache_ = std::make_shared<GrammarCache>();
  // The caches of the last text run, shared with the runs.
  std::shared_ptr<PromptCacheHolder> promptCache_ = std::make_shared<PromptCacheHolder>();
  // The load's log, also used by the runs.
  LoadLog log_;
};

// Sets the array library's cache of freed buffers to a sixteenth of the
// physical memory, between 512 MiB and 2 GiB. Called before any model loads.
void applyBufferCacheLimit(std::uint64_t physicalMemory);

}  // namespace MLXHelperEngine
