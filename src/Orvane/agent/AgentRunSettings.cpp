// The run settings of one agent turn, gathered afresh before every turn from
// the settings, the library, the selected thread, the controller, the project
// and the project's own files; and the model profile that decides between
// native and text tool calls.
#include <cstdlib>
#include <filesystem>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/hooks/ProjectHooks.hpp>
#include <ChatKit/recognition/TextRecognizer.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

using AgentKit::ShellMode;
using AgentKit::ToolRules;
using Choice = AgentKit::AgentModelProfile::Choice;

namespace {

AgentKit::PermissionMode permissionMode(AgentPermissionMode mode) {
  switch (mode) {
    case AgentPermissionMode::ask: return AgentKit::PermissionMode::ask;
    case AgentPermissionMode::autoApprove: return AgentKit::PermissionMode::auto_;
    case AgentPermissionMode::modelDecides: return AgentKit::PermissionMode::modelDecides;
  }
  // Reached only by a value outside the enum; it falls back to asking.
  return AgentKit::PermissionMode::ask;
}

// The agent folders that belong to the enabled skill sources.
std::set<AgentKit::CustomCommand::Source> agentSources(const std::set<AgentKit::AgentSkill::Source>& skills) {
  using S = AgentKit::AgentSkill::Source;
  using C = AgentKit::CustomCommand::Source;
  // Sources without an agent folder add nothing, so enabling only codexGlobal and bundled gives an
  // empty set.
  std::set<C> out;
  for (const auto s : skills) {
    switch (s) {
      case S::orvaneGlobal: out.insert(C::user); break;
      case S::projectAgents: out.insert(C::project); break;
      case S::claudeGlobal: out.insert(C::claudeUser); break;
      case S::projectClaude: out.insert(C::projectClaude); break;
      case S::codexGlobal:
      case S::bundled: break;
    }
  }
  return out;
}

}  // namespace

AgentKit::AgentModelProfile AgentFlow::agentModelProfile(const EngineKit::LoadedModel& model) const {
  // This model gets a fixed profile before any lookup, so neither the library nor the user's power
  // mode choices affect it.
  if (model.isAppleFoundation) {
    AgentKit::AgentModelProfile fixed;
    fixed.toolCallStyle = AgentKit::ToolCallStyle::native;
    fixed.compact = true;
    fixed.grammar = false;
    return fixed;
  }
  const auto entry = state_.libraryModel(model.request.modelID.rawValue());
  // Outside power mode the stored choices are ignored rather than erased: both choices become
  // automatic and the grammar is on. Switching power mode back on brings the stored values into
  // effect again.
  const bool power = state_.settings().isPowerMode();
  const Choice textCalls = power ? state_.settings().agentTextToolCalls() : Choice::automatic;
  const Choice shortPrompt = power ? state_.settings().agentShortPrompt() : Choice::automatic;
  const bool grammar = power ? state_.settings().agentTextCallGrammar() : true;
  // Both stay empty for a model the library does not know, which keeps "unknown" apart from
  // "cannot call tools" and from a size of zero.
  std::optional<bool> toolCalling;
  std::optional<std::int64_t> size;
  if (entry) {
    toolCalling = entry->capabilities.toolCalling;
    size = static_cast<std::int64_t>(entry->sizeBytes);
  }
  return AgentKit::AgentModelProfile::choose(toolCalling, size, model.request.contextLength, textCalls, shortPrompt,
                                             model.engine.id == OrvaneCore::EngineID::llamaCpp, grammar);
}

// Condenses the outside tools into one comparable string, such as "A,B|memory" or
// "web-off|no-memory". The order of the sources counts, so "B,A" is a different signature. It must
// change whenever the set of tools does, since a live session is reused only while the settings
// compare equal.
std::string AgentFlow::externalToolsSignature() const {
  std::string web;
  if (const auto usable = usableWebSearchSources()) {
    for (const auto& source : usable->sources) {
      if (!web.empty()) web += ",";
      web += source.displayName();
    }
  } else {
    // Differs from a usable but empty list, which leaves this part blank.
    web = "web-off";
  }
  return web + "|" + (state_.settings().memoryActive() ? "memory" : "no-memory");
}

std::vector<AgentKit::AgentHook> AgentFlow::projectHooks(AgentController& controller) const {
  if (!state_.settings().isPowerMode()) return {};
  // Reloaded on each call, so the stored answer is matched with the hooks as the project has them
  // now.
  const auto loaded = controller.reloadProjectHooks();
  const auto& answers = state_.settings().agentProjectHookAnswers();
  const auto found = answers.find(AgentFlow::projectHooksKey(controller));
  // No stored answer is passed on as empty, so hooksToRun can tell "not answered yet" from an
  // answer.
  const auto answer = found == answers.end() ? std::nullopt : std::optional<std::string>(found->second);
  return AgentKit::ProjectHooks::hooksToRun(loaded, answer);
}

AgentKit::CustomAgentLibrary AgentFlow::editorAgentLibrary() const {
  AgentKit::CustomAgentLibrary library;
  library.userURL = AgentKit::CustomAgentLibrary::defaultUserURL();
  // Follows the active project, unlike agentRunSettings, which prefers the controller's root. With
  // no project open the root stays unset.
  if (const auto project = state_.activeProject()) library.projectRoot = std::filesystem::path(project->rootPath);
  library.homeURL = state_.homeFolder;
  library.sources = agentSources(state_.settings().enabledSkillSources());
  return library;
}

AgentRunSettings AgentFlow::agentRunSettings(const EngineKit::LoadedModel& model,
                                             std::shared_ptr<AgentController> controller,
                                             std::optional<ChatKit::StoredProject> project) {
  // Noted before the fallback below fills controller in; afterwards the two cases look alike.
  const bool givenController = controller != nullptr;
  if (!controller) controller = state_.activeAgent();
  // A caller that passes its own controller but no project gets default project settings. Taking
  // the active project here could apply one project's saved approvals and shell mode to a
  // controller working in another.
  if (!project && !givenController) project = state_.activeProject();
  const AppSettings& s = state_.settings();
  const bool power = s.isPowerMode();

  AgentRunSettings r;
  r.modelID = model.request.modelID;
  r.baseURL = model.baseURL();
  r.appleFoundation = model.isAppleFoundation;
  r.contextLength = model.request.contextLength;
  r.mode = permissionMode(s.agentPermissionMode());
  r.isBeginner = !power;
  r.allowList = s.agentAllowList();
  r.environment = s.agentEnvironment();
  r.temperature = s.effectiveTemperature();
  // Without a selected thread, or with no level stored in it, reasoningLevel stays empty.
  if (const auto thread = state_.selectedThread(); thread && thread->reasoningLevel) {
    r.reasoningLevel = OrvaneCore::fromRawValue<OrvaneCore::ReasoningLevel>(*thread->reasoningLevel);
  }

  // 1. The persona, with the user's own rules for it winning.
  ToolRules personaRules;
  if (controller) {
    if (auto persona = controller->persona()) {
      // The user's rules are merged in before the copy below, so r.persona and the first layer of
      // r.toolRules carry the same approvals.
      persona->approvals = persona->approvals.overriding(toolRules(persona->name));
      personaRules = persona->approvals;
      // The move comes last because the lines above still read the persona.
      r.persona = std::move(persona);
    }
  }

  // 2. The project's settings.
  const ChatKit::ProjectSettings projectSettings = project ? project->projectSettings() : ChatKit::ProjectSettings{};
  r.safeRules = projectSettings.safeRules;
  r.savedApprovals = projectSettings.approvedCommands;
  r.reviewInstructions = projectSettings.reviewInstructions;
  // Stays empty when the project names no default, leaving the decision to the session's mode or
  // the fallback.
  std::optional<ShellMode> projectDefault;
  if (projectSettings.defaultShellMode)
    projectDefault = OrvaneCore::fromRawValue<ShellMode>(*projectSettings.defaultShellMode);

  // 3. Persona, project, global.
  r.toolRules = {personaRules, controller ? ToolRules::load(controller->root) : ToolRules{},
                 ToolRules::fromStrings(s.agentToolRules())};

  // 4. The shell mode.
  const ShellMode fallback = r.mode == AgentKit::PermissionMode::modelDecides ? ShellMode::autoReview : ShellMode::ask;
  // Empty only when there is no controller at all, neither given nor active.
  const std::optional<ShellMode> sessionMode = controller ? std::optional(controller->shellMode()) : std::nullopt;
  r.shellMode = AgentKit::ShellModes::resolve(sessionMode, projectDefault, fallback, r.isBeginner);
  // Applied after resolve so that it wins over every other choice: a session set to autoReview
  // still ends up off in a project that does not allow coding.
  if (project && !project->allowCoding) r.shellMode = ShellMode::off;

  r.skillSources = s.enabledSkillSources();
  const auto& disabled = s.skillDisabledNames();
  r.disabledSkillNames = std::set<std::string>(disabled.begin(), disabled.end());
  // Power mode features are combined with the mode here, so a setting left on from earlier has no
  // effect for a beginner. Delegation below works the same way.
  r.allowReadOtherSessions = power && s.agentReadOtherSessions();
  r.externalToolsSignature = externalToolsSignature();
  r.planMode = controller && controller->planMode();

  // 6. Every custom agent as a persona, the user's rules merged as above.
  AgentKit::CustomAgentLibrary library;
  library.userURL = AgentKit::CustomAgentLibrary::defaultUserURL();
  // The controller's root comes first because it is the folder the agent works in. The project's
  // path serves only when there is no controller, and with neither the root stays unset.
  if (controller) {
    library.projectRoot = controller->root.url();
  } else if (project) {
    library.projectRoot = std::filesystem::path(project->rootPath);
  }
  library.homeURL = state_.homeFolder;
  // Reads r.skillSources, so it has to come after that field is filled in above.
  library.sources = agentSources(r.skillSources);
  for (const auto& agent : library.agents()) {
    auto persona = agent.persona();
    // Uses the same merge as the main persona, so a rule the user set for an agent also holds when
    // it runs as a sub-agent.
    persona.approvals = persona.approvals.overriding(toolRules(agent.name()));
    r.subAgents.push_back(std::move(persona));
  }

  r.delegation = power && s.agentDelegation();
  r.delegationLimits = s.agentDelegationLimits();
  if (controller) r.commandTools = controller->commandTools();
  r.sandbox = s.agentSandbox();
  r.sandboxBlocksNetwork = s.agentSandboxBlockNetwork();

  // 7. The user's hooks, then the project's trusted ones.
  r.hooks = s.effectiveAgentHooks();
  if (controller) {
    auto own = projectHooks(*controller);
    // Appended, so the user's hooks keep their place at the front. The order matters for reuse
    // too: the vectors are compared element by element, and the same hooks in another order make
    // the settings unequal.
    r.hooks.insert(r.hooks.end(), own.begin(), own.end());
  }
  r.recognitionLanguages = ChatKit::TextRecognizer::recognitionLanguages(s.recognitionLanguage());
  r.profile = agentModelProfile(model);
  return r;
}

}  // namespace Orvane
