// The draft-model settings of a chat session: where the draft model comes
// from (already loaded, or loaded on first use through a loader whose size
// is known up front), how many tokens it proposes per step, and the memory
// limit it runs under.
#pragma once

#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/speculative/SpeculativeDecodingMemoryPolicy.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace LMCommon {

class SpeculativeDecodingConfig {
 public:
  using Loader = std::function<conc::Task<std::shared_ptr<ModelContainer>>()>;

  struct DraftModelSource {
    struct Loaded {
      std::shared_ptr<ModelContainer> container;
    };
    struct Deferred {
      std::int64_t bytes = 0;
      Loader loader;
    };
    std::variant<Loaded, Deferred> value;

    const Loaded* loaded() const { return std::get_if<Loaded>(&value); }
    const Deferred* deferred() const { return std::get_if<Deferred>(&value); }
  };

  static constexpr std::int64_t defaultNumDraftTokens = 2;

  // A draft model that is already loaded.
  explicit SpeculativeDecodingConfig(std::shared_ptr<ModelContainer> draftModel,
                                     std::int64_t numDraftTokens = defaultNumDraftTokens,
                                     std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy = std::nullopt);
  // A draft model of `bytes` in memory (a negative size counts as 0) that
  // `loader` loads when a turn first needs it.
  SpeculativeDecodingConfig(std::int64_t bytes, std::int64_t numDraftTokens,
                            std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy, Loader loader);

  const DraftModelSource& draftModelSource() const { return source_; }
  std::int64_t numDraftTokens() const { return numDraftTokens_; }
  const std::optional<SpeculativeDecodingMemoryPolicy>& memoryPolicy() const { return memoryPolicy_; }

  // The container of a loaded source; null for a deferred one.
  std::shared_ptr<ModelContainer> preloadedDraftModel() const;
  // The declared size of a deferred source; nothing for a loaded one.
  std::optional<std::int64_t> deferredDraftModelBytes() const;
  // The loaded container, or the loader's result (its error passes through).
  conc::Task<std::shared_ptr<ModelContainer>> loadDraftModel() const;

 private:
  DraftModelSource source_;
  std::int64_t numDraftTokens_;
  std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy_;
};

}  // namespace LMCommon
