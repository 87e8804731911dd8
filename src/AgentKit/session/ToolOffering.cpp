// The tools a session offers and refuses, and its system prompt.
#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/prompt/AgentPrompt.hpp>
#include <AgentKit/session/AgentSession.hpp>

namespace AgentKit {

namespace {

// Strips spaces and tabs at both ends, but not line breaks. In " ab " first is 1 and last is 2, so
// the length is 2 - 1 + 1 = 2. The result is a view into the argument, whose storage must outlive
// it; blank text gives an empty view.
std::string_view offeredToolNameTrimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Null both when this session is not a sub-agent and when the delegating side has no persona. The
// pointer leads into the configuration passed in and is valid only as long as that is.
const AgentPersona* delegatingPersona(const AgentSessionConfiguration& c) {
  return c.delegatedBy && c.delegatedBy->persona ? &*c.delegatedBy->persona : nullptr;
}

}  // namespace

// The built-in tools this kind of session goes without. A sub-agent's list is fixed and does not
// depend on the delegation setting, so it cannot delegate further. Other sessions lose only
// delegate, when delegation is off or the prompt is compact. The offer, the refusal and the prompt
// all read this set, which keeps them in agreement.
std::set<AgentToolName> AgentSession::withheldTools() const {
  const auto& c = configuration_;
  if (c.delegatedBy) {
    return {AgentToolName::delegate, AgentToolName::explore, AgentToolName::todoWrite, AgentToolName::readSession};
  }
  if (!c.delegation || c.compactPrompt) return {AgentToolName::delegate};
  return {};
}

bool AgentSession::isToolUnavailable(std::string_view tool) const {
  const std::string_view name = offeredToolNameTrimmed(tool);
  const auto builtIn = AgentToolNames::fromRawValue(name);
  // A name that is neither a built-in tool nor an ability gives false, so false does not prove
  // that the tool exists.
  if (!builtIn && !AgentAbilities::fromToolName(name)) return false;
  if (configuration_.persona && !configuration_.persona->allowsTool(name)) return true;
  // An ability can be ruled out only by the persona; the shell and withheld checks below need a
  // built-in tool.
  if (!builtIn) return false;
  if (*builtIn == AgentToolName::runCommand && configuration_.shellMode == ShellMode::off) return true;
  return withheldTools().contains(*builtIn);
}

// Collects the tools that skills ask for and this session lacks. The set keeps a name once, even
// if several skills list it.
std::set<std::string> AgentSession::unavailableSkillTools() const {
  std::set<std::string> unavailable;
  for (const auto& skill : skills_.skills()) {
    for (const auto& tool : skill.allowedTools) {
      std::string name(offeredToolNameTrimmed(tool));
      if (isToolUnavailable(name)) unavailable.insert(std::move(name));
    }
  }
  return unavailable;
}

// Each limit can only take a tool away, so one "no" is enough: a tool the persona allows but
// commandTools does not is not offered. The tests must match those in refusal(), or a tool could
// be offered and then refused.
bool AgentSession::offersTool(std::string_view tool) const {
  const auto& c = configuration_;
  if (auto builtIn = AgentToolNames::fromRawValue(tool); builtIn && withheldTools().contains(*builtIn)) return false;
  if (c.persona && !c.persona->allowsTool(tool)) return false;
  if (c.commandTools && !c.commandTools->allows(tool)) return false;
  if (const AgentPersona* parent = delegatingPersona(c); parent && !parent->allowsTool(tool)) return false;
  return true;
}

// The order decides which explanation is given when several limits apply: withheld tools first,
// then the delegating persona, the session's own persona and commandTools. An empty result means
// that none of these limits objects.
std::optional<std::string> AgentSession::refusal(std::string_view tool) const {
  const auto& c = configuration_;
  if (auto builtIn = AgentToolNames::fromRawValue(tool); builtIn && withheldTools().contains(*builtIn)) {
    if (c.delegatedBy)
      return "A sub-agent has no " + std::string(tool) + " tool; it was not run. Do the task with your listed tools.";
    return std::string(tool) +
           " is not available in this session; it was not run. Do the work yourself with your listed tools.";
  }
  if (const AgentPersona* parent = delegatingPersona(c); parent && !parent->allowsTool(tool))
    return parent->refusal(tool);
  if (c.persona && !c.persona->allowsTool(tool)) return c.persona->refusal(tool);
  if (c.commandTools && !c.commandTools->allows(tool)) return c.commandTools->refusal(tool);
  return std::nullopt;
}

// Builds the policy anew on each call from the configured one plus an allow rule per tool in
// allowedTools_. The configured policy itself stays unchanged, so a tool that is disallowed again
// drops out at the next call.
PermissionPolicy AgentSession::effectivePolicyNow() const {
  if (allowedTools_.empty()) return configuration_.policy;
  ToolRules layer;
  for (const auto& tool : allowedTools_) layer.byTool[tool] = ToolRule::allow;
  return configuration_.policy.adding(layer);
}

conc::Task<PermissionPolicy> AgentSession::effectivePolicy() {
  // allowedTools_ is read and changed after a hop to the executor. The methods ending in Now do
  // not hop, so their callers must already be there.
  co_await conc::hopTo(executor_);
  co_return effectivePolicyNow();
}

conc::Task<void> AgentSession::allowTool(std::string tool) {
  co_await conc::hopTo(executor_);
  allowedTools_.insert(std::move(tool));
}

conc::Task<void> AgentSession::disallowTool(std::string tool) {
  co_await conc::hopTo(executor_);
  allowedTools_.erase(tool);
}

std::string AgentSession::systemPromptNow() const {
  const auto& c = configuration_;
  // Works on a copy, so the stored references keep their state. A force-loaded skill replaces an
  // entry of the same name from the last turn.
  ReferenceResolver::Resolved references = counters_.lastTurnReferences;
  for (const auto& [name, instructions] : counters_.forceLoadedSkills) references.loadedSkills[name] = instructions;

  SkillRegistry::Listing listing =
      skills_.promptListing([this](std::string_view tool) { return isToolUnavailable(tool); });

  std::set<AgentToolName> excluded = withheldTools();
  // The delegating persona's bans are merged into the excluded tools, because the prompt inputs
  // carry only the session's own persona.
  if (const AgentPersona* parent = delegatingPersona(c)) {
    for (AgentToolName tool : AgentToolNames::allCases()) {
      if (!parent->allowsTool(AgentToolNames::rawValue(tool))) excluded.insert(tool);
    }
  }

  AgentPrompt::Inputs inputs{.root = c.root,
                             .mode = c.policy.mode,
                             .askForRisk = c.policy.mode == PermissionMode::modelDecides,
                             .instructions = loadedInstructions_,
                             .todos = todos_,
                             .skillsIndex = listing.text,
                             .references = references.promptSections(),
                             .shellEnabled = c.shellMode != ShellMode::off,
                             .planMode = c.planMode,
                             .sandbox = c.runner.sandbox,
                             .compact = c.compactPrompt,
                             .persona = c.persona,
                             .commandTools = c.commandTools,
                             .excludedTools = std::move(excluded),
                             .osVersion = AgentPrompt::osVersion(),
                             .shell = c.runner.shell};
  std::string prompt = AgentPrompt::build(inputs);
  // Persona instructions and the sub-agent preamble follow the built prompt in this order, each
  // after a blank line.
  if (c.persona) prompt += "\n\n" + c.persona->instructionsPrompt();
  if (c.delegatedBy) prompt += "\n\n" + std::string(subAgentPreamble);
  return prompt;
}

conc::Task<std::string> AgentSession::systemPrompt() {
  co_await conc::hopTo(executor_);
  co_return systemPromptNow();
}

}  // namespace AgentKit
