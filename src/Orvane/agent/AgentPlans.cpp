// Plan mode between turns: turning it on and off, approving the shown plan
// (edited or not), going back to an earlier version, and rebuilding a ready
// plan from the stored session when the controller is made again.
#include <Orvane/agent/AgentController.hpp>

#include <chrono>

#include <AgentKit/plans/PlanMode.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

void reloadVersions(Observed<std::vector<AgentKit::PlanVersion>>& versions, const AgentKit::PlanHistory& history) {
  auto loaded = history.load();
  if (versions() != loaded) versions.set(std::move(loaded));
}

}  // namespace

void AgentController::setPlanMode(bool on) {
  if (isRunning()) return;
  planMode.set(on);
  planReady.set(false);
  planText.set(std::nullopt);
  modelPlanText.set(std::nullopt);
  restoredPlanFrom.set(std::nullopt);
  persistPlanState();
}

void AgentController::approvePlan(std::optional<std::string> editedText) {
  if (!editedText && !planText()) return;
  // The agent's plan becomes a version first, so an edit of it follows it.
  if (planText()) recordAgentPlanVersion();
  const auto approved = planHistory.approveLatest(editedText, std::chrono::system_clock::now());
  if (approved) reloadVersions(planVersions, planHistory);
}

std::optional<AgentKit::PlanVersion> AgentController::restorePlanVersion(std::int64_t number) {
  if (isRunning()) return std::nullopt;
  auto version = planHistory.restore(number, std::chrono::system_clock::now());
  if (!version) return std::nullopt;
  reloadVersions(planVersions, planHistory);
  planMode.set(true);
  planText.set(version->text);
  planReady.set(true);
  // Bringing back the model's own latest plan is not a restored plan.
  if (modelPlanText() && *modelPlanText() == version->text) {
    restoredPlanFrom.set(std::nullopt);
  } else {
    restoredPlanFrom.set(version->restoredFrom.value_or(version->number));
  }
  persistPlanState();
  return version;
}

conc::Task<void> AgentController::restorePlanState() {
  if (isRunning() || session().planState != "ready") co_return;
  const auto self = shared_from_this();
  const auto thread = threadID;
  std::vector<EngineKit::ChatMessage> history;
  try {
    auto reading = onChatStore(store, [thread](ChatKit::ChatStore& s) { return s.messages(thread); });
    const auto messages = co_await reading;
    for (const auto& message : messages) history.push_back(message.chatMessage());
  } catch (...) {
    history.clear();  // read as an empty conversation
  }
  // A turn may have started, or plan mode gone, while the store was read.
  if (isRunning() || !planMode()) co_return;
  const auto pending = AgentKit::PlanHistory::pendingRestore(planVersions());
  if (!pending) {
    if (auto plan = AgentKit::PlanMode::latestPlan(history)) {
      planText.set(*plan);
      modelPlanText.set(*plan);
      planReady.set(true);
      recordAgentPlanVersion();
    } else {
      persistPlanState();  // not ready: stored back as planning
    }
    co_return;
  }
  planText.set(pending->text);
  modelPlanText.set(AgentKit::PlanMode::latestPlan(history));
  restoredPlanFrom.set(pending->restoredFrom);
  planReady.set(true);
}

}  // namespace Orvane
