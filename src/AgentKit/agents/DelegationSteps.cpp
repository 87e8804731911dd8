/*
 * Takes a delegation from the parent's configuration to the text its tool call returns.
 * childConfiguration copies the parent's settings and narrows them. While the sub-agent runs, its
 * events go through progressLine, which pairs a result with its started call by id and gathers
 * changed files in the shared Progress. A call's start must therefore arrive before its result, or
 * its files are not recorded. At the end, report joins the reply, the changed files and the reason
 * for an early stop.
 */
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/agents/DelegationGate.hpp>
#include <AgentKit/agents/DelegationSteps.hpp>
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>

#include <algorithm>

namespace AgentKit::Delegation {

namespace {

// changedPaths looks for this text at the start of an output line; it must match the command
// tool's wording exactly, or no files are found.
constexpr std::string_view changedFilesPrefix = "Files changed by this command: ";

std::string wireName(const ToolInvocation& call) { return std::string(AgentToolNames::rawValue(call.toolName())); }

// Empty pieces are kept, and text without the separator comes back as one piece, so the result is
// never empty. The separator must not be empty: the search would stay at the same place forever.
std::vector<std::string> splitOn(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// A moved file is listed under its new path, not the one it left.
std::vector<std::string> patchPaths(std::string_view patch) {
  std::vector<std::string> out;
  try {
    for (const FilePatch& file : PatchParser::parse(patch)) out.push_back(file.moveTo ? *file.moveTo : file.path);
  } catch (const std::exception&) {
    return {};  // a patch that does not parse changed nothing
  }
  return out;
}

// Gives a clause that completes the report's "stopped early" sentence, hence no capital and no
// full stop. A finished turn gives an empty string, and report does not ask for one then.
std::string stopReason(const TurnEnd& end) {
  switch (end.kind) {
    case TurnEnd::Kind::callLimit: return "it reached its limit of " + std::to_string(end.count) + " tool calls";
    case TurnEnd::Kind::repeatedCall: return "it repeated the same " + end.text + " call";
    case TurnEnd::Kind::engineError: return "the model request failed (" + end.text + ")";
    case TurnEnd::Kind::replyLimit: return "one reply reached its limit of " + std::to_string(end.count) + " tokens";
    case TurnEnd::Kind::timeLimit: return "it ran out of time";
    case TurnEnd::Kind::cancelled: return "the user stopped it";
    case TurnEnd::Kind::runawayReply: return "it got stuck writing the same text over and over";
    case TurnEnd::Kind::noReply: return "it ended without an answer";
    case TurnEnd::Kind::finished: break;
  }
  return {};
}

// Keeps refusals and drops the other rules, so what the parent's persona permits is not handed on
// as a permission through this path.
ToolRules denyRulesOnly(const ToolRules& rules) {
  std::map<std::string, ToolRule> deny;
  for (const auto& [tool, rule] : rules.byTool)
    if (rule == ToolRule::deny) deny.emplace(tool, rule);
  return ToolRules(std::move(deny));
}

}  // namespace

std::string doesNotFitNotice(std::string_view name) {
  return "The agent's model " + std::string(name) +
         " does not fit in memory next to the session's model, so the sub-agent worked with the session's model.";
}

std::string loadFailedNotice(std::string_view name) {
  return "The agent's model " + std::string(name) +
         " could not be loaded, so the sub-agent worked with the session's model.";
}

AgentSessionConfiguration childConfiguration(const AgentSessionConfiguration& parent,
                                             const std::optional<AgentPersona>& persona,
                                             const std::optional<SubAgentModel>& model,
                                             std::shared_ptr<ExternalToolProvider> externalTools) {
  // Starting from a full copy means that a setting not changed below is inherited. A new
  // configuration field that must not reach a sub-agent has to be reset here.
  AgentSessionConfiguration c = parent;
  // These five values describe one model and change together; without a chosen model the child
  // keeps the parent's set.
  if (model) {
    c.model = model->model;
    c.contextLength = model->contextLength;
    c.toolCallStyle = model->toolCallStyle;
    c.textCallGrammar = model->grammar;
    c.compactPrompt = model->compactPrompt;
  }
  c.subAgentModel = {};
  c.persona = persona;
  if (persona) {
    // The parent persona's refusals first, then the sub-agent persona's
    // rules, then the parent's own layers.
    c.policy = parent.policy.adding(persona->approvals);
    if (parent.persona) c.policy = c.policy.adding(denyRulesOnly(parent.persona->approvals));
  }
  c.delegatedBy = Parent{parent.persona};
  // Replaces the parent's provider even when the given one is null, so the child never falls back
  // to the parent's.
  c.externalTools = std::move(externalTools);
  c.childExternalTools = {};
  // Delegation is switched off and its agents and gate are removed, so the child is not set up to
  // hand work on in its turn.
  c.delegation = false;
  c.subAgents.clear();
  c.planMode = false;
  c.delegationGate.reset();
  const DelegationLimits& limits = parent.delegationLimits;
  // The stricter cap wins: maxTurns 24 under a parent allowed 10 calls gives 10. Clamping again
  // covers limits whose fields were assigned directly.
  c.maxCallsPerTurn = std::min(DelegationLimits::turnRange.clamp(limits.maxTurns), parent.maxCallsPerTurn);
  c.maxTurnDuration = AgentSessionConfiguration::Seconds(limits.maxDuration().count());
  const std::int64_t replyTokens = DelegationLimits::outputTokenRange.clamp(limits.maxOutputTokens);
  // A parent without a reply cap leaves the delegation's own; with 8192 here and 4096 in the
  // parent, the child gets 4096.
  c.maxReplyTokens =
      parent.maxReplyTokens && *parent.maxReplyTokens < replyTokens ? *parent.maxReplyTokens : replyTokens;
  // The end of the child's turn is not the end of the parent's, so turn-end hooks are not
  // inherited; hooks for other events stay.
  std::erase_if(c.hooks, [](const AgentHook& hook) { return hook.event == AgentHook::Event::turnEnd; });
  c.threadID.reset();
  c.sessionReader = {};
  return c;
}

// Paths are shown whole, while patterns and commands are cut to keep the progress line short. A
// tool without a case below shows its name alone.
std::string callLabel(const ToolInvocation& call) {
  const std::string name = wireName(call);
  using I = ToolInvocation;
  if (auto* p = call.get<I::ListFiles>()) return name + " " + p->path;
  if (auto* p = call.get<I::ReadFile>()) return name + " " + p->path;
  if (auto* p = call.get<I::WriteFile>()) return name + " " + p->path;
  if (auto* p = call.get<I::EditFile>()) return name + " " + p->path;
  if (auto* p = call.get<I::DeleteFile>()) return name + " " + p->path;
  if (auto* p = call.get<I::MultiEdit>()) return name + " " + p->path;
  if (auto* p = call.get<I::Search>()) return name + " " + DefinitionText::prefixCharacters(p->pattern, 80);
  if (auto* p = call.get<I::Glob>()) return name + " " + DefinitionText::prefixCharacters(p->pattern, 80);
  if (auto* p = call.get<I::RunCommand>()) return name + " " + DefinitionText::prefixCharacters(p->command, 120);
  if (auto* p = call.get<I::GitDiff>()) return p->path ? name + " " + *p->path : name;
  if (auto* p = call.get<I::GitCommit>()) {
    // Takes the first line with visible text, so a message of "\n\nTidy up" shows "Tidy up".
    for (const std::string& line : splitOn(p->message, "\n")) {
      if (!DefinitionText::trimWhitespace(line).empty()) return name + " " + line;
    }
    return name + " ";
  }
  if (auto* p = call.get<I::ApplyPatch>()) {
    std::string list;
    for (const std::string& path : patchPaths(p->patch)) list += (list.empty() ? "" : ", ") + path;
    return name + " " + list;
  }
  return name;
}

// File tools name their paths in the arguments, so the output matters for commands alone. Success
// is not checked here; progressLine asks only about calls that are done.
std::vector<std::string> changedPaths(const ToolInvocation& call, std::string_view output) {
  using I = ToolInvocation;
  if (auto* p = call.get<I::WriteFile>()) return {p->path};
  if (auto* p = call.get<I::EditFile>()) return {p->path};
  if (auto* p = call.get<I::DeleteFile>()) return {p->path};
  if (auto* p = call.get<I::MultiEdit>()) return {p->path};
  if (auto* p = call.get<I::ApplyPatch>()) return patchPaths(p->patch);
  if (!call.get<I::RunCommand>()) return {};
  const std::vector<std::string> lines = splitOn(output, "\n");
  // Searching from the end makes the last matching line count, even if the command printed a
  // similar one earlier.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!line->starts_with(changedFilesPrefix)) continue;
    std::vector<std::string> paths;
    for (std::string piece : splitOn(std::string_view(*line).substr(changedFilesPrefix.size()), ", ")) {
      // The last piece may carry a count: "a.txt, b.txt and 3 more" gives a.txt and b.txt, and the
      // three unnamed files are lost. Cutting at the last " and " keeps a name such as "salt and
      // pepper.txt" whole.
      const std::size_t cut = piece.rfind(" and ");
      if (cut != std::string::npos && piece.ends_with(" more")) piece.erase(cut);
      paths.push_back(std::move(piece));
    }
    return paths;
  }
  return {};
}

std::optional<std::string> progressLine(const AgentEvent& event, Progress& progress) {
  if (auto* e = std::get_if<AgentEvents::ToolCall>(&event)) {
    {
      std::lock_guard guard(progress.lock);
      // An id that is already running adds nothing, so a repeated start event shows no second
      // line.
      if (!progress.running.emplace(e->id, e->invocation).second) return std::nullopt;
    }
    return "\u2192 " + callLabel(e->invocation) + "\n";
  }
  // External calls are not entered in the running list, so a successful result of theirs finds no
  // call and records no files.
  if (auto* e = std::get_if<AgentEvents::ExternalToolCall>(&event)) return "\u2192 " + e->name + "\n";
  auto* result = std::get_if<AgentEvents::ToolResult>(&event);
  if (!result) return std::nullopt;
  std::optional<ToolInvocation> call;
  {
    std::lock_guard guard(progress.lock);
    if (auto it = progress.running.find(result->id); it != progress.running.end()) {
      // Taking the call out lets its result count once; a second result with the same id finds
      // nothing.
      call = std::move(it->second);
      progress.running.erase(it);
    }
  }
  const ToolOutcome& outcome = result->outcome;
  switch (outcome.kind) {
    case ToolOutcome::Kind::done: {
      if (!call) return std::nullopt;
      // Worked out before the lock is taken, since it may parse a whole patch.
      const std::vector<std::string> changed = changedPaths(*call, outcome.text);
      std::lock_guard guard(progress.lock);
      for (const std::string& path : changed) {
        if (std::find(progress.paths.begin(), progress.paths.end(), path) == progress.paths.end())
          progress.paths.push_back(path);
      }
      return std::nullopt;
    }
    // Failures and refusals are shown even when the call is unknown, which covers external tools.
    case ToolOutcome::Kind::failed: return "   failed: " + DefinitionText::prefixCharacters(outcome.text, 160) + "\n";
    case ToolOutcome::Kind::refused: return "   refused: " + DefinitionText::prefixCharacters(outcome.text, 160) + "\n";
    case ToolOutcome::Kind::skipped: return std::string("   skipped by you\n");
  }
  return std::nullopt;
}

std::string report(const std::optional<std::string>& agent, std::string_view reply,
                   const std::vector<std::string>& changedFiles, const TurnEnd& end,
                   const std::optional<std::string>& model, const std::optional<std::string>& notice) {
  std::string text = "### Sub-agent report";
  // The model is named only together with an agent.
  if (agent) text += " (agent " + *agent + (model ? ", model " + *model : std::string()) + ")";
  text += "\n";
  const std::string_view trimmed = DefinitionText::trimWhitespace(reply);
  text += trimmed.empty() ? std::string_view("(The sub-agent ended without a report.)") : trimmed;
  text += "\n\n";
  if (changedFiles.empty()) {
    text += "No files were changed.";
  } else {
    text += "Files changed: ";
    // At most 30 paths are listed: 32 files give 30 names and " and 2 more".
    for (std::size_t i = 0; i < changedFiles.size() && i < 30; ++i) text += (i ? ", " : "") + changedFiles[i];
    if (changedFiles.size() > 30) text += " and " + std::to_string(changedFiles.size() - 30) + " more";
  }
  if (end.kind != TurnEnd::Kind::finished)
    text += "\nThe sub-agent stopped early: " + stopReason(end) +
            ". Its work may be unfinished; check it before you rely on it.";
  if (notice) text += "\nNote: " + *notice;
  return text;
}

}  // namespace AgentKit::Delegation
