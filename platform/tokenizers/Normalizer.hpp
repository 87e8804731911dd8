// Normalizers of tokenizer.json: they rewrite the text before it is split into
// words (Unicode forms, lowercase, strip, replace, prepend, precompiled maps).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(const std::string& text) const = 0;

  // Builds the normalizer a "normalizer" object describes; null JSON gives
  // nullptr. Unknown types throw in strict mode and are skipped otherwise.
  static std::unique_ptr<Normalizer> fromJson(const nlohmann::json& j, bool strict);
};

}  // namespace tokenizers
