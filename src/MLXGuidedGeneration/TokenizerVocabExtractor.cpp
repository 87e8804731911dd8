/*
 * Walks a tokenizer's ids upward from 0 to collect the token texts and classifies how those texts
 * stand for bytes. extract makes two passes: the first finds the count, the second stores each
 * text and runs each detector until it has matched once.
 */
#include <MLXGuidedGeneration/TokenizerVocabExtractor.hpp>

namespace MLXGuidedGeneration {

namespace {

constexpr LMCommon::TokenID lastVocabularyID = 500000;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool TokenizerVocabExtractor::isByteFallbackToken(const std::string& text) {
  // The length test comes first, so positions 3 and 4 exist when they are read.
  return text.size() == 6 && text.starts_with("<0x") && text.back() == '>' && isHexDigit(text[3]) &&
         isHexDigit(text[4]);
}

bool TokenizerVocabExtractor::isByteLevelToken(const std::string& text) {
  // U+0100..U+013F are C4 80..BF and U+0140..U+0143 are C5 80..83 in UTF-8;
  // lead bytes never occur inside another character.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead == 0xC4 && next >= 0x80 && next <= 0xBF) return true;
    if (lead == 0xC5 && next >= 0x80 && next <= 0x83) return true;
  }
  return false;
}

GrammarVocab TokenizerVocabExtractor::extract(const LMCommon::Tokenizer& tokenizer) {
  // A gap ends the count: with texts for ids 0 to 9 and none for 10, count is 10 even if id 11 has
  // one.
  LMCommon::TokenID count = 0;
  while (count <= lastVocabularyID && tokenizer.convertIdToToken(count)) ++count;

  GrammarVocab result;
  result.vocab.reserve(static_cast<std::size_t>(count));
  bool sawByteFallback = false;
  bool sawByteLevel = false;
  for (LMCommon::TokenID id = 0; id < count; ++id) {
    auto text = tokenizer.convertIdToToken(id).value_or(std::string());
    if (!sawByteFallback) sawByteFallback = isByteFallbackToken(text);
    if (!sawByteLevel) sawByteLevel = isByteLevelToken(text);
    result.vocab.push_back(std::move(text));
  }
  // One matching token decides for the whole vocabulary.
  result.vocabType = sawByteFallback ? VocabType::byteFallback : sawByteLevel ? VocabType::byteLevel : VocabType::raw;
  return result;
}

}  // namespace MLXGuidedGeneration
