// What the composer sends: a slash command, a custom command to expand, a
// message that waits in a queue, a message for the coding agent, or a chat
// message that starts a turn; and the transcript's entry points that start a
// turn without a new message.
#include <exception>
#include <string>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/turn/ChatSession.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

constexpr std::string_view agentQueueFull =
    " messages are already waiting. Wait for the agent to pick them up, or stop it.";
constexpr std::string_view chatQueueFull = " messages are already waiting. Wait for the reply, or remove one.";
constexpr std::string_view notConnected = "This session isn't connected to its project folder yet.";

using OrvaneCore::TextUnits::trimmedText;

}  // namespace

// Text with a slash that no built-in command handles goes on to sendMessage, where it may still
// name a custom command. It is passed untrimmed, since sendMessage trims it again.
bool ChatFlow::send(std::string raw) {
  const std::string text = trimmedText(raw);
  if (text.starts_with('/') && handleSlashCommand(text)) return true;
  return sendMessage(std::move(raw));
}

// Tries the routes in a fixed order: the queue of a running agent, the chat queue, a coding
// session, then a chat turn. False means that the message was not taken, in some cases with a
// notice that says why.
bool ChatFlow::sendMessage(std::string raw) {
  std::string text = trimmedText(raw);
  const bool slash = text.starts_with('/');
  std::optional<AgentKit::CustomCommand> command;
  if (slash) {
    // Text that names no custom command stays as typed and is sent like any other message.
    if (auto expanded = composerCommandLibrary(state_).expand(text)) {
      command = std::move(expanded->first);
      text = std::move(expanded->second);
    }
  }
  std::vector<ChatKit::StoredAttachment> attachments = state_.composer.composerAttachments();
  const auto agent = state_.activeAgent();
  const bool waits = sendWillWait();

  // Only text can wait for an agent. Attachments are not passed along and stay in the composer, so
  // attachments without text return false here.
  if (waits && agent) {
    bool taken = false;
    if (!text.empty()) {
      taken = agent->enqueue(text);
      if (!taken) {
        state_.agents.agentNotice.set(std::to_string(ChatKit::ChatQueue::limit) + std::string(agentQueueFull));
        return false;
      }
    }
    if (command) {
      // The queue took the expanded text but not the command, so the command's tool limits are
      // lost on this route. Commands without such limits need no notice.
      if (const auto summary = command->toolSummary()) {
        state_.agents.agentNotice.set("/" + command->name + " joined the turn that is running, so its own limits (" +
                                      *summary + ") do not apply this time.");
      }
    }
    return taken;
  }

  const auto active = state_.activeThreadID();
  // Waiting chat messages are kept per thread, so this route needs an active one. Attachments
  // alone are enough for a message here.
  if (waits && state_.chats.workMode() == WorkMode::chat && active) {
    if (text.empty() && attachments.empty()) return false;
    bool added = false;
    state_.queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { added = queue.add(text, attachments, *active); });
    if (!added) {
      state_.agents.agentNotice.set(std::to_string(ChatKit::ChatQueue::limit) + std::string(chatQueueFull));
      return false;
    }
    // Emptied only after the queue has accepted the message; with a full queue the attachments
    // stay for another try.
    state_.composer.composerAttachments.set({});
    return true;
  }

  const auto chatModel = state_.loadedChatModel();
  // Comes before the test for empty input, so even an empty send tells why there is no model.
  // Without a known reason the send is refused below, silently.
  if (!chatModel) {
    if (const auto reason = state_.noChatModelReason()) {
      state_.agents.agentNotice.set(*reason);
      return false;
    }
  }
  if ((text.empty() && attachments.empty()) || !chatModel || state_.tasks.generationTask() ||
      (agent && agent->isRunning())) {
    return false;
  }

  if (state_.chats.workMode() == WorkMode::code) {
    if (agent) {
      // The command goes along here, unlike on the waiting route. The composer's attachments are
      // neither passed nor cleared.
      agent_.sendToAgent(text, agent, command);
      return true;
    }
    if (active) {
      // A notice already shown is kept in preference to the general one.
      const auto shown = state_.agents.agentNotice();
      state_.agents.agentNotice.set(shown ? *shown : std::string(notConnected));
    }
    return false;
  }

  // The attachments leave the composer only with a turn that started.
  if (!sendChat(text, std::move(attachments))) return false;
  state_.composer.composerAttachments.set({});
  return true;
}

bool ChatFlow::sendChat(const std::string& text, std::vector<ChatKit::StoredAttachment> attachments) {
  // The maker is run later by the turn, so it owns copies of the text and attachments; the
  // settings are handed to it at that time.
  return startTurn(text, [text, attachments = std::move(attachments)](const ChatKit::ChatSession& session,
                                                                      ChatKit::GenerationSettings settings) {
    return session.send(text, attachments, std::move(settings));
  });
}

// The single way into a chat turn: callers differ only in the stream they make and in whether
// there is new user text. False means no turn started, and no notice is set here.
bool ChatFlow::startTurn(std::optional<std::string> userText, StreamMaker makeStream) {
  const auto model = state_.loadedChatModel();
  // One turn at a time. Nothing in this function suspends, so the task set at its end is seen by
  // the next call on the same executor.
  if (!model || state_.tasks.generationTask()) return false;
  if (const auto agent = state_.activeAgent(); agent && agent->isRunning()) return false;
  // Apple's on-device model can answer without the engine; other models cannot.
  if (!state_.services().engine && !model->isAppleFoundation) return false;

  const auto& s = state_.services().settings;
  std::optional<OrvaneCore::ReasoningLevel> level;
  // A level comes only from the selected thread; without one the settings leave it open.
  if (const auto thread = state_.selectedThread(); thread && thread->reasoningLevel) {
    level = OrvaneCore::fromRawValue<OrvaneCore::ReasoningLevel>(*thread->reasoningLevel);
  }
  ChatKit::GenerationSettings settings(s.effectiveTemperature(), s.effectiveTopP(), s.effectiveMaxReplyTokens(),
                                       std::nullopt, level);
  TurnNotes notes;
  notes.powerMode = s.mode() == AppMode::power;
  // True only for a changed value in power mode: 0.9 there counts as custom, 0.7 does not, and
  // outside power mode neither does.
  notes.customTemperature = notes.powerMode && s.temperature() != 0.7;
  notes.effectiveTopP = s.effectiveTopP().has_value();
  notes.onDevice = model->isAppleFoundation;
  if (!model->isAppleFoundation) notes.catalogueSampling = chatModelSampling();

  std::optional<std::string> refusal;
  // Judged only when there is new text, so regenerating or continuing a reply skips it. It has to
  // come before userText is moved into the start below.
  if (userText) refusal = webSearchRefusal(*model, *userText);

  // A title being written is stopped only if it uses the chat model; otherwise it may run on
  // beside the turn.
  if (state_.turn.titleSharesChatModel && state_.tasks.titleTask) state_.tasks.titleTask->cancel();
  // Suggestions belong to the reply before this turn, so both the work on them and those shown are
  // dropped.
  if (state_.tasks.followUpTask) state_.tasks.followUpTask->cancel();
  state_.tasks.followUpTask.reset();
  state_.turn.followUps.set(std::nullopt);

  const UUID turnID = UUID::random();
  // Set before the spawn, so the state already names this turn when its task takes its first step.
  state_.turn.generationTurnID = turnID;
  TurnStart start{turnID,
                  state_.tasks.stoppingTurn,
                  *model,
                  std::move(settings),
                  std::move(notes),
                  std::move(userText),
                  std::move(makeStream),
                  std::move(refusal)};
  state_.tasks.generationTask.set(conc::spawn(state_.services().mainExecutor, runChatTurn(std::move(start))));
  return true;
}

void ChatFlow::regenerateLastReply() {
  if (!state_.activeThreadID() || !canStartTurn()) return;
  startTurn(std::nullopt, [](const ChatKit::ChatSession& session, ChatKit::GenerationSettings settings) {
    return session.regenerate(std::move(settings));
  });
}

// Stricter than regenerating: it is also refused in a coding session and when the last reply
// cannot be continued.
void ChatFlow::continueLastReply() {
  if (!state_.activeThreadID() || !canStartTurn() || state_.activeAgent() || !canContinueLastReply()) return;
  startTurn(std::nullopt, [](const ChatKit::ChatSession& session, ChatKit::GenerationSettings settings) {
    return session.continueReply(std::move(settings));
  });
}

// A last reply of "The first step" can be continued; an empty one, one with tool calls or a last
// message from the user cannot.
bool ChatFlow::canContinueLastReply() const {
  const auto& shown = state_.chats.messages();
  if (shown.empty()) return false;
  const auto& last = shown.back();
  return last.role == EngineKit::ChatRole::assistant && !last.content.empty() && last.toolCalls().empty();
}

void ChatFlow::resendEditedMessage(const UUID& messageID, std::string raw) {
  const std::string text = trimmedText(raw);
  if (text.empty() || !state_.activeThreadID() || !canStartTurn()) return;
  // The id is copied because the caller's reference may be gone by the time the turn runs the
  // maker.
  startTurn(text, [messageID, text](const ChatKit::ChatSession& session, ChatKit::GenerationSettings settings) {
    return session.edit(messageID, text, std::move(settings));
  });
}

namespace {

// Moves to the global executor first, so the blocking store call does not hold up the main one.
conc::Task<std::optional<ChatKit::StoredMessage>> selectStoredVariant(std::shared_ptr<ChatKit::ChatStore> store,
                                                                      std::int64_t index, UUID message, UUID thread) {
  co_await conc::hopTo(conc::globalExecutor());
  try {
    co_return store->selectVariant(index, message, thread);
  } catch (const std::exception&) {
    // A failing switch is dropped.
    co_return std::nullopt;
  }
}

conc::Task<void> showStoredVariant(std::weak_ptr<AppState> weak, std::shared_ptr<ChatKit::ChatStore> store,
                                   std::int64_t index, ChatKit::StoredMessage message) {
  const auto updated = co_await selectStoredVariant(std::move(store), index, message.id, message.threadID);
  const auto self = weak.lock();
  if (!self || !updated) co_return;
  const auto& shown = self->chats.messages();
  // Looked up again by id, since the list may have changed while the store worked. If the message
  // is no longer shown, the switch stays in the store and the screen is left alone.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].id != updated->id) continue;
    self->chats.messages.modify([&](std::vector<ChatKit::StoredMessage>& list) { list[i] = *updated; });
    break;
  }
}

}  // namespace

// Ignored while a reply is generated and in coding sessions. The message is copied into the task,
// so the caller's reference need not outlive this call.
void ChatFlow::showVariant(std::int64_t index, const ChatKit::StoredMessage& message) {
  if (state_.tasks.generationTask() || state_.activeAgent() || !state_.services().store) return;
  conc::spawn(state_.services().mainExecutor,
              showStoredVariant(state_.weak_from_this(), state_.services().store, index, message));
}

}  // namespace Orvane
