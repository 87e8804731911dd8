// The sentence embedder memory code uses, and the decision whether a new note
// repeats, updates or adds to the notes already stored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <conc/Task.hpp>

#include <ChatKit/memory/MemoryItem.hpp>

namespace EngineKit {
class EngineClient;
}

namespace ChatKit {

// The system offers no English sentence embedding.
class MemoryEmbedderError : public std::runtime_error {
 public:
  MemoryEmbedderError() : std::runtime_error("No English sentence embedding is available.") {}
};

struct MemoryEmbedder {
  // One vector per text, in order.
  using Embed = std::function<conc::Task<std::vector<std::vector<float>>>(std::vector<std::string>)>;

  // The identifier and threshold of the operating system's English sentence
  // embedding, kept so that vectors stored under it keep their meaning.
  static constexpr std::string_view systemModelID = "apple.nlembedding.en";
  static constexpr double systemRelatedThreshold = 0.6;
  // The threshold of an embedder over a loaded embedding model.
  static constexpr double modelRelatedThreshold = 0.5;

  std::string modelID;
  double relatedThreshold = modelRelatedThreshold;
  Embed embed;

  // The system's English sentence embedder. Linux has none: always nothing.
  static std::optional<MemoryEmbedder> system();
  // An embedder over the engine's embeddings request for the loaded model.
  static MemoryEmbedder overEngine(std::string modelID, std::shared_ptr<const EngineKit::EngineClient> client);

  // The text's vector; nothing when embedding fails or gives no vector.
  conc::Task<std::optional<std::vector<float>>> vector(std::string text) const;
};

namespace MemoryDedupe {

struct Duplicate {
  UUID of;
  bool operator==(const Duplicate&) const = default;
};
struct Updates {
  UUID id;
  bool operator==(const Updates&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};
using Decision = std::variant<Duplicate, Updates, Add>;

struct Signature {
  std::string normalized;
  std::set<std::string> words;
  std::set<std::string> numbers;
};

// The 79 words that carry no content for comparing notes (negations kept).
const std::unordered_set<std::string>& stopWords();
Signature signature(std::string_view text);
// "memories" → "memory", "cats" → "cat"; "glass" and "bus" stay.
std::string stem(std::string word);

// Compares the new text with the stored notes of its scope, in order.
Decision decide(std::string_view text, const std::optional<std::vector<float>>& vector,
                const std::vector<MemoryItem>& stored, const std::optional<std::string>& modelID);

}  // namespace MemoryDedupe

}  // namespace ChatKit
