// A vocabulary in the grammar engine's form, shared read-only by every
// constraint compiled for it.
#pragma once

#include <MLXGuidedGeneration/TokenizerVocabExtractor.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct xg_tokenizer_info;

namespace MLXGuidedGeneration {

// Formats a failed engine call: the engine's own text when it left one,
// otherwise "<label> returned status <status>".
std::string statusMessage(const std::string& label, std::int32_t status);

class GrammarTokenizer {
 public:
  // Throws GrammarError tokenizerCreationFailed.
  GrammarTokenizer(const std::vector<std::string>& vocab, VocabType type, std::int32_t stopTokenID);
  ~GrammarTokenizer();
  GrammarTokenizer(const GrammarTokenizer&) = delete;
  GrammarTokenizer& operator=(const GrammarTokenizer&) = delete;

  xg_tokenizer_info* pointer() const { return pointer_; }
  std::int32_t vocabSize() const { return vocabSize_; }

 private:
  xg_tokenizer_info* pointer_ = nullptr;
  std::int32_t vocabSize_ = 0;
};

}  // namespace MLXGuidedGeneration
