// Replaces the older part of a long agent conversation by one system message
// holding a handoff summary written by a model (or built here when the model
// fails), keeping the most recent messages and the user's current request word
// for word, the list of tool calls already made, and over-long kept tool
// results shortened to fit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/tools/AgentTodoItem.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <conc/Task.hpp>

namespace AgentKit {

class ContextCompactor {
 public:
  struct Result {
    std::string summary;  // tool-call list included
    std::int64_t compactedCount = 0;
    std::vector<EngineKit::ChatMessage> keptMessages;
    std::int64_t storedCount = 0;
    bool keepsRequest = false;

    Result() = default;
    Result(std::string summary, std::int64_t compactedCount, std::vector<EngineKit::ChatMessage> keptMessages,
           std::optional<std::int64_t> storedCount = {}, bool keepsRequest = false)
        : summary(std::move(summary)),
          compactedCount(compactedCount),
          keptMessages(std::move(keptMessages)),
          storedCount(storedCount.value_or(compactedCount)),
          keepsRequest(keepsRequest) {}

    // The system message that stands for the compacted messages.
    EngineKit::ChatMessage message() const;
    bool operator==(const Result&) const = default;
  };

  static constexpr std::string_view summaryPrefix = "[Compacted ";
  static constexpr std::string_view toolCallsHeading =
      "Tool calls already made, oldest first (do not make them again; go on from where the last one stopped):";
  static constexpr std::string_view systemLine = "You write accurate, concise technical handoff summaries.";

  // A negative reserve becomes 0 and a scale below 1 becomes 1.
  ContextCompactor(std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model, double threshold,
                   std::int64_t keepRecentMessages, std::optional<std::int64_t> contextLength, bool keepsRequest,
                   std::int64_t reservedTokens, double tokenScale);

  std::shared_ptr<const EngineKit::ChatEngine> engine;
  std::string model;
  double threshold;
  std::int64_t keepRecentMessages;
  std::optional<std::int64_t> contextLength;
  bool keepsRequest;
  std::int64_t reservedTokens;
  double tokenScale;

  bool shouldCompact(const std::vector<EngineKit::ChatMessage>& messages, std::int64_t contextLength,
                     std::optional<std::int64_t> promptTokens) const;

  // Nothing when there is nothing to compact. Fails only with
  // conc::CancellationError, when the summary request was cancelled. The
  // compactor must outlive the returned task.
  conc::Task<std::optional<Result>> compact(std::vector<EngineKit::ChatMessage> messages,
                                            std::vector<AgentTodoItem> todos) const;

  // "[Compacted <count> earlier messages]\n\n<summary>"
  static std::string compactedText(std::string_view summary, std::int64_t count);
  static bool isSummary(const EngineKit::ChatMessage& message);

  // The token limit of the summary request.
  std::int64_t summaryTokenLimit() const;

 private:
  std::int64_t scaled(double tokens) const;
  std::int64_t scaledEstimate(const std::vector<EngineKit::ChatMessage>& messages) const;
  bool hasEnoughMessages(std::size_t count) const;
};

// Puts a message list into the shape engines accept: one system message first,
// then a user message, and tool-call arguments that are JSON objects.
namespace ConversationOrder {

inline constexpr std::string_view continuePrompt = "Continue the task described above.";

std::vector<EngineKit::ChatMessage> normalized(std::vector<EngineKit::ChatMessage> messages);
// True when the text, trimmed, is empty or parses as a JSON object.
bool isObjectArguments(std::string_view arguments);

}  // namespace ConversationOrder

}  // namespace AgentKit
