/*
 * Answers exploration questions by running a chat loop for each, in which the model may call
 * read-only tools until it replies without a call. The run copies the runner, fixes one deadline
 * and lets a few workers draw questions from a shared counter; each worker writes its report into
 * the slot of its question. Failures, refusals and limits become text, either in the report or as
 * a tool answer the model can react to. Cancellation and the deadline are checked between rounds.
 * Image description is a separate single request that shares none of this state.
 */
#include <AgentKit/agents/SubSessionRunner.hpp>

#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/git/GitInfo.hpp>
#include <AgentKit/session/AgentSessionConfiguration.hpp>
#include <AgentKit/session/TextToolCalls.hpp>
#include <AgentKit/session/ToolCallAssembler.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>

#include <EngineKit/ChatEngine.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>
#include <atomic>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;

namespace {

constexpr std::string_view stoppedText = "Stopped before the exploration finished.";

std::string timeLimitText(std::int64_t rounds) {
  return "Reached the exploration time limit after " + std::to_string(rounds) + " round" + (rounds == 1 ? "" : "s") +
         ".";
}

std::string wire(AgentToolName tool) { return std::string(AgentToolNames::rawValue(tool)); }

// The tools one question works with, fresh for each question.
struct ExploreTools {
  FileTools files;
  GitInfo git;
  SkillRegistry skills;
};

}  // namespace

// Everything one loop needs, held through shared pointers so that a worker's coroutine never
// depends on the caller's objects. The deadline is the same instant in each question of a run.
struct SubSessionRunner::Question {
  std::shared_ptr<const SubSessionRunner> runner;
  std::string text;
  std::optional<AgentPersona> persona;
  std::optional<CommandToolLimit> commandTools;
  std::optional<conc::Instant> deadline;
};

// The limits are forced into range here because the loops rely on them: maxParallel 0 would start
// no worker, and maxRounds 0 would never meet the equality test that ends a question.
SubSessionRunner::SubSessionRunner(ProjectRoot root, std::shared_ptr<const EngineKit::ChatEngine> engine,
                                   std::string model, std::int64_t maxParallel, std::int64_t maxRounds,
                                   std::set<AgentSkill::Source> skillSources, ToolCallStyle toolCallStyle, bool grammar,
                                   std::optional<std::int64_t> maxOutputTokens,
                                   std::optional<std::chrono::duration<double>> maxDuration)
    : root(std::move(root)),
      engine(std::move(engine)),
      model(std::move(model)),
      maxParallel(std::clamp<std::int64_t>(maxParallel, 1, 3)),
      maxRounds(std::max<std::int64_t>(1, maxRounds)),
      skillSources(std::move(skillSources)),
      toolCallStyle(toolCallStyle),
      grammar(grammar),
      maxOutputTokens(maxOutputTokens),
      maxDuration(maxDuration),
      home(AgentSessionConfiguration::currentHome()) {}

// The count of the configured duration is read as seconds, the default period of
// std::chrono::duration.
SubSessionRunner::SubSessionRunner(ProjectRoot root, std::shared_ptr<const EngineKit::ChatEngine> engine,
                                   std::string model, const DelegationLimits& limits, std::int64_t maxParallel,
                                   std::set<AgentSkill::Source> skillSources, ToolCallStyle toolCallStyle, bool grammar)
    : SubSessionRunner(std::move(root), std::move(engine), std::move(model), maxParallel,
                       std::clamp<std::int64_t>(limits.maxTurns, 1, 6), std::move(skillSources), toolCallStyle, grammar,
                       DelegationLimits::outputTokenRange.clamp(limits.maxOutputTokens),
                       std::chrono::duration<double>(limits.maxDuration().count())) {}

std::vector<AgentToolName> SubSessionRunner::readOnlyToolsFor(const std::optional<AgentPersona>& persona) {
  std::vector<AgentToolName> out;
  for (AgentToolName tool : readOnlyTools)
    if (!persona || persona->allowsTool(wire(tool))) out.push_back(tool);
  return out;
}

conc::Task<std::vector<SubSessionRunner::Report>> SubSessionRunner::run(std::vector<std::string> tasks,
                                                                        std::optional<AgentPersona> persona,
                                                                        std::optional<CommandToolLimit> commandTools,
                                                                        Progress onProgress) const {
  // Not a coroutine itself: it copies the runner into the parameters of a static one, whose frame
  // then owns it. The returned task stays valid if this runner is changed or destroyed before the
  // task ends.
  return runCopy(*this, std::move(tasks), std::move(persona), std::move(commandTools), std::move(onProgress));
}

conc::Task<std::vector<SubSessionRunner::Report>> SubSessionRunner::runCopy(
    SubSessionRunner runner, std::vector<std::string> tasks, std::optional<AgentPersona> persona,
    std::optional<CommandToolLimit> commandTools, Progress onProgress) {
  if (tasks.size() > maxTasks) tasks.resize(maxTasks);
  if (tasks.empty()) co_return std::vector<Report>{};
  auto shared = std::make_shared<const SubSessionRunner>(std::move(runner));
  // The clock is a plain pointer that the runner does not own, so a clock set by the caller must
  // outlive the run.
  conc::Clock& clock = shared->clock ? *shared->clock : conc::systemClock();
  std::optional<conc::Instant> deadline;
  // Taken once, before any worker starts, so a waiting question uses up the same time. With 60
  // seconds and two workers, a third question that starts after 40 seconds has 20 left.
  if (shared->maxDuration) deadline = clock.now() + std::chrono::duration_cast<conc::Duration>(*shared->maxDuration);

  std::vector<std::shared_ptr<const Question>> questions;
  for (const std::string& text : tasks)
    questions.push_back(std::make_shared<const Question>(Question{shared, text, persona, commandTools, deadline}));
  // Sized before the workers start: each writes to the element of its own index and the vector
  // never grows, so no lock is needed.
  auto reports = std::make_shared<std::vector<Report>>(questions.size());
  auto next = std::make_shared<std::atomic<std::size_t>>(0);

  // Each worker takes the next question in list order once its previous one
  // has ended, so at most maxParallel run at a time and they start in order.
  auto worker = [](std::vector<std::shared_ptr<const Question>> questions, std::shared_ptr<std::vector<Report>> reports,
                   std::shared_ptr<std::atomic<std::size_t>> next, Progress onProgress) -> conc::Task<void> {
    while (true) {
      // Each draw gives a different index. With three questions and two workers, 0 and 1 are taken
      // first, the worker that finishes first takes 2, and the later draws 3 and 4 end both
      // workers.
      const std::size_t index = next->fetch_add(1);
      if (index >= questions.size()) co_return;
      const auto& question = questions[index];
      const auto i = static_cast<std::int64_t>(index);
      if (onProgress) onProgress(i, question->text, std::nullopt);
      Report report = co_await explore(question);
      // The callback sees the report before it is moved into its slot.
      if (onProgress) onProgress(i, question->text, report);
      (*reports)[index] = std::move(report);
    }
  };
  std::vector<conc::TaskHandle<void>> workers;
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(shared->maxParallel), questions.size());
  for (std::size_t w = 0; w < count; ++w)
    workers.push_back(co_await conc::spawnChild(conc::globalExecutor(), worker(questions, reports, next, onProgress)));
  // Every worker must have ended before the reports are read. The try stands inside the loop so
  // that one worker's exception does not keep the others from being awaited.
  for (auto& handle : workers) {
    try {
      co_await handle;
    } catch (const std::exception&) {
      // A question never fails; a progress callback that throws loses only its own report.
    }
  }
  // A slot that no worker filled still has an empty task; giving it the question's text lets the
  // caller tell which question it belongs to.
  for (std::size_t i = 0; i < reports->size(); ++i)
    if ((*reports)[i].task.empty()) (*reports)[i].task = questions[i]->text;
  co_return std::move(*reports);
}

namespace {

// Why a parsed call of a tool that was not offered is not run.
std::string refusalOfUnoffered(AgentToolName tool, const std::optional<AgentPersona>& persona,
                               const std::optional<CommandToolLimit>& commandTools) {
  const auto& all = SubSessionRunner::readOnlyTools;
  // The order picks the most basic reason first: a tool outside the read-only list is refused as
  // such, even if the persona or the command would forbid it too.
  if (std::find(all.begin(), all.end(), tool) == all.end()) return "Refused: explore sub-agents are read-only.";
  if (persona && !persona->allowsTool(wire(tool))) return persona->refusal(wire(tool));
  if (commandTools) return commandTools->refusal(wire(tool));
  return "Refused.";
}

// Tries each read-only kind in turn, as get gives a null pointer for the kinds that do not match.
// The caller must have checked that the tool was offered, because persona and command limits are
// not looked at here.
conc::Task<std::string> runOffered(const ToolInvocation& invocation, ExploreTools& tools) {
  using I = ToolInvocation;
  if (auto* p = invocation.get<I::ListFiles>()) co_return tools.files.listFiles(p->path, p->glob);
  if (auto* p = invocation.get<I::ReadFile>()) co_return tools.files.readFile(p->path, p->offset, p->limit);
  if (auto* p = invocation.get<I::Search>()) {
    // The search receives the current task's cancellation token along with its time budget.
    const conc::CancellationToken token = co_await conc::currentToken();
    co_return tools.files.search(p->pattern, p->glob, SearchBudget{SearchBudget::longest, token});
  }
  if (auto* p = invocation.get<I::Glob>()) co_return tools.files.glob(p->pattern, 500);
  if (invocation.get<I::GitStatus>()) co_return co_await tools.git.status();
  if (auto* p = invocation.get<I::GitDiff>()) co_return co_await tools.git.diff(p->path, p->staged);
  if (auto* p = invocation.get<I::GitLog>()) co_return co_await tools.git.log(p->limit.value_or(15));
  if (auto* p = invocation.get<I::ReadSkill>()) co_return tools.skills.readSkill(p->name).value_or("Skill not found.");
  co_return "Refused: read-only sub-agent.";
}

}  // namespace

conc::Task<SubSessionRunner::Report> SubSessionRunner::explore(std::shared_ptr<const Question> question) {
  // The reference stays valid because the question, held by this coroutine's frame, shares
  // ownership of the runner.
  const SubSessionRunner& r = *question->runner;
  const bool text = r.toolCallStyle == ToolCallStyle::text;
  conc::Clock& clock = r.clock ? *r.clock : conc::systemClock();
  auto passed = [&] { return question->deadline && clock.now() >= *question->deadline; };
  Report report{question->text, {}, 0};

  std::vector<AgentToolName> offered;
  // A tool must pass both the persona and the command limit. This list is used again below to
  // check each call the model makes.
  for (AgentToolName tool : readOnlyToolsFor(question->persona))
    if (!question->commandTools || question->commandTools->allows(wire(tool))) offered.push_back(tool);
  std::vector<EngineKit::JSONValue> definitions;
  std::set<std::string> offeredNames;
  for (AgentToolName tool : offered) {
    definitions.push_back(ToolSchemas::schema(tool, false));
    offeredNames.insert(wire(tool));
  }
  std::optional<std::string> grammar;
  // A local copy per question, since a refusal by the engine clears it for the remaining rounds.
  if (text && r.grammar)
    grammar = TextToolCalls::grammar(std::vector<std::string>(offeredNames.begin(), offeredNames.end()));

  std::string system = "You are a read-only code exploration sub-agent working in " + r.root.url().string() +
                       ".\nUse only read-only tools to investigate the question and return a concise, factual report "
                       "with file paths and line numbers.\nDo not propose edits or run commands.";
  if (question->persona) system += "\n\n" + question->persona->instructionsPrompt();
  // In text style the tool definitions go into the system prompt; in native style they go into the
  // request instead, never both.
  if (text && !definitions.empty()) system += "\n\n" + TextToolCalls::promptSection(definitions);
  std::vector<ChatMessage> conversation{ChatMessage(ChatRole::system, system),
                                        ChatMessage(ChatRole::user, question->text)};

  ExploreTools tools{FileTools(r.root, FileTools::Limits{}, true), GitInfo(r.root, std::chrono::seconds(2)),
                     SkillRegistry(SkillRegistry::Configuration{
                         .orvaneSkillsURL = userSkillsFolder(),
                         .projectRoot = r.root.url(),
                         .homeURL = r.home,
                         .enabledSources = r.skillSources,
                         .disabledSkillNames = {},
                         .bundledSkillsURL = SkillRegistry::Configuration::defaultBundledSkillsURL()})};

  // Checked before the first request, so a question that was cancelled or ran out of time while
  // waiting for a worker costs no request and reports 0 rounds.
  if (co_await conc::isCancelled()) co_return Report{question->text, std::string(stoppedText), 0};
  if (passed()) co_return Report{question->text, timeLimitText(0), 0};

  std::int64_t round = 0;
  while (true) {
    std::optional<std::vector<std::string>> stop;
    if (text) stop = std::vector<std::string>(TextToolCalls::stopSequences.begin(), TextToolCalls::stopSequences.end());
    EngineKit::ChatRequest request(r.model, text ? TextToolCalls::textHistory(conversation) : conversation, 0.2,
                                   std::nullopt, r.maxOutputTokens, std::move(stop),
                                   !text && !definitions.empty() ? std::optional(definitions) : std::nullopt);
    request.grammar = grammar;
    std::string reply;
    // Fresh in each pass, so pieces of calls from a stream that broke off cannot mix with those of
    // the repeated request.
    ToolCallAssembler assembler;
    std::exception_ptr error;
    auto stream = r.engine->streamChat(std::move(request));
    try {
      while (auto chunk = co_await stream.next()) {
        reply += chunk->content;
        if (!chunk->toolCalls.empty()) assembler.add(chunk->toolCalls);
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      const std::string description = TurnRecovery::message(error);
      // Recognised by the word "grammar" in the error text, in any case. The retry leaves round
      // and conversation as they were, and it can happen only once because the grammar is then
      // gone.
      if (grammar && OrvaneCore::TextUnits::lowercased(description).find("grammar") != std::string::npos) {
        grammar.reset();  // this engine cannot take it: the same round again without
        continue;
      }
      // The failed round is counted, so an error in the very first request reports 1. Any partial
      // reply is dropped.
      co_return Report{question->text, "Explore sub-agent error: " + description, round + 1};
    }

    std::vector<ChatToolCall> calls = assembler.calls();
    // Calls that arrive in structured form win; the reply's text is parsed only when there are
    // none. The round number in the last argument, call_x1 and then call_x2, differs from round to
    // round.
    if (text && calls.empty()) {
      TextToolCalls::Parsed parsed =
          TextToolCalls::parse(reply, offeredNames, true, "call_x" + std::to_string(round + 1));
      if (!parsed.calls.empty()) {
        reply = std::move(parsed.text);
        calls = std::move(parsed.calls);
      }
    }
    // A reply without calls is the final answer, also in the last permitted round. In text style
    // it is the unparsed reply, since parsed.text is taken over only along with calls.
    if (calls.empty()) co_return Report{question->text, std::string(OrvaneCore::TextUnits::trimmed(reply)), round + 1};

    // The assistant's message with its calls must come before the tool messages, which refer back
    // to those calls by id.
    conversation.emplace_back(ChatRole::assistant, reply, calls);
    for (const ChatToolCall& call : calls) {
      std::string answer;
      // Arguments that cannot be parsed become the answer to the call, so the model can correct
      // them in the next round.
      auto parsed = ToolInvocation::parse(call.function.name, call.function.arguments);
      if (auto* failure = std::get_if<ToolCallError>(&parsed)) {
        answer = "Error: " + failure->message();
      } else {
        const ToolInvocation& invocation = std::get<ToolInvocation::Parsed>(parsed).invocation;
        // A model can name a tool it was never given, so having left it out of the definitions is
        // not enough. This test keeps such a call from reaching runOffered.
        if (std::find(offered.begin(), offered.end(), invocation.toolName()) == offered.end()) {
          answer = refusalOfUnoffered(invocation.toolName(), question->persona, question->commandTools);
        } else {
          // A tool that throws ends neither the question nor the remaining calls of the round; the
          // model reads the error as the answer.
          try {
            answer = co_await runOffered(invocation, tools);
          } catch (const ToolCallError& e) {
            answer = "Error: " + e.message();
          } catch (const std::exception& e) {
            answer = std::string("Error: ") + e.what();
          }
        }
      }
      // Each call gets exactly one answer under its own id, whether it ran, failed or was refused.
      conversation.emplace_back(ChatRole::tool, std::move(answer), std::nullopt, call.id, call.function.name);
    }
    // round counts from 0, so with maxRounds 6 this holds at round 5. The tools of that round have
    // run, but their answers are no longer sent to the model.
    if (round + 1 == r.maxRounds)
      co_return Report{question->text, "Reached exploration round limit (" + std::to_string(r.maxRounds) + ").",
                       r.maxRounds};
    round += 1;
    // round now equals the number of finished rounds. Cancellation is tested first and so names
    // the reason when the deadline has passed too. A round under way is not cut short by the
    // deadline, which can therefore be overrun by up to one round.
    if (co_await conc::isCancelled()) co_return Report{question->text, std::string(stoppedText), round};
    if (passed()) co_return Report{question->text, timeLimitText(round), round};
  }
}

conc::Task<std::string> SubSessionRunner::describeImages(std::vector<EngineKit::ChatContentPart> images,
                                                         std::shared_ptr<const EngineKit::ChatEngine> engine,
                                                         std::string model) {
  std::vector<EngineKit::ChatContentPart> parts{EngineKit::ChatContentPart::text("Describe these image(s) in detail:")};
  // The instruction stands before the images within one user message.
  parts.insert(parts.end(), images.begin(), images.end());
  std::vector<ChatMessage> messages{
      ChatMessage(ChatRole::system,
                  "Describe the attached image(s) accurately and concisely, including any visible text, UI elements, "
                  "or error messages."),
      ChatMessage(ChatRole::user, std::move(parts))};
  // The reply is limited to 600 tokens, and thinking is switched off through the template argument
  // enable_thinking.
  EngineKit::ChatRequest request(
      std::move(model), std::move(messages), 0.1, std::nullopt, 600, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", EngineKit::JSONValue(false)}});
  std::string text;
  // There is no try here, unlike in explore: an error from the stream reaches the caller and the
  // text gathered so far is lost.
  auto stream = engine->streamChat(std::move(request));
  while (auto chunk = co_await stream.next()) text += chunk->content;
  co_return std::string(OrvaneCore::TextUnits::trimmed(text));
}

}  // namespace AgentKit
