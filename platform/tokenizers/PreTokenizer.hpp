// Pre-tokenizers of tokenizer.json: they cut a normalized text into the pieces
// the model encodes one by one (regex splits, byte-level, metaspace, ...).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tokenizers {

// How a split keeps the delimiters it found.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Cuts `text` at the given delimiter ranges (sorted, non-overlapping).
std::vector<std::string> splitByMatches(const std::string& text,
                                        const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                        SplitBehavior behavior, bool invert = false);

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces `pieces` by their splits. `atStart` tells whether the first piece
  // begins the whole input (it matters for prepending a word marker once).
  virtual void preTokenize(std::vector<std::string>& pieces, bool atStart) const = 0;

  static std::unique_ptr<PreTokenizer> fromJson(const nlohmann::json& j, bool strict);
};

}  // namespace tokenizers
