// Reads a model tokenizer's vocabulary, in id order, with the way its token
// texts write bytes.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace MLXGuidedGeneration {

// The numbers are the ones the engine's C interface takes.
enum class VocabType : std::int32_t { raw = 0, byteFallback = 1, byteLevel = 2 };

struct TokenizerVocabExtractor {
  struct GrammarVocab {
    std::vector<std::string> vocab;
    VocabType vocabType = VocabType::raw;
  };

  // Ids from 0 up to the first one without text, never beyond 500,000.
  // Byte tokens ("<0x0A>") make the vocabulary byte-fallback; otherwise
  // the characters U+0100 to U+0143 make it byte-level; otherwise raw.
  static GrammarVocab extract(const LMCommon::Tokenizer& tokenizer);

  static bool isByteFallbackToken(const std::string& text);
  static bool isByteLevelToken(const std::string& text);
};

using GrammarVocab = TokenizerVocabExtractor::GrammarVocab;

}  // namespace MLXGuidedGeneration
