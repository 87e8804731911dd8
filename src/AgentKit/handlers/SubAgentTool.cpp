/*
 * Hands work to sub-agents: explore runs a list of tasks through SubSessionRunner and joins their
 * summaries, while delegate runs one child session and reports its last reply and changed paths.
 * Both resolve the persona, enter the delegation gate, choose a model, do the work, release the
 * model and leave the gate. An error during the work is held back until the release and the leave
 * are done.
 */
#include <AgentKit/agents/DelegationGate.hpp>
#include <AgentKit/agents/DelegationSteps.hpp>
#include <AgentKit/agents/SubSessionRunner.hpp>
#include <AgentKit/handlers/ApprovalFlow.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;

namespace {

constexpr std::size_t namedSubAgents = 12;

// The persona an agent name names among the first 12 offered; none without
// a name, ToolCallError naming them when none matches.
std::optional<AgentPersona> lookUpSubAgent(const AgentSessionConfiguration& c, const std::optional<std::string>& agent,
                                           std::string_view tool) {
  if (!agent) return std::nullopt;
  std::vector<AgentPersona> offered = c.offeredSubAgents();
  // Agents past the twelfth count as unknown: with 15 offered, the last 3 can neither be named nor
  // appear in the error text.
  if (offered.size() > namedSubAgents) offered.erase(offered.begin() + namedSubAgents, offered.end());
  for (const AgentPersona& persona : offered)
    if (persona.name == *agent) return persona;
  std::string names;
  for (const AgentPersona& persona : offered) names += (names.empty() ? "" : ", ") + persona.name;
  std::string message = "There is no agent named '" + *agent + "'. ";
  if (!names.empty()) {
    message += "Agents: " + names + ". Or call " + std::string(tool) + " without 'agent'.";
  } else {
    message += "Call " + std::string(tool) + " without 'agent'.";
  }
  throw ToolCallError(message);
}

// The model a persona brings, or the note why it is not used.
conc::Task<std::pair<std::optional<SubAgentModel>, std::optional<std::string>>> chooseSubAgentModel(
    const AgentSessionConfiguration& c, std::optional<AgentPersona> persona) {
  // Without a persona, a model of its own or a chooser, the caller stays on the session's engine
  // and model, and there is no note.
  if (!persona || !persona->model || !c.subAgentModel) co_return std::pair{std::nullopt, std::nullopt};
  SubAgentModelChoice choice = co_await c.subAgentModel(*persona->model, persona->name);
  // A choice of use that brings no model is handled like a rejected one and only passes on its
  // note.
  if (choice.kind == SubAgentModelChoice::Kind::use && choice.model)
    co_return std::pair{std::move(choice.model), std::nullopt};
  co_return std::pair{std::nullopt, std::move(choice.note)};
}

conc::Task<std::string> explore(ToolContext& context, std::vector<std::string> tasks,
                                std::optional<std::string> agent) {
  const auto& c = context.configuration();
  // Done before entering the gate: an unknown name throws, and nothing would leave the gate after
  // that.
  const std::optional<AgentPersona> persona = lookUpSubAgent(c, agent, "explore");
  std::shared_ptr<DelegationGate> gate = c.delegationGate;
  // A refused entry throws ahead of the try block, so leave is not called for a place that was
  // never given.
  if (gate && !co_await gate->enter(c.delegationLimits.maxConcurrentLocal))
    throw ToolCallError(std::string(ToolContext::stoppedText));

  std::optional<SubAgentModel> model;
  std::optional<std::string> note;
  std::vector<SubSessionRunner::Report> reports;
  // C++ does not allow co_await inside a catch handler, so the exception is kept here and rethrown
  // after the awaits that clean up.
  std::exception_ptr failure;
  try {
    std::tie(model, note) = co_await chooseSubAgentModel(c, persona);
    // Engine, model name, tool call style and grammar all switch together: from the chosen model
    // if there is one, otherwise from the session.
    SubSessionRunner runner(c.root, model ? model->engine : context.engine(), model ? model->model : c.model,
                            c.delegationLimits, 2, c.skillSources, model ? model->toolCallStyle : c.toolCallStyle,
                            model ? model->grammar : c.textCallGrammar);
    runner.home = c.home;
    runner.clock = c.clock;
    const std::string prefix = persona ? persona->name + ": " : "";
    // The callback owns copies of the sink, the call's ID and the prefix, because it is handed to
    // a runner working off the session's executor.
    auto progress = [sink = context.sink(), id = context.call().id, prefix](
                        std::int64_t index, const std::string& task,
                        const std::optional<SubSessionRunner::Report>& report) {
      if (!sink) return;
      // An event without a summary means that the sub-task has no report yet.
      sink(AgentEvents::SubSession{id, index, prefix + task, report ? std::optional(report->summary) : std::nullopt});
    };
    // The runner never fails; it runs off the session's executor.
    auto run = co_await conc::spawnChild(conc::globalExecutor(),
                                         runner.run(std::move(tasks), persona, c.commandTools, std::move(progress)));
    reports = co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  // The model goes before the gate, so leaving the gate cannot let in another delegation while
  // this one still holds its model.
  if (model) co_await model->release();
  if (gate) co_await gate->leave();
  if (failure) std::rethrow_exception(failure);

  std::string label;
  // With a persona and its own model a heading reads "### Sub-task 1 (agent NAME, model MODEL):
  // task"; without a persona the bracket is missing.
  if (persona) label = " (agent " + persona->name + (model ? ", model " + model->name : std::string()) + ")";
  std::string text;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i) text += "\n\n";
    text += "### Sub-task " + std::to_string(i + 1) + label + ": " + reports[i].task + "\n" + reports[i].summary;
  }
  if (note) text += "\n\nNote: " + *note;
  co_return context.succeed(std::move(text));
}

conc::Task<std::string> delegate(ToolContext& context, std::string task, std::optional<std::string> agent) {
  const auto& c = context.configuration();
  const std::optional<AgentPersona> persona = lookUpSubAgent(c, agent, "delegate");
  // Also requested before the gate, so an error here leaves no place occupied. The child session
  // is constructed with the same checkpoint.
  const std::optional<std::int64_t> checkpoint = context.turnCheckpoint();
  conc::Clock& clock = context.clock();

  std::shared_ptr<DelegationGate> gate = c.delegationGate;
  if (gate) {
    // Waiting at the gate counts as paused time, and it is added before the check so that a
    // refused entry counts too.
    const conc::Instant asked = clock.now();
    const bool admitted = co_await gate->enter(c.delegationLimits.maxConcurrentLocal);
    context.paused() += clock.now() - asked;
    if (!admitted) throw ToolCallError(std::string(ToolContext::stoppedText));
  }

  std::optional<SubAgentModel> model;
  std::optional<std::string> note;
  std::shared_ptr<AgentSession> child;
  std::optional<TurnEnd> end;
  // Shared between the child's event callback, which updates it, and the report below, which reads
  // the changed paths from it.
  auto progress = std::make_shared<Delegation::Progress>();
  const std::string shownName = persona ? persona->name : "Sub-agent";
  const std::string shownTask = persona ? persona->name + ": " + task : task;
  // Stays empty if the setup fails, and then no running time is added to the pause.
  std::optional<conc::Instant> started;
  std::exception_ptr failure;
  try {
    std::tie(model, note) = co_await chooseSubAgentModel(c, persona);
    std::shared_ptr<ExternalToolProvider> childTools;
    if (c.childExternalTools) childTools = co_await c.childExternalTools(persona);
    AgentSessionConfiguration childConfiguration =
        Delegation::childConfiguration(c, persona, model, std::move(childTools));

    AgentSession::EventSink forward = [sink = context.sink(), progress,
                                       id = context.call().id](const AgentEvent& event) {
      if (!sink) {
        (void)Delegation::progressLine(event, *progress);
        return;
      }
      // Shell entries reach the parent's sink as they are, in addition to any progress line made
      // from them.
      if (std::holds_alternative<AgentEvents::ShellActivity>(event)) sink(event);
      if (auto line = Delegation::progressLine(event, *progress)) sink(AgentEvents::CommandOutput{id, *line});
    };
    child =
        std::make_shared<AgentSession>(std::move(childConfiguration), model ? model->engine : context.engine(),
                                       context.checkpoints(), std::vector<ChatMessage>{}, std::vector<AgentTodoItem>{},
                                       checkpoint, std::move(forward), ApprovalFlow::relay(context, shownName));

    context.emit(AgentEvents::SubSession{context.call().id, 0, shownTask, std::nullopt});
    // Set before send so that the session can reach the child during its turn, and cleared below
    // on success and failure alike.
    context.setActiveChild(child);
    started = clock.now();
    end = co_await child->send(task);
  } catch (...) {
    failure = std::current_exception();
  }
  context.setActiveChild(nullptr);
  if (model) co_await model->release();
  if (gate) co_await gate->leave();
  // The clock is read after the cleanup, so releasing the model and leaving the gate count as
  // paused time as well.
  if (started) context.paused() += clock.now() - *started;
  if (failure) std::rethrow_exception(failure);

  std::string reply;
  // child and end are both set here, since every failure before that was rethrown.
  const std::vector<ChatMessage> childHistory = co_await child->history();
  // Searches backwards for the last assistant message with text and no tool calls. If the history
  // ends in a text, a tool call and its result, the text is the reply; if nothing fits, the reply
  // stays empty.
  for (auto it = childHistory.rbegin(); it != childHistory.rend(); ++it) {
    if (it->role != ChatRole::assistant || it->toolCalls) continue;
    if (OrvaneCore::TextUnits::trimmed(it->content).empty()) continue;
    reply = it->content;
    break;
  }
  const std::string report =
      Delegation::report(persona ? std::optional(persona->name) : std::nullopt, reply, progress->changedPaths(), *end,
                         model ? std::optional(model->name) : std::nullopt, note);
  // Completes the event sent before the turn: same call, index and task, now with the report.
  context.emit(AgentEvents::SubSession{context.call().id, 0, shownTask, report});
  co_return context.succeed(report);
}

}  // namespace

std::span<const AgentTool::Entry> SubAgentTool::entries() const {
  static constexpr Entry table[] = {{AgentToolName::explore, {.inPlanMode = true}}, {AgentToolName::delegate, {}}};
  return table;
}

EngineKit::JSONValue SubAgentTool::schema(AgentToolName tool, const ToolOffer& offer) const {
  if (tool == AgentToolName::explore) return ToolSchemas::exploreSchema(offer.subAgents);
  return ToolSchemas::delegateSchema(offer.subAgents, offer.withRisk);
}

// Not a coroutine itself: the arguments are copied into the one it returns, which then no longer
// needs the invocation. The context goes by reference and has to outlive the task.
conc::Task<std::string> SubAgentTool::run(ToolContext& context) const {
  if (auto* p = context.invocation().get<ToolInvocation::Explore>()) return explore(context, p->tasks, p->agent);
  const auto& p = context.arguments<ToolInvocation::Delegate>();
  return delegate(context, p.task, p.agent);
}

}  // namespace AgentKit
