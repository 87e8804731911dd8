// What the composer sends: a slash command, a custom command to expand, a
// message that waits in a queue, a message for the coding agent, or a chat
// message that starts a turn; and the transcript's entry points that start a
// turn without a new message.
#include <exception>
#include <string>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/turn/ChatSession.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

constexpr std::string_view agentQueueFull =
    " messages are already waiting. Wait for the agent to pick them up, or stop it.";
constexpr std::string_view chatQueueFull = " messages are already waiting. Wait for the reply, or remove one.";
constexpr std::string_view notConnected = "This session isn't connected to its project folder yet.";

using OrvaneCore::TextUnits::trimmedText;

}  // namespace

bool AppState::send(std::string raw) {
  const std::string text = trimmedText(raw);
  if (text.starts_with('/') && chatCalls.handleSlashCommand && chatCalls.handleSlashCommand(text)) return true;
  return sendMessage(std::move(raw));
}

bool AppState::sendMessage(std::string raw) {
  std::string text = trimmedText(raw);
  const bool slash = text.starts_with('/');
  std::optional<AgentKit::CustomCommand> command;
  if (slash && chatCalls.expandCustomCommand) {
    if (auto expanded = chatCalls.expandCustomCommand(text)) {
      command = std::move(expanded->first);
      text = std::move(expanded->second);
    }
  }
  std::vector<ChatKit::StoredAttachment> attachments = composer.composerAttachments();
  const auto agent = activeAgent();
  const bool waits = sendWillWait();

  if (waits && agent) {
    bool taken = false;
    if (!text.empty()) {
      if (!chatCalls.agent.enqueue) return false;
      taken = chatCalls.agent.enqueue(*agent, text);
      if (!taken) {
        agents.agentNotice.set(std::to_string(ChatKit::ChatQueue::limit) + std::string(agentQueueFull));
        return false;
      }
    }
    if (command) {
      if (const auto summary = command->toolSummary()) {
        agents.agentNotice.set("/" + command->name + " joined the turn that is running, so its own limits (" +
                               *summary + ") do not apply this time.");
      }
    }
    return taken;
  }

  const auto active = activeThreadID();
  if (waits && chats.workMode() == WorkMode::chat && active) {
    if (text.empty() && attachments.empty()) return false;
    bool added = false;
    queues.chatQueue.modify([&](ChatKit::ChatQueue& queue) { added = queue.add(text, attachments, *active); });
    if (!added) {
      agents.agentNotice.set(std::to_string(ChatKit::ChatQueue::limit) + std::string(chatQueueFull));
      return false;
    }
    composer.composerAttachments.set({});
    return true;
  }

  const auto chatModel = loadedChatModel();
  if (!chatModel) {
    if (const auto reason = noChatModelReason()) {
      agents.agentNotice.set(*reason);
      return false;
    }
  }
  if ((text.empty() && attachments.empty()) || !chatModel || tasks.generationTask() || (agent && agent->isRunning())) {
    return false;
  }

  if (chats.workMode() == WorkMode::code) {
    if (agent) {
      if (chatCalls.agent.send) chatCalls.agent.send(agent, text, command);
      return true;
    }
    if (active) {
      const auto shown = agents.agentNotice();
      agents.agentNotice.set(shown ? *shown : std::string(notConnected));
    }
    return false;
  }

  // The attachments leave the composer only with a turn that started.
  if (!sendChat(text, std::move(attachments))) return false;
  composer.composerAttachments.set({});
  return true;
}

bool AppState::sendChat(const std::string& text, std::vector<ChatKit::StoredAttachment> attachments) {
  return startTurn(text, [text, attachments = std::move(attachments)](const ChatKit::ChatSession& session,
                                                                      ChatKit::GenerationSettings settings) {
    return session.send(text, attachments, std::move(settings));
  });
}

bool AppState::startTurn(std::optional<std::string> userText, StreamMaker makeStream) {
  const auto model = loadedChatModel();
  if (!model || tasks.generationTask()) return false;
  if (const auto agent = activeAgent(); agent && agent->isRunning()) return false;
  if (!services_.engine && !model->isAppleFoundation) return false;

  const auto& s = services_.settings;
  std::optional<OrvaneCore::ReasoningLevel> level;
  if (const auto thread = selectedThread(); thread && thread->reasoningLevel) {
    level = OrvaneCore::fromRawValue<OrvaneCore::ReasoningLevel>(*thread->reasoningLevel);
  }
  ChatKit::GenerationSettings settings(s.effectiveTemperature(), s.effectiveTopP(), s.effectiveMaxReplyTokens(),
                                       std::nullopt, level);
  TurnNotes notes;
  notes.powerMode = s.mode() == AppMode::power;
  notes.customTemperature = notes.powerMode && s.temperature() != 0.7;
  notes.effectiveTopP = s.effectiveTopP().has_value();
  notes.onDevice = model->isAppleFoundation;
  if (!model->isAppleFoundation && chatCalls.chatModelSampling) notes.catalogueSampling = chatCalls.chatModelSampling();

  std::optional<std::string> refusal;
  if (userText && chatCalls.webSearchRefusal) refusal = chatCalls.webSearchRefusal(*model, *userText);

  if (turn.titleSharesChatModel && tasks.titleTask) tasks.titleTask->cancel();
  if (tasks.followUpTask) tasks.followUpTask->cancel();
  tasks.followUpTask.reset();
  turn.followUps.set(std::nullopt);

  const UUID turnID = UUID::random();
  turn.generationTurnID = turnID;
  TurnStart start{turnID,
                  tasks.stoppingTurn,
                  *model,
                  std::move(settings),
                  std::move(notes),
                  std::move(userText),
                  std::move(makeStream),
                  std::move(refusal)};
  tasks.generationTask.set(conc::spawn(services_.mainExecutor, runChatTurn(std::move(start))));
  return true;
}

void AppState::regenerateLastReply() {
  if (!activeThreadID() || !canStartTurn()) return;
  startTurn(std::nullopt, [](const ChatKit::ChatSession& session, ChatKit::GenerationSettings settings) {
    return session.regenerate(std::move(settings));
  });
}

void AppState::continueLastReply() {
  if (!activeThreadID() || !canStartTurn() || activeAgent() || !canContinueLastReply()) return;
  startTurn(std::nullopt, [](const ChatKit::ChatSession& session, ChatKit::GenerationSettings settings) {
    return session.continueReply(std::move(settings));
  });
}

bool AppState::canContinueLastReply() const {
  const auto& shown = chats.messages();
  if (shown.empty()) return false;
  const auto& last = shown.back();
  return last.role == EngineKit::ChatRole::assistant && !last.content.empty() && last.toolCalls().empty();
}

void AppState::resendEditedMessage(const UUID& messageID, std::string raw) {
  const std::string text = trimmedText(raw);
  if (text.empty() || !activeThreadID() || !canStartTurn()) return;
  startTurn(text, [messageID, text](const ChatKit::ChatSession& session, ChatKit::GenerationSettings settings) {
    return session.edit(messageID, text, std::move(settings));
  });
}

namespace {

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
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].id != updated->id) continue;
    self->chats.messages.modify([&](std::vector<ChatKit::StoredMessage>& list) { list[i] = *updated; });
    break;
  }
}

}  // namespace

void AppState::showVariant(std::int64_t index, const ChatKit::StoredMessage& message) {
  if (tasks.generationTask() || activeAgent() || !services_.store) return;
  conc::spawn(services_.mainExecutor, showStoredVariant(weak_from_this(), services_.store, index, message));
}

}  // namespace Orvane
