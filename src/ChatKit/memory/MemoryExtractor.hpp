// One memory extraction pass over a chat thread: the user's messages that no
// earlier pass read go to a helper model with a fixed few-shot prompt; the
// sentences it lists about the user are checked against the stored notes of
// the scope and added, or replace a note whose numbers changed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <conc/Task.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/memory/MemoryEmbedder.hpp>
#include <ChatKit/memory/MemoryItem.hpp>

namespace EngineKit {
class ChatEngine;
}

namespace ChatKit {

class ChatStore;
class MemoryStore;

namespace MemoryExtractor {

struct Candidate {
  MemoryKind kind = MemoryKind::fact;
  std::string text;
  bool operator==(const Candidate&) const = default;
};

// The answer holds no usable JSON array.
class ParseError : public std::runtime_error {
 public:
  ParseError() : std::runtime_error("no JSON array in the answer") {}
};

struct Outcome {
  std::vector<MemoryItem> added;
  std::vector<UUID> updated;
  std::int64_t duplicates = 0;
  bool skipped = false;
  bool operator==(const Outcome&) const = default;
  static Outcome skippedPass() { return Outcome{{}, {}, 0, true}; }
};

extern const std::string_view instructions;
// (user message, answer), in order.
const std::vector<std::pair<std::string, std::string>>& examples();
EngineKit::JSONValue schema();

// The new user text to read, newest messages first within 6,000 characters;
// nothing when no live user message with text is past the cursor.
std::optional<std::string> userText(const std::vector<StoredMessage>& messages, std::int64_t cursor);
EngineKit::ChatRequest request(const std::string& model, const std::string& userText, bool useSchema);
// At most 8 candidates; raises ParseError without a JSON array.
std::vector<Candidate> parse(std::string_view answer);
bool isUnusable(std::string_view text);

// One pass. Skipped for a missing or private thread, with history off, or
// with nothing new. A failed stream or answer counts one extraction failure
// (a cancellation does not) and is raised; the cursor then stays.
conc::Task<Outcome> extract(UUID threadID, ChatStore& chats, MemoryStore& memories, const EngineKit::ChatEngine& engine,
                            std::string model, std::optional<MemoryEmbedder> embedder, MemoryScope scope,
                            bool useSchema);

}  // namespace MemoryExtractor
}  // namespace ChatKit
