// Choosing the saved notes that fit a token budget and matter for a message,
// and writing them into the system prompt as one block. Pinned and profile
// notes always come first; the others compete on stemmed BM25 and, with an
// embedder, sentence similarity, fused by reciprocal rank.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/Task.hpp>

#include <ChatKit/memory/MemoryEmbedder.hpp>
#include <ChatKit/memory/MemoryItem.hpp>

namespace ChatKit {

class MemoryStore;

namespace MemoryRecall {

struct Result {
  std::vector<MemoryItem> items;  // in prompt order
  std::int64_t tokens = 0;        // the whole block's estimated cost; 0 without notes
  bool operator==(const Result&) const = default;
};

inline constexpr std::string_view heading = "What you know about the user";
// The cost of the block without notes.
inline constexpr std::int64_t fixedTokens = 38;

// Reads the candidates of the scopes and selects among them. A database error
// is raised; an embedder that fails counts as none (and then every candidate
// competes, without the full-text pre-filter).
conc::Task<Result> recall(std::string query, MemoryStore& store, std::vector<MemoryScope> scopes, std::int64_t budget,
                          std::optional<MemoryEmbedder> embedder);

Result select(std::string_view query, const std::vector<MemoryItem>& candidates, std::int64_t budget,
              const std::optional<std::vector<float>>& queryVector, const MemoryEmbedder* embedder);

// The prompt block; nothing for no notes.
std::optional<std::string> render(const std::vector<MemoryItem>& items);

std::string stemmedText(std::string_view text);

}  // namespace MemoryRecall
}  // namespace ChatKit
