// Sending a text to a coding session once the loaded model can code, and
// keeping every session's waiting messages in the agent queue file. The file
// is written only after it was read at launch, and never holds the messages
// of a private session.
#include <algorithm>
#include <exception>
#include <filesystem>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

conc::Task<void> runMessage([[maybe_unused]] std::shared_ptr<AppState> self, AgentFlow& flow, std::string text,
                            std::shared_ptr<AgentController> controller,
                            std::optional<AgentKit::CustomCommand> command) {
  auto running = flow.runAgentTurn(std::move(text), std::move(controller), std::move(command));
  co_await std::move(running);
}

}  // namespace

void AgentFlow::sendToAgent(std::string text, std::shared_ptr<AgentController> controller,
                            std::optional<AgentKit::CustomCommand> command) {
  if (text.empty() || !controller) return;
  auto sessionProject = project(*controller);
  if (!sessionProject) sessionProject = state_.activeProject();
  switch (codingReadiness(sessionProject, controller->persona())) {
    case CodingReadiness::noModel:
    case CodingReadiness::pickCodingModel:
      state_.showModelNotice("This model isn't marked for coding. Pick a model marked \u201CTools\u201D to work in " +
                             controller->root.url().filename().string() + ".");
      return;
    case CodingReadiness::needsDownloadedModel:
      state_.showModelNotice(*codingUnavailableText(CodingReadiness::needsDownloadedModel));
      return;
    case CodingReadiness::ready: break;
  }
  state_.clearModelNotice();
  if (state_.tasks.followUpTask) state_.tasks.followUpTask->cancel();
  state_.tasks.followUpTask.reset();
  state_.turn.followUps.set(std::nullopt);
  conc::spawn(state_.mainExecutor(),
              runMessage(state_.shared_from_this(), *this, std::move(text), std::move(controller), std::move(command)));
}

void AgentFlow::storeQueuedMessages(const std::vector<std::string>& texts, const UUID& thread) {
  state_.queues.agentQueue.setTexts(texts, thread);
  if (texts.empty()) state_.queues.agentQueueKept.erase(thread);
  saveAgentQueue(state_);
}

}  // namespace Orvane
