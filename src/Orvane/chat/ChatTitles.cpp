// The title step after a chat reply: a helper model gives the chat a short
// title in place of its provisional one. A title on the chat's own model
// never competes with a running reply or agent turn, and a new reply cancels
// it; a failed title is silent.
#include <ChatKit/turn/ChatSession.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;

namespace {

struct TitleOutcome {
  std::optional<std::string> title;
  std::string helperName;
};

conc::Task<void> titleOnHelper(AppState& state, std::shared_ptr<const ChatKit::ChatSession> session, HelperModel helper,
                               TitleOutcome& outcome) {
  state.turn.titleSharesChatModel = helper.isChatModel;
  outcome.helperName = helper.name;
  outcome.title.reset();
  if (helper.isChatModel) {
    const auto agent = state.activeAgent();
    if (state.tasks.generationTask() || (agent && agent->isRunning())) co_return;
  }
  auto writing = session->writeTitle(helper.client, helper.requestModel, helper.isChatModel);
  outcome.title = co_await std::move(writing);
}

// The flows are reached only while the state that owns them lives.
conc::Task<void> runTitleTask(std::weak_ptr<AppState> weak, ChatFlow& chat, HelperModels& helpers,
                              std::shared_ptr<const ChatKit::ChatSession> session) {
  const auto self = weak.lock();
  if (!self) co_return;
  TitleOutcome outcome;
  AppState* state = self.get();
  bool ran = false;
  try {
    auto running = helpers.withHelperModel(ModelJob::helper, std::nullopt, [state, session, &outcome](HelperModel h) {
      return titleOnHelper(*state, session, std::move(h), outcome);
    });
    ran = co_await std::move(running);
  } catch (...) {
    co_return;
  }
  if (!ran || !outcome.title || co_await conc::isCancelled()) co_return;
  if (const auto& log = self->log()) {
    log->debug("chat titled by <private>: " + std::to_string(OrvaneCore::TextUnits::characterCount(*outcome.title)) +
               " characters");
  }
  auto reloading = chat.reloadThreads();
  co_await std::move(reloading);
}

}  // namespace

void ChatFlow::startTitleTask(std::shared_ptr<const ChatKit::ChatSession> session) {
  if (!state_.settings().modelWrittenTitles()) return;
  if (state_.tasks.titleTask) state_.tasks.titleTask->cancel();
  const auto candidates = state_.settings().modelDefaults().candidates(
      ModelJob::helper,
      helpers_.appleModelIsDefaultHelper() ? std::optional(ModelChoice::appleFoundation()) : std::nullopt);
  state_.turn.titleSharesChatModel = !candidates.empty() && candidates.front() == ModelChoice::sameAsChat();
  state_.tasks.titleTask = conc::spawn(state_.services().mainExecutor,
                                       runTitleTask(state_.weak_from_this(), *this, helpers_, std::move(session)));
}

}  // namespace Orvane
