// Everything an agent session runs with: one plain value, fixed when the
// session is made. Made from the model, project, policy, context length, the
// beginner flag and an optional shell mode; every other field has a default.
#pragma once

#include <AgentKit/agents/AgentHook.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/AgentSkill.hpp>
#include <AgentKit/agents/Delegation.hpp>
#include <AgentKit/agents/DelegationLimits.hpp>
#include <AgentKit/agents/SubAgentModel.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/project/GivenFiles.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/ToolCallStyle.hpp>
#include <AgentKit/shell/CommandRunner.hpp>
#include <AgentKit/shell/ShellMode.hpp>
#include <AgentKit/tools/PermissionPolicy.hpp>

#include <OrvaneCore/models/ReasoningLevel.hpp>
#include <OrvaneCore/ids/UUID.hpp>

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace AgentKit {

class DelegationGate;
class ExternalToolProvider;

struct AgentSessionConfiguration {
  using Seconds = std::chrono::duration<double>;
  using SessionReader =
      std::function<conc::Task<std::string>(std::string sessionID, std::int64_t offset, std::int64_t limit)>;
  using ChildExternalTools =
      std::function<conc::Task<std::shared_ptr<ExternalToolProvider>>(std::optional<AgentPersona> persona)>;
  using SubAgentModelChooser =
      std::function<conc::Task<SubAgentModelChoice>(std::string model, std::string personaName)>;

  static constexpr std::int64_t minToolResultCharacters = 4000;
  static constexpr std::int64_t maxToolResultCharactersCap = 60000;

  std::string model;
  ProjectRoot root;
  PermissionPolicy policy;
  std::int64_t contextLength = 0;
  std::int64_t maxCallsPerTurn = 100;
  Seconds maxTurnDuration{600};
  CommandRunner runner;
  Seconds maxCommandTimeout{600};
  std::optional<double> temperature;
  std::optional<OrvaneCore::ReasoningLevel> reasoningLevel;
  ShellMode shellMode = ShellMode::ask;
  std::vector<std::string> safeRules;
  std::vector<std::string> savedApprovals;
  std::optional<std::string> reviewInstructions;
  std::set<AgentSkill::Source> skillSources{AgentSkill::Source::orvaneGlobal, AgentSkill::Source::projectAgents,
                                            AgentSkill::Source::bundled};
  std::set<std::string> disabledSkillNames;
  std::optional<OrvaneCore::UUID> threadID;
  bool autoCompact = true;
  double compactThreshold = 0.8;
  SessionReader sessionReader;  // empty: absent
  std::string home;
  bool protectSecrets = true;
  std::optional<GivenFiles> given;
  std::vector<std::string> recognitionLanguages;
  std::shared_ptr<ExternalToolProvider> externalTools;
  ChildExternalTools childExternalTools;  // empty: absent
  bool planMode = false;
  std::optional<AgentPersona> persona;
  std::vector<AgentPersona> subAgents;
  bool delegation = false;
  DelegationLimits delegationLimits;
  std::shared_ptr<DelegationGate> delegationGate;
  std::optional<std::int64_t> maxReplyTokens;
  SubAgentModelChooser subAgentModel;  // empty: absent
  std::optional<Delegation::Parent> delegatedBy;
  std::optional<CommandToolLimit> commandTools;
  std::vector<AgentHook> hooks;
  ToolCallStyle toolCallStyle = ToolCallStyle::native;
  bool textCallGrammar = false;
  bool compactPrompt = false;
  bool checkpointCommands = true;
  bool parallelReads = true;
  std::vector<Seconds> retryDelays{Seconds(1), Seconds(4)};
  std::int64_t maxToolResultCharacters = minToolResultCharacters;
  // The monotonic clock of the turn's time limit, the retry waits and the
  // speed meter; none: the system's.
  conc::Clock* clock = nullptr;

  // `home` is read from the user database (falling back to $HOME).
  AgentSessionConfiguration(std::string model, ProjectRoot root, PermissionPolicy policy, std::int64_t contextLength,
                            bool isBeginner, std::optional<ShellMode> shellMode);

  // The personas explore and delegate may hand work to: every sub-agent when
  // no names are allowed explicitly, else those named, once each, in the
  // configured order.
  std::vector<AgentPersona> offeredSubAgents() const;

  static std::int64_t toolResultCharacters(std::int64_t contextLength);
  static ShellMode defaultShellMode(PermissionMode mode, bool isBeginner);
  // The current user's home folder from the user database, else $HOME.
  static std::string currentHome();
};

// The user's own skills: "skills" in the application's data folder.
std::filesystem::path userSkillsFolder();

}  // namespace AgentKit
