// Storing the conversation the session reports into the controller's chat
// thread, in the order reported: the user's messages (naming a new thread
// after the first), the replies with their tool calls and reasoning, the tool
// results, and compaction summaries that replace older messages.
#include <Orvane/agent/AgentController.hpp>

#include <exception>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/MessagePart.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

using EngineKit::ChatRole;

// Writes one message according to its role, then tells the listener through stored(). System
// messages are skipped here because recordCompaction stores the summaries itself. A store failure
// does not escape to the caller: it is kept, shown as the error message, and stored() still runs.
conc::Task<void> AgentController::recordMessage(EngineKit::ChatMessage message) {
  if (message.role == ChatRole::system) co_return;
  const auto self = shared_from_this();
  const auto thread = threadID;
  std::exception_ptr failure;

  if (message.role == ChatRole::user) {
    const std::string content = message.content;
    try {
      auto append =
          onChatStore(store, [=](ChatKit::ChatStore& s) { s.appendMessage(ChatRole::user, content, thread); });
      co_await append;
      // The default title is passed along as the expected one, so that a later message does not
      // replace a title the thread already has.
      const std::string title = threadTitle(content);
      auto rename = onChatStore(store, [=](ChatKit::ChatStore& s) {
        s.renameThreadIfTitled(thread, std::string(ChatKit::ChatThread::defaultTitle), title);
      });
      co_await rename;
    } catch (...) {
      failure = std::current_exception();
    }
  } else if (message.role == ChatRole::assistant) {
    const std::string trimmed(OrvaneCore::TextUnits::trimmed(message.content));
    const bool hasCalls = message.toolCalls && !message.toolCalls->empty();
    std::optional<std::string> plan;
    if (!trimmed.empty()) {
      // Only text without tool calls counts as the turn's reply and as a possible plan; text that
      // comes with calls clears the plan. endTurn reads this flag to decide whether a plan is
      // ready, so the last assistant message decides.
      turnWroteReply_ = !hasCalls;
      if (!hasCalls) plan = trimmed;
    } else {
      turnWroteReply_ = false;
    }
    planText.set(plan);
    modelPlanText.set(planText());
    // Taken out and cleared before the first await, so the reasoning goes with this reply and
    // cannot be stored again with the next one.
    const auto reasoning = std::exchange(pendingReasoning_, std::nullopt);
    resetStreaming();

    std::vector<ChatKit::MessagePart> parts;
    if (hasCalls) {
      for (const auto& call : *message.toolCalls) parts.push_back(ChatKit::MessagePart::toolCall(call));
    }
    std::optional<std::string> model;
    // The model comes from the settings the current session was built with; without such settings
    // the reply is stored with no model.
    if (agentSettings_) model = agentSettings_->modelID.rawValue();
    // A local copy, because naming the member inside the [=] lambda would capture the controller
    // and read the field only when the store call runs.
    const auto engine = engineName_;
    std::optional<std::string> reasoningText;
    std::optional<std::int64_t> reasoningMs;
    if (reasoning) {
      reasoningText = reasoning->first;
      reasoningMs = reasoning->second;
    }
    const std::string content = message.content;
    try {
      auto append = onChatStore(store, [=](ChatKit::ChatStore& s) {
        return s.appendMessage(ChatRole::assistant, content, thread, model, engine, parts, reasoningText, reasoningMs);
      });
      const auto saved = co_await append;
      // Changes only after a successful append; runTurn clears it at the start of each turn.
      turnLastReplyID_ = saved.id;
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    const std::string content = message.content;
    // A result without a call ID or a name is still stored, with empty strings in their place.
    const std::string callID = message.toolCallID.value_or("");
    const std::string name = message.name.value_or("");
    try {
      auto append =
          onChatStore(store, [=](ChatKit::ChatStore& s) { s.appendToolResult(content, callID, name, thread); });
      co_await append;
    } catch (...) {
      failure = std::current_exception();
    }
  }

  if (failure) errorMessage.set(describeFailure(failure));
  co_await stored();
}

// Reads the messages, appends the summary, then marks the replaced ones with its ID. The read
// comes first so that the new summary cannot be among the messages it replaces, and marking comes
// last because it needs the stored ID. If the append fails, nothing is marked and the old messages
// stay in the history.
conc::Task<void> AgentController::recordCompaction(AgentKit::ContextCompactor::Result result) {
  const auto self = shared_from_this();
  const auto thread = threadID;
  std::exception_ptr failure;
  try {
    auto read = onChatStore(store, [=](ChatKit::ChatStore& s) { return s.messages(thread); });
    const auto messages = co_await read;
    const auto ids = compactedMessageIDs(messages, result.storedCount, result.keepsRequest);
    const std::string text = AgentKit::ContextCompactor::compactedText(result.summary, result.compactedCount);
    auto append =
        onChatStore(store, [=](ChatKit::ChatStore& s) { return s.appendMessage(ChatRole::system, text, thread); });
    const auto summary = co_await append;
    if (!ids.empty()) {
      const auto summaryID = summary.id;
      auto mark = onChatStore(store, [=](ChatKit::ChatStore& s) { s.markCompacted(ids, summaryID, thread); });
      co_await mark;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    errorMessage.set(describeFailure(failure));
    // Unlike recordMessage, a failure ends here without calling stored().
    co_return;
  }
  co_await stored();
}

}  // namespace Orvane
