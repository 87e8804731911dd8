// Read-only lookups of one reply that run at the same time: which calls may
// join a batch, running a batch in groups of at most eight children on
// copies of the file, git and skill tools, and recording the results in the
// order of the calls whatever order the children finish in.
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/handlers/ToolTable.hpp>
#include <AgentKit/hooks/AgentHooks.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/session/TurnRecovery.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatToolCall;

namespace {

// A batch of 20 held calls runs as groups of 8, 8 and 4. Each group is answered in full before the
// next one starts.
constexpr std::size_t lookupGroupSize = 8;

using HeldLookupResult = std::variant<std::string, ToolCallError>;

// The work of one child: nothing when it was stopped before it had a result.
conc::Task<std::optional<HeldLookupResult>> runHeldLookup(ParallelCall prepared, ChatToolCall call, LookupTools tools) {
  // Failures become values here, so a lookup that throws yields its own error text and leaves the
  // other lookups of its group alone. A cancelled child must end as nothing, not as an error,
  // which is why its handler stands ahead of the general one. The parameters are taken by value so
  // that they live in the coroutine frame across every suspension.
  try {
    if (auto* builtIn = std::get_if<ParallelCall::BuiltIn>(&prepared.kind)) {
      const AgentTool& tool = ToolTable::shared().tool(builtIn->invocation.toolName());
      co_return HeldLookupResult(co_await tool.lookup(builtIn->invocation, std::move(tools)));
    }
    auto& external = std::get<ParallelCall::External>(prepared.kind);
    // The provider gets the name from its own descriptor and the arguments as the unparsed text of
    // the call.
    co_return HeldLookupResult(co_await external.provider->call(external.descriptor.name, call.function.arguments));
  } catch (const ToolCallError& error) {
    co_return HeldLookupResult(error);
  } catch (const conc::CancellationError&) {
    co_return std::nullopt;
  } catch (const std::exception& error) {
    co_return HeldLookupResult(ToolCallError(error.what()));
  }
}

// Gives the name used in result events. It comes from the matched tool, so spaces around the name
// in the call do not show up there, while recordToolResult keeps the name as the call spelled it.
std::string heldLookupEventName(const ParallelCall& prepared) {
  if (auto* builtIn = std::get_if<ParallelCall::BuiltIn>(&prepared.kind))
    return std::string(AgentToolNames::rawValue(builtIn->invocation.toolName()));
  return std::get<ParallelCall::External>(prepared.kind).descriptor.name;
}

// All four conditions must hold. A lent tool that fails one of them is still usable, but
// parallelCandidate then leaves it to the single-call path.
bool isParallelSafe(const ExternalToolDescriptor& descriptor) {
  return descriptor.readOnly && !descriptor.toolClass && !descriptor.requiresApproval && !descriptor.runsAlone;
}

}  // namespace

// Words the label for lookups that run together, or returns nothing when fewer than two remain
// after dropping built-in calls that are not lookups. Three readFile calls give "Reading 3 files
// at once"; two readFile calls and one search give "Running 3 lookups at once", since the set then
// holds two kinds.
std::optional<std::string> AgentSession::parallelLabel(const std::vector<ToolInvocation>& invocations,
                                                       std::int64_t externalCount) {
  std::set<AgentToolName> kinds;
  std::int64_t kept = 0;
  for (const auto& invocation : invocations) {
    if (!ToolTable::shared().traits(invocation.toolName()).lookup) continue;
    kinds.insert(invocation.toolName());
    kept += 1;
  }
  const std::int64_t n = kept + externalCount;
  if (n < 2) return std::nullopt;
  const std::string count = std::to_string(n);
  // Tested first because the set of kinds knows nothing of external calls: one readFile and one
  // external call must not be labelled as two files.
  if (externalCount >= 1) return "Running " + count + " lookups at once";
  if (kinds == std::set<AgentToolName>{AgentToolName::readFile}) return "Reading " + count + " files at once";
  // all_of would be true for an empty set, but without external calls a count of two or more means
  // that at least one kind was inserted.
  const bool searches = std::all_of(kinds.begin(), kinds.end(), [](AgentToolName tool) {
    return tool == AgentToolName::search || tool == AgentToolName::glob || tool == AgentToolName::listFiles;
  });
  if (searches) return "Running " + count + " searches at once";
  return "Running " + count + " lookups at once";
}

// Returning nothing means "run this call by itself", not an error: runReplyCalls then runs the
// calls held so far and hands this one to runCallWithHooks.
conc::Task<std::optional<ParallelCall>> AgentSession::parallelCandidate(const ChatToolCall& call) {
  const auto& c = configuration_;
  if (!c.parallelReads) co_return std::nullopt;
  const std::string tool(DefinitionText::trimSpacesAndTabs(call.function.name));
  // Calls with hooks always run alone.
  if (!AgentHooks::hooks(c.hooks, AgentHook::Event::beforeTool, tool).empty() ||
      !AgentHooks::hooks(c.hooks, AgentHook::Event::afterTool, tool).empty())
    co_return std::nullopt;
  // Approvals and refusals belong to the single-call path.
  if (auto rule = effectivePolicyNow().rule(tool); rule == ToolRule::ask || rule == ToolRule::deny)
    co_return std::nullopt;

  // A name that belongs to a built-in tool is settled in this branch and is never looked up at the
  // provider.
  if (auto builtIn = AgentToolNames::fromRawValue(tool)) {
    if (!ToolTable::shared().traits(*builtIn).lookup || !offersTool(tool)) co_return std::nullopt;
    auto parsed = ToolInvocation::parse(call.function.name, call.function.arguments);
    auto* invocation = std::get_if<ToolInvocation::Parsed>(&parsed);
    // Arguments that do not parse are not reported here. The single-call path parses them again
    // and answers with the error.
    if (!invocation) co_return std::nullopt;
    co_return ParallelCall::builtIn(std::move(invocation->invocation));
  }
  if (!c.externalTools) co_return std::nullopt;
  // The local shared_ptr keeps the provider alive across the wait and then moves into the held
  // call, which needs it until its child has finished.
  std::shared_ptr<ExternalToolProvider> provider = c.externalTools;
  std::optional<ExternalToolDescriptor> descriptor = co_await provider->descriptor(tool);
  if (!descriptor || !isParallelSafe(*descriptor) || !offersTool(descriptor->name)) co_return std::nullopt;
  co_return ParallelCall::external(std::move(*descriptor), std::move(provider));
}

conc::Task<void> AgentSession::runParallelCalls(HeldLookups& pending) {
  // Empties the caller's list before the first suspension, so runReplyCalls can go on collecting
  // later calls in the same variable.
  HeldLookups batch = std::exchange(pending, {});
  if (batch.empty()) co_return;
  if (batch.size() == 1) {
    // One held call runs the ordinary way; it has no hooks and asks nothing,
    // so its waiting time is not counted.
    conc::Duration unused{};
    std::string text = co_await runCallWithHooks(batch[0].first, unused);
    recordToolResult(batch[0].first, TurnRecovery::truncated(text, toolResultBudgetNow()));
    co_return;
  }

  const bool readsSkill = std::any_of(batch.begin(), batch.end(), [](const auto& held) {
    auto* builtIn = std::get_if<ParallelCall::BuiltIn>(&held.second.kind);
    return builtIn && builtIn->invocation.toolName() == AgentToolName::readSkill;
  });
  // Worked out once for the whole batch, and only when a readSkill call is in it; otherwise the
  // children get an empty set.
  const std::set<std::string> unavailable = readsSkill ? unavailableSkillTools() : std::set<std::string>{};

  for (std::size_t start = 0; start < batch.size(); start += lookupGroupSize) {
    const std::size_t end = std::min(batch.size(), start + lookupGroupSize);
    // The call events of a group go out in call order before any of its children starts, so a
    // progress line cannot precede the event of its call.
    for (std::size_t i = start; i < end; ++i) {
      const auto& [call, prepared] = batch[i];
      if (auto* builtIn = std::get_if<ParallelCall::BuiltIn>(&prepared.kind)) {
        emit(AgentEvents::ToolCall{call.id, builtIn->invocation});
      } else {
        const auto& descriptor = std::get<ParallelCall::External>(prepared.kind).descriptor;
        emit(AgentEvents::ExternalToolCall{call.id, descriptor.name, call.function.arguments, descriptor.displayName});
      }
    }
    std::vector<conc::TaskHandle<std::optional<HeldLookupResult>>> children;
    children.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      LookupTools copies{.files = tools_,
                         .git = git_,
                         .skills = skills_,
                         .unavailableSkillTools = unavailable,
                         .progress =
                             [sink = onEvent_, id = batch[i].first.id](const std::string& line) {
                               if (sink) sink(AgentEvents::CommandOutput{id, line});
                             },
                         .searchTime = searchTimeNow()};
      children.push_back(co_await conc::spawnChild(conc::globalExecutor(),
                                                   runHeldLookup(batch[i].second, batch[i].first, std::move(copies))));
    }
    std::vector<std::optional<HeldLookupResult>> results;
    results.reserve(children.size());
    // Children are awaited in the order they were started, so results[i - start] belongs to
    // batch[i]: in the second group, call 10 is at index 2. A child whose await throws still adds
    // an empty entry, since a gap would shift the later results onto the wrong calls.
    for (auto& child : children) {
      try {
        results.push_back(co_await child);
      } catch (const std::exception&) {
        results.emplace_back(std::nullopt);
      }
    }
    for (std::size_t i = start; i < end; ++i) {
      const auto& [call, prepared] = batch[i];
      const std::string name = heldLookupEventName(prepared);
      const std::optional<HeldLookupResult>& result = results[i - start];
      if (!result) {
        emit(AgentEvents::ToolResult{call.id, name, ToolOutcome::skipped()});
        recordToolResult(call, "Not run: the user stopped the turn.");
      } else if (auto* text = std::get_if<std::string>(&*result)) {
        // One successful lookup is enough to set this flag; failed and skipped ones leave it as it
        // was.
        callSucceeded_ = true;
        emit(AgentEvents::ToolResult{call.id, name, ToolOutcome::done(*text)});
        // The event carries the whole text, while the recorded message is cut to the budget, which
        // is asked for anew for each result.
        recordToolResult(call, TurnRecovery::truncated(*text, toolResultBudgetNow()));
      } else {
        const auto& error = std::get<ToolCallError>(*result);
        emit(AgentEvents::ToolResult{call.id, name, ToolOutcome::failed(error.message())});
        recordToolResult(call, errorJSON(error.message()));
      }
    }
  }
}

}  // namespace AgentKit
