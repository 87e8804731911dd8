// The tokenizer of the tiny model folders: a byte-level BPE vocabulary (the
// 256 byte symbols, merges learned from a fixed text, and Llama 3 style
// special tokens) and a chat template in that style.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tinymodel {

struct TinyTokenizer {
  static constexpr const char* bosToken = "<|begin_of_text|>";
  static constexpr const char* endOfTextToken = "<|end_of_text|>";
  static constexpr const char* startHeaderToken = "<|start_header_id|>";
  static constexpr const char* endHeaderToken = "<|end_header_id|>";
  static constexpr const char* endOfTurnToken = "<|eot_id|>";

  // The number of ids the tokenizer uses (bytes, merges, special tokens).
  static int size();
  static int idOf(const std::string& specialToken);

  static std::string tokenizerJSON();
  // The same with further special tokens (content, id) added.
  static std::string tokenizerJSON(const std::vector<std::pair<std::string, std::int64_t>>& extraSpecialTokens);
  static std::string tokenizerConfigJSON();
  static std::string chatTemplate();
  // A template of the same turns whose message contents may be lists of
  // parts: `picture` (the inside of a Jinja string literal) for each image
  // part, the text of each text part; `afterAssistantHeader` (likewise) ends
  // the generation prompt.
  static std::string pictureChatTemplate(const std::string& picture, const std::string& afterAssistantHeader = "");
};

}  // namespace tinymodel
