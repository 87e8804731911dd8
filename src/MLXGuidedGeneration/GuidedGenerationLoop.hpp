// A self-contained decoding loop for structured output: it prefills the
// prompt, asks the grammar constraint which tokens may come next, adds the
// closing and whitespace biases, always takes the highest-scoring token,
// commits it (and the tokens the grammar forces after it) and streams the
// decoded text to a callback. Nothing in the helper's request path runs it.
#pragma once

#include <MLXGuidedGeneration/GrammarConstraint.hpp>

#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/ModelContext.hpp>

#include <arrays/Array.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace MLXGuidedGeneration {

class GuidedGenerationError : public std::runtime_error {
 public:
  // incompleteOutput: the budget ran out before the grammar was complete
  // (the loop throws it); prematureEOS is for callers.
  enum class Kind { incompleteOutput, prematureEOS };
  static GuidedGenerationError incompleteOutput() { return {Kind::incompleteOutput, "incompleteOutput"}; }
  static GuidedGenerationError prematureEOS() { return {Kind::prematureEOS, "prematureEOS"}; }
  Kind kind() const { return kind_; }
  friend bool operator==(const GuidedGenerationError& a, const GuidedGenerationError& b) { return a.kind_ == b.kind_; }

 private:
  GuidedGenerationError(Kind kind, const char* text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// 64-bit FNV-1a over the bytes of the first (grammarVocabSize + 31) / 32 mask
// words, each least significant byte first; 16 upper-case hex digits.
std::string maskHash(const std::vector<std::int32_t>& mask, std::int32_t grammarVocabSize);

// The key/value cache settings as generation parameters take them.
struct GuidedGenerationCacheSettings {
  std::optional<LMCommon::KVCacheConfiguration> kvCache;
  std::optional<std::int64_t> kvBits;
  std::int64_t kvGroupSize = 64;
  std::int64_t quantizedKVStart = 0;
};

struct GuidedGenerationLoop {
  // Gives true to go on, false to stop.
  using TextCallback = std::function<bool(const std::string&)>;

  // Runs on the awaiting task and blocks it for the whole generation,
  // checking its cancellation once per step; writes to the diagnostic sink
  // bound to that task. Throws incompleteOutput when the budget runs out
  // first (after the text so far was delivered), the task's cancellation
  // error, or the error of the model, the caches or the constraint.
  // `closingWindow`: the closing bias applies once this many tokens or fewer
  // remain; `forcedClosingWindow` (when above 0): from then on every token
  // that the closing bias does not favour, and every stop id, is pushed down
  // by 10000.
  static conc::Task<void> run(LMCommon::LMInput input, LMCommon::ModelContext context,
                              std::shared_ptr<GrammarConstraint> constraint, std::int64_t tokenBudget,
                              std::int32_t grammarVocabSize, GuidedGenerationCacheSettings cacheSettings,
                              std::int64_t closingWindow, std::int64_t forcedClosingWindow,
                              std::optional<arrays::Array> closingBias, std::optional<arrays::Array> whitespaceBias,
                              std::set<std::int32_t> whitespaceTokenIDs, bool diagnostics,
                              std::optional<std::int64_t> prefillWindow, TextCallback onText);
};

}  // namespace MLXGuidedGeneration
