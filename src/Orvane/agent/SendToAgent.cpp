// Sending a text to a coding session once the loaded model can code, and
// keeping every session's waiting messages in the agent queue file. The file
// is written only after it was read at launch, and never holds the messages
// of a private session.
#include <algorithm>
#include <exception>
#include <filesystem>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

conc::Task<void> runMessage(std::shared_ptr<AppState> self, std::string text,
                            std::shared_ptr<AgentController> controller,
                            std::optional<AgentKit::CustomCommand> command) {
  auto running = self->runAgentTurn(std::move(text), std::move(controller), std::move(command));
  co_await std::move(running);
}

}  // namespace

void AppState::sendToAgent(std::string text, std::shared_ptr<AgentController> controller,
                           std::optional<AgentKit::CustomCommand> command) {
  if (text.empty() || !controller) return;
  auto sessionProject = project(*controller);
  if (!sessionProject) sessionProject = activeProject();
  switch (codingReadiness(sessionProject, controller->persona())) {
    case CodingReadiness::noModel:
    case CodingReadiness::pickCodingModel:
      showModelNotice("This model isn't marked for coding. Pick a model marked \u201CTools\u201D to work in " +
                      controller->root.url().filename().string() + ".");
      return;
    case CodingReadiness::needsDownloadedModel:
      showModelNotice(*codingUnavailableText(CodingReadiness::needsDownloadedModel));
      return;
    case CodingReadiness::ready: break;
  }
  clearModelNotice();
  if (tasks.followUpTask) tasks.followUpTask->cancel();
  tasks.followUpTask.reset();
  turn.followUps.set(std::nullopt);
  conc::spawn(mainExecutor(),
              runMessage(shared_from_this(), std::move(text), std::move(controller), std::move(command)));
}

void AppState::storeQueuedMessages(const std::vector<std::string>& texts, const UUID& thread) {
  queues.agentQueue.setTexts(texts, thread);
  if (texts.empty()) queues.agentQueueKept.erase(thread);
  saveAgentQueue();
}

bool AppState::savesQueue(const UUID& thread) const {
  for (const auto* list : {&chats.threads(), &chats.archivedThreads()}) {
    for (const auto& t : *list)
      if (t.id == thread) return !t.isPrivate;
  }
  return false;
}

void AppState::saveAgentQueue() {
  if (!queues.agentQueueRestored) return;
  try {
    queues.agentQueue.save(agentQueueURL(),
                           [this](const UUID& thread, const std::vector<std::string>&) { return savesQueue(thread); });
  } catch (const std::exception& e) {
    if (services_.log) services_.log->error(std::string("agent queue: ") + e.what());
  }
}

}  // namespace Orvane
