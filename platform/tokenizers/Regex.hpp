// A compiled Oniguruma pattern (the syntax tokenizer files are written for) and
// the list of its non-overlapping matches in a UTF-8 text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

class Regex {
 public:
  // Throws TokenizerError(Format) when the pattern does not compile.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges [begin, end) of every non-empty match, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;

 private:
  void* regex_ = nullptr;
};

// The `pattern` field of tokenizer components: {"String": "..."} matches the
// literal text, {"Regex": "..."} an Oniguruma pattern.
class Pattern {
 public:
  static Pattern literal(std::string text);
  static Pattern regex(const std::string& pattern);

  std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view content) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
};

}  // namespace tokenizers
