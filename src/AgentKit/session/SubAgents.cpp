// The session's side of the two sub-agent tools: explore hands read-only
// questions to the explore runner, delegate runs one turn of a child session
// in the same project whose changes join this turn's checkpoint and whose
// approvals reach this session's approver.
#include <AgentKit/agents/DelegationGate.hpp>
#include <AgentKit/agents/DelegationSteps.hpp>
#include <AgentKit/agents/SubSessionRunner.hpp>
#include <AgentKit/session/AgentSession.hpp>

#include <OrvaneCore/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;

namespace {

constexpr std::size_t namedSubAgents = 12;
constexpr std::string_view stoppedWaiting = "Not run: the user stopped the turn.";

}  // namespace

// Gives nothing when no agent was asked for. An unknown name throws, with a message that lists the
// valid names so the model can correct its next call.
std::optional<AgentPersona> AgentSession::lookUpSubAgent(const std::optional<std::string>& agent,
                                                         std::string_view tool) const {
  if (!agent) return std::nullopt;
  std::vector<AgentPersona> offered = configuration_.offeredSubAgents();
  // The cut comes before the search, so a thirteenth persona is neither found nor named in the
  // error.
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

// Two empty values mean the session's own model is used without remark. A note comes back only
// when the choice gave no usable model. Whoever receives a model has to release it, as explore and
// delegate do after their work.
conc::Task<std::pair<std::optional<SubAgentModel>, std::optional<std::string>>> AgentSession::chooseSubAgentModel(
    std::optional<AgentPersona> persona) {
  const auto& c = configuration_;
  if (!persona || !persona->model || !c.subAgentModel) co_return std::pair{std::nullopt, std::nullopt};
  SubAgentModelChoice choice = co_await c.subAgentModel(*persona->model, persona->name);
  if (choice.kind == SubAgentModelChoice::Kind::use && choice.model)
    co_return std::pair{std::move(choice.model), std::nullopt};
  co_return std::pair{std::nullopt, std::move(choice.note)};
}

conc::Task<std::string> AgentSession::explore(const ChatToolCall& call, std::vector<std::string> tasks,
                                              std::optional<std::string> agent) {
  const auto& c = configuration_;
  // Looked up before the gate is entered, so an unknown name throws while no place is held.
  const std::optional<AgentPersona> persona = lookUpSubAgent(agent, "explore");
  std::shared_ptr<DelegationGate> gate = c.delegationGate;
  // When enter gives false the throw skips leave, which is called only after a successful enter.
  if (gate && !co_await gate->enter(c.delegationLimits.maxConcurrentLocal))
    throw ToolCallError(std::string(stoppedWaiting));

  std::optional<SubAgentModel> model;
  std::optional<std::string> note;
  std::vector<SubSessionRunner::Report> reports;
  // C++ forbids co_await inside a catch handler. The exception is therefore kept here, the awaited
  // cleanup runs on both paths, and the error is thrown again afterwards.
  std::exception_ptr failure;
  try {
    std::tie(model, note) = co_await chooseSubAgentModel(persona);
    // Engine, model name, call style and grammar come together from the chosen model, or together
    // from the session when there is none; mixing them could pair an engine with a call format
    // meant for another.
    SubSessionRunner runner(c.root, model ? model->engine : engine_, model ? model->model : c.model, c.delegationLimits,
                            2, c.skillSources, model ? model->toolCallStyle : c.toolCallStyle,
                            model ? model->grammar : c.textCallGrammar);
    runner.home = c.home;
    runner.clock = c.clock;
    const std::string prefix = persona ? persona->name + ": " : "";
    // Captures copies, not this, because the runner calls it from another executor. A missing
    // report is passed on as a missing summary.
    auto progress = [sink = onEvent_, id = call.id, prefix](std::int64_t index, const std::string& task,
                                                            const std::optional<SubSessionRunner::Report>& report) {
      if (!sink) return;
      sink(AgentEvents::SubSession{id, index, prefix + task, report ? std::optional(report->summary) : std::nullopt});
    };
    // The runner never fails; it runs off the session's executor.
    auto run = co_await conc::spawnChild(conc::globalExecutor(),
                                         runner.run(std::move(tasks), persona, c.commandTools, std::move(progress)));
    reports = co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  // The model is released while the place in the gate is still held, and both steps come before
  // the rethrow so that a failure leaks neither.
  if (model) co_await model->release();
  if (gate) co_await gate->leave();
  if (failure) std::rethrow_exception(failure);

  std::string label;
  if (persona) label = " (agent " + persona->name + (model ? ", model " + model->name : std::string()) + ")";
  std::string text;
  // Headings count from 1 while the index starts at 0. With a persona and a chosen model the first
  // reads "### Sub-task 1 (agent NAME, model MODEL): task".
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i) text += "\n\n";
    text += "### Sub-task " + std::to_string(i + 1) + label + ": " + reports[i].task + "\n" + reports[i].summary;
  }
  if (note) text += "\n\nNote: " + *note;
  co_return succeed(call, "explore", std::move(text));
}

// Adds the wait at the gate and the child's running time to paused. That is a reference into the
// caller, so the caller's variable must live until this task has finished.
conc::Task<std::string> AgentSession::delegate(const ChatToolCall& call, std::string task,
                                               std::optional<std::string> agent, conc::Duration& paused) {
  const auto& c = configuration_;
  const std::optional<AgentPersona> persona = lookUpSubAgent(agent, "delegate");
  // Made before the child exists, because the child is constructed with this checkpoint and
  // records its changes under it.
  const std::optional<std::int64_t> checkpoint = ensureTurnCheckpoint();

  std::shared_ptr<DelegationGate> gate = c.delegationGate;
  if (gate) {
    const conc::Instant asked = clock().now();
    const bool admitted = co_await gate->enter(c.delegationLimits.maxConcurrentLocal);
    // Added before the admission check, so the wait counts even when the turn was stopped
    // meanwhile.
    paused += clock().now() - asked;
    if (!admitted) throw ToolCallError(std::string(stoppedWaiting));
  }

  std::optional<SubAgentModel> model;
  std::optional<std::string> note;
  std::shared_ptr<AgentSession> child;
  std::optional<TurnEnd> end;
  // Shared by the event sink, which fills it during the run, and the report below, which reads the
  // changed paths from it.
  auto progress = std::make_shared<Delegation::Progress>();
  const std::string shownName = persona ? persona->name : "Sub-agent";
  const std::string shownTask = persona ? persona->name + ": " + task : task;
  std::optional<conc::Instant> started;
  std::exception_ptr failure;
  try {
    std::tie(model, note) = co_await chooseSubAgentModel(persona);
    std::shared_ptr<ExternalToolProvider> childTools;
    if (c.childExternalTools) childTools = co_await c.childExternalTools(persona);
    Configuration childConfiguration = Delegation::childConfiguration(c, persona, model, std::move(childTools));

    // Without a sink the progress line is still computed, for its effect on progress; skipping it
    // would leave the final report without its changed paths. With one, shell activity is passed
    // on unchanged, and a progress line is shown as output of this call.
    EventSink forward = [sink = onEvent_, progress, id = call.id](const AgentEvent& event) {
      if (!sink) {
        (void)Delegation::progressLine(event, *progress);
        return;
      }
      if (std::holds_alternative<AgentEvents::ShellActivity>(event)) sink(event);
      if (auto line = Delegation::progressLine(event, *progress)) sink(AgentEvents::CommandOutput{id, *line});
    };
    // Stamps the action with the sub-agent's name, so the user sees who is asking, and announces
    // it before waiting for an answer. With no approver the answer is skip.
    Approver ask = [sink = onEvent_, approver = approver_,
                    shownName](PendingAction action) -> conc::Task<ApprovalAnswer> {
      action.origin = shownName;
      if (sink) sink(AgentEvents::AwaitingApproval{action});
      if (!approver) co_return ApprovalAnswer::skip;
      co_return co_await approver(std::move(action));
    };
    child = std::make_shared<AgentSession>(std::move(childConfiguration), model ? model->engine : engine_, checkpoints_,
                                           std::vector<ChatMessage>{}, std::vector<AgentTodoItem>{}, checkpoint,
                                           std::move(forward), std::move(ask));

    emit(AgentEvents::SubSession{call.id, 0, shownTask, std::nullopt});
    // Set just before the child runs and cleared after the try block on success and failure alike,
    // so it does not keep pointing at a finished child.
    activeChild_ = child;
    started = clock().now();
    end = co_await child->send(task);
  } catch (...) {
    failure = std::current_exception();
  }
  activeChild_.reset();
  if (model) co_await model->release();
  if (gate) co_await gate->leave();
  // Stays unset when the setup failed before the child was started, and then nothing is added.
  // Otherwise the span also covers the release and leave above.
  if (started) paused += clock().now() - *started;
  if (failure) std::rethrow_exception(failure);

  std::string reply;
  // Past the rethrow both child and end are set, since the try block ran to its end; the
  // dereferences here and below rely on that.
  const std::vector<ChatMessage> childHistory = co_await child->history();
  for (auto it = childHistory.rbegin(); it != childHistory.rend(); ++it) {
    // Looks from the end for the last assistant message with visible text and no tool calls. If
    // there is none, the reply stays empty and is reported that way.
    if (it->role != ChatRole::assistant || it->toolCalls) continue;
    if (OrvaneCore::TextUnits::trimmed(it->content).empty()) continue;
    reply = it->content;
    break;
  }
  const std::string report =
      Delegation::report(persona ? std::optional(persona->name) : std::nullopt, reply, progress->changedPaths(), *end,
                         model ? std::optional(model->name) : std::nullopt, note);
  emit(AgentEvents::SubSession{call.id, 0, shownTask, report});
  co_return succeed(call, call.function.name, report);
}

}  // namespace AgentKit
