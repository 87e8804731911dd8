// Post-processors of tokenizer.json: the special tokens placed around an
// encoded text (template, BERT, RoBERTa; byte-level adds none).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <vector>

namespace tokenizers {

class PostProcessor {
 public:
  // Ids placed before and after a single encoded sequence.
  struct Wrapping {
    std::vector<int> prefix;
    std::vector<int> suffix;
  };

  explicit PostProcessor(Wrapping wrapping) : wrapping_(std::move(wrapping)) {}
  const Wrapping& wrapping() const { return wrapping_; }

  // Null JSON gives nullptr. Unknown types throw in strict mode.
  static std::unique_ptr<PostProcessor> fromJson(const nlohmann::json& j, bool strict);

 private:
  Wrapping wrapping_;
};

}  // namespace tokenizers
