/*
 * Turns a list of token texts into the engine's tokenizer handle and owns that handle until
 * destruction. It also supplies the message builder used when engine calls fail.
 */
#include <MLXGuidedGeneration/GrammarTokenizer.hpp>

#include <MLXGuidedGeneration/GrammarError.hpp>

#include <MLXCXGrammar/XGrammar.h>

namespace MLXGuidedGeneration {

// Has to run on the thread of the failed call and before its next engine call, because the text is
// kept per thread and cleared by later calls.
std::string statusMessage(const std::string& label, std::int32_t status) {
  if (const char* text = xg_last_error(); text && *text) return text;
  return label + " returned status " + std::to_string(status);
}

GrammarTokenizer::GrammarTokenizer(const std::vector<std::string>& vocab, VocabType type, std::int32_t stopTokenID) {
  // One buffer of NUL-terminated texts; a text holding a zero byte ends there.
  std::string buffer;
  // Offsets, not pointers, since the growing buffer may move. For "a", "bc" and "" they are 0, 2
  // and 5; the empty text keeps its slot, so positions still match token ids.
  std::vector<std::size_t> starts;
  starts.reserve(vocab.size());
  for (const auto& text : vocab) {
    starts.push_back(buffer.size());
    buffer += text;
    buffer.push_back('\0');
  }
  std::vector<const char*> pointers;
  pointers.reserve(starts.size());
  for (std::size_t start : starts) pointers.push_back(buffer.data() + start);

  xg_tokenizer_info* info = nullptr;
  const std::int32_t status =
      xg_tokenizer_info_new(pointers.data(), pointers.size(), static_cast<std::int32_t>(type), &stopTokenID, 1, &info);
  if (status != 0 || !info)
    throw GrammarError(GrammarError::Kind::tokenizerCreationFailed, statusMessage("xg_tokenizer_info_new", status));
  pointer_ = info;
  vocabSize_ = static_cast<std::int32_t>(vocab.size());
}

GrammarTokenizer::~GrammarTokenizer() { xg_tokenizer_info_free(pointer_); }

}  // namespace MLXGuidedGeneration
