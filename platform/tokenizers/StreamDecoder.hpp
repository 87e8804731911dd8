// Streaming detokenisation: feed token ids one at a time and get back only the
// text they complete. A UTF-8 character split over several tokens is held back
// until its last byte arrives, so no piece ever ends inside a character.
#pragma once

#include <tokenizers/Tokenizer.hpp>

#include <string>
#include <vector>

namespace tokenizers {

class StreamDecoder {
 public:
  explicit StreamDecoder(Tokenizer tokenizer, bool skipSpecialTokens = false);

  // The text that `id` completes; empty while a character is incomplete.
  std::string push(int id);
  // Whatever is still held back (an incomplete character decodes as U+FFFD).
  std::string finish();

 private:
  Tokenizer tokenizer_;
  bool skipSpecial_;
  std::vector<int> ids_;
  // ids_[prefix, read) were already reported; they are decoded again with the
  // new ids so that decoders that look at neighbours (a leading space) agree.
  std::size_t prefix_ = 0, read_ = 0;
};

}  // namespace tokenizers
