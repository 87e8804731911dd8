// The root state's agent sessions and the notice line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

// The coding sessions' controllers are the agent flow's (agent/); the state
// only holds them.
class AgentController;

struct AgentsState {
  using Controllers = std::map<UUID, std::shared_ptr<AgentController>>;

  explicit AgentsState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  // One controller per session thread; every write is announced.
  Observed<Controllers, Announce::always> agents{registrar, "agents"};
  Observed<std::set<UUID>> unseenFinishedSessions{registrar, "unseenFinishedSessions"};
  std::vector<UUID> agentAccessOrder;    // most recent last
  std::vector<UUID> headlessSessionIDs;  // most recent last, at most 32
  // The openings of controllers under way, by thread: a second opening of a
  // thread waits for the first and builds nothing.
  std::map<UUID, conc::TaskHandle<void>> openingAgents;
  bool reportedCodeModeThisLaunch = false;
  Observed<std::optional<std::string>> agentNotice{registrar, "agentNotice"};
  Observed<bool> showAgentExplainer{registrar, "showAgentExplainer", false};
  Observed<std::optional<std::string>> projectNotice{registrar, "projectNotice"};
  Observed<std::int64_t> skillRevision{registrar, "skillRevision", 0};
  std::unordered_map<OrvaneCore::OrvaneModelID, int> subAgentModelsInUse;
  Observed<bool> showCreateSkillSheet{registrar, "showCreateSkillSheet", false};
  Observed<bool> showInstallSkillSheet{registrar, "showInstallSkillSheet", false};
  Observed<bool> showCheckpointsSheet{registrar, "showCheckpointsSheet", false};
  Observed<bool> showProjectHooksSheet{registrar, "showProjectHooksSheet", false};
  Observed<bool> showPlanHistorySheet{registrar, "showPlanHistorySheet", false};
};

}  // namespace Orvane
