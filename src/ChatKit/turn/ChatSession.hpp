// Runs the turns of one chat thread against one loaded model: stores the
// user's message and a reply placeholder, builds the request from the stored
// history, streams the reply from the engine, reports it as TurnUpdates and
// stores it with its numbers. Every turn-running operation returns its
// TurnStream at once and does its work in that stream's task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/LoadedModel.hpp>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/retrieval/DocumentContext.hpp>
#include <ChatKit/settings/GenerationSettings.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/records/UUID.hpp>
#include <ChatKit/turn/ChatWebSearch.hpp>
#include <ChatKit/turn/TurnStream.hpp>

namespace ChatKit {

class ChatStore;
class TurnRunner;

// Told the engine's timing figures at the end of every reply that carried
// them; called from the turn's task.
using ChatTimingsHandler = std::function<conc::Task<void>(EngineKit::EngineTimings)>;

// How a session runs its turns.
struct ChatSessionOptions {
  ChatTimingsHandler onTimings;
  // The least time between two writes of the partial reply while it streams.
  conc::Duration flushInterval = std::chrono::seconds(10);
  // The wait before each retry of a failed engine call; its length is the
  // most retries one turn makes.
  std::vector<conc::Duration> retryDelays;
  bool summarisesOnOverflow = false;
  // Only together with summarisesOnOverflow.
  bool summarisesAhead = false;
  // Document retrieval for the request's messages.
  std::optional<RetrievalContext> retrieval;
  // A paragraph added to the system prompt; an empty one counts as none.
  std::optional<std::string> systemAddition;
  // The monotonic clock of first-token and reasoning times, flushes and
  // retry waits.
  conc::Clock* clock = nullptr;
  // Where turns run; the shared pool when unset.
  conc::Executor* executor = nullptr;
  // The web search offered to the model as a tool.
  std::optional<ChatWebSearch> webSearch;
};

class ChatSession {
 public:
  using Options = ChatSessionOptions;

  // The request messages of a turn and the citations of the document
  // passages placed in them, in message order.
  struct RequestMessages {
    std::vector<EngineKit::ChatMessage> messages;
    std::vector<MessagePart::Citation> citations;
  };

  // The instruction that ends the request when a turn continues a reply.
  static constexpr std::string_view continuationPrompt =
      "Continue your previous reply from exactly where it stopped. Do not repeat anything you already wrote and do "
      "not add an introduction.";

  // `store` must outlive every turn of the session. Without a client the
  // session talks to the loaded model's engine over HTTP.
  ChatSession(UUID threadID, EngineKit::LoadedModel model, ChatStore& store,
              std::shared_ptr<const EngineKit::ChatEngine> client, Options options = {});

  const UUID& threadID() const { return threadID_; }
  const EngineKit::LoadedModel& model() const { return model_; }

  // Stores the user's message (with the attachments as parts) and, on the
  // first message of a chat still called "New chat", its provisional title;
  // then runs the turn.
  TurnStream send(std::string text, std::vector<StoredAttachment> attachments, GenerationSettings settings) const;

  // Continues the newest reply (compaction markers after it skipped) from
  // where it stopped. Fails with messageNotFound (the thread's id) when that
  // is no assistant reply with text and without tool calls, or the thread
  // has no user message.
  TurnStream continueReply(GenerationSettings settings) const;
  // Answers the newest user message again. The old reply, when it is the one
  // message after it, is kept as variants of the new one; everything after
  // the user message is replaced except the markers that stand for earlier
  // messages. Fails with messageNotFound (the thread's id) without a user
  // message.
  TurnStream regenerate(GenerationSettings settings) const;
  // Gives a user message new text, deletes what follows it (sparing markers
  // that stand for earlier messages) and runs the chat again from it. Fails
  // with messageNotFound (`messageID`) when there is no such user message.
  TurnStream edit(UUID messageID, std::string text, GenerationSettings settings) const;

  // Writes the thread's title from its first exchange with `model` on
  // `engine` (ChatTitler::writeTitle): the stored title, or nothing when the
  // thread should not or could not be titled. `sharesChatModel` tells that
  // the engine is the chat's own model, which titles only a short first
  // exchange. Store and engine errors pass through.
  conc::Task<std::optional<std::string>> writeTitle(std::shared_ptr<const EngineKit::ChatEngine> engine,
                                                    std::string model, bool sharesChatModel) const;
  // The same on the session's own engine and model.
  conc::Task<std::optional<std::string>> writeTitle() const;

  // Up to three next questions for the thread's last exchange, asked of
  // `model` on `engine` (FollowUpSuggester); none when the thread does not
  // end in a plain reply. Store and engine errors pass through.
  conc::Task<std::vector<std::string>> suggestFollowUps(std::shared_ptr<const EngineKit::ChatEngine> engine,
                                                        std::string model) const;

  // The history of the thread as the engine is sent it: system text first,
  // compaction summaries in place of the messages folded into them, the
  // turn's placeholder, the `excluding` messages and system notes left out,
  // each message with its attachments; the continuation prompt last when
  // `continuing`. Store errors pass through.
  RequestMessages requestMessages(const StoredMessage& assistant, bool continuing, const std::set<UUID>& excluding,
                                  const ChatThread& thread, const std::optional<std::string>& extraSystemText) const;
  // The same from `stored`, the thread's messages as they are (or are about
  // to be) in the store, in seq order.
  RequestMessages requestMessages(std::vector<StoredMessage> stored, const StoredMessage& assistant, bool continuing,
                                  const std::set<UUID>& excluding, const ChatThread& thread,
                                  const std::optional<std::string>& extraSystemText) const;

  // The retrieval of a message before the turn's last user message: half the
  // session's budget, 2000 characters below a budget of 4000, no embedder,
  // the last user message's text as the question.
  static RetrievalContext earlierRetrieval(const RetrievalContext& session, std::optional<std::string> question);

  // The title a chat takes from its first message until one is written.
  static std::string provisionalTitle(std::string_view text);

  // Runs a turn whose user message is stored, inside a TurnStream's task:
  // where every turn-running operation ends. `variants` are earlier replies
  // the new one keeps, `continuing` a reply to continue in place of a new
  // one, `replaced` the messages the new reply supersedes (deleted at its
  // first text, or at its end when it has none).
  conc::Task<void> runTurn(StoredMessage userMessage, ChatThread thread, GenerationSettings settings,
                           TurnStream::Continuation continuation, std::vector<MessagePart::Variant> variants,
                           std::optional<StoredMessage> continuing, std::vector<StoredMessage> replaced) const;

 private:
  friend class TurnRunner;

  conc::Clock& clock() const;
  conc::Executor& executor() const;

  UUID threadID_;
  EngineKit::LoadedModel model_;
  ChatStore* store_;
  std::shared_ptr<const EngineKit::ChatEngine> client_;
  Options options_;
};

}  // namespace ChatKit
