// One step's conversation with the engine: the tools offered for the turn,
// the request built from the measured conversation, and the streamed reply
// read into text, reasoning, tool calls and events.
#include <AgentKit/context/ContextCompactor.hpp>
#include <AgentKit/context/ContextTrimmer.hpp>
#include <AgentKit/handlers/ToolTable.hpp>
#include <AgentKit/session/TextToolCalls.hpp>
#include <AgentKit/session/ToolCallAssembler.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/session/TurnState.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>

#include <EngineKit/ChatEngine.hpp>

#include <algorithm>
#include <cmath>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::JSONValue;

namespace {

std::int64_t millisecondsBetween(conc::Instant from, conc::Instant to) {
  const double ms = std::chrono::duration<double, std::milli>(to - from).count();
  // Rounds to the nearest millisecond, so 1.6 gives 2, and a clock that went backwards gives 0
  // instead of a negative time.
  return std::max<std::int64_t>(0, std::llround(ms));
}

}  // namespace

conc::Clock& AgentSession::clock() const { return configuration_.clock ? *configuration_.clock : conc::systemClock(); }

conc::Duration AgentSession::searchTimeNow() const {
  // A default instant stands for a turn without a time budget, so the search gets the longest time
  // allowed.
  if (turnBudgetEnds_ == conc::Instant{}) return SearchBudget::longest;
  // What is left of the turn, capped at the longest search; a budget that has already run out
  // gives zero.
  return std::clamp(turnBudgetEnds_ - clock().now(), conc::Duration::zero(), SearchBudget::longest);
}

// Fills the turn's state once with the tools on offer, their names and, for text-style calls, the
// prompt section and grammar. runStep reads all of these, so this has to finish first.
conc::Task<void> AgentSession::prepareTurn(TurnState& state) {
  const auto& c = configuration_;
  // The model is asked to rate risk just when it decides on permissions and the turn can change
  // something.
  const bool withRisk = c.policy.mode == PermissionMode::modelDecides && !c.planMode;
  const ToolOffer offer{.withRisk = withRisk, .subAgents = c.offeredSubAgents()};
  for (AgentToolName tool : ToolSchemas::availableTools(c.shellMode != ShellMode::off, c.planMode, c.compactPrompt)) {
    if (offersTool(AgentToolNames::rawValue(tool)))
      state.offeredTools.push_back(ToolTable::shared().tool(tool).schema(tool, offer));
  }

  if (c.externalTools) {
    for (auto& definition : co_await c.externalTools->toolSchemas()) {
      const std::string* found = toolDefinitionName(definition);
      // An external tool that has no name, or bears the name of a built-in tool, is left out;
      // otherwise a call by that name could mean either one.
      if (!found || AgentToolNames::fromRawValue(*found) || !offersTool(*found)) continue;
      if (c.planMode) {
        // Plan mode lets in just external tools whose descriptor is marked read-only and sets no
        // tool class; a missing descriptor keeps the tool out.
        auto descriptor = co_await c.externalTools->descriptor(*found);
        if (!descriptor || !descriptor->readOnly || descriptor->toolClass) continue;
      }
      state.offeredTools.push_back(std::move(definition));
    }
  }
  // Taken from the finished list, so the names match what the model is really offered. runStep
  // uses them to recognise calls written as text.
  for (const auto& definition : state.offeredTools) {
    if (const std::string* name = toolDefinitionName(definition)) state.offeredNames.insert(*name);
  }
  if (c.toolCallStyle == ToolCallStyle::text) {
    state.textCallSection = "\n\n" + TextToolCalls::promptSection(state.offeredTools);
    if (c.textCallGrammar) {
      state.grammar =
          TextToolCalls::grammar(std::vector<std::string>(state.offeredNames.begin(), state.offeredNames.end()));
    }
  }
}

// Sends the conversation and reads one reply. The outcome holds either a reply or an error with
// the text received so far. The reply isn't added to the history here; only a compaction alters
// it.
conc::Task<AgentSession::StepOutcome> AgentSession::runStep(TurnState& state) {
  const auto& c = configuration_;
  const bool native = c.toolCallStyle == ToolCallStyle::native;

  loadedInstructions_ = instructions_.load();
  const ChatMessage system(ChatRole::system, systemPromptNow() + state.textCallSection);
  // In text style the tools are described inside the system prompt, so counting them here would
  // count them twice.
  const std::int64_t toolTokens = native ? estimatedToolTokens(state.offeredTools) : 0;
  // Must be set before compactor() is called below, which reads it, as does the budget for tool
  // results.
  counters_.reservedTokens = ContextTrimmer::estimatedTokens({system}) + toolTokens;

  // Clamped to the history's length, so a stale count can't push the iterator below past the end.
  auto counted = static_cast<std::size_t>(
      std::clamp<std::int64_t>(counters_.countedMessages, 0, static_cast<std::int64_t>(history_.size())));
  // Starts from the last measured prompt and takes in just the messages added since, which needs
  // less guessing than estimating the whole conversation.
  std::optional<std::int64_t> projected = TurnRecovery::projectedPromptTokens(
      counters_.lastPromptTokens, std::vector<ChatMessage>(history_.begin() + counted, history_.end()),
      counters_.tokenScale);

  if (c.autoCompact) {
    const ContextCompactor automatic = compactor();
    if (automatic.shouldCompact(history_, c.contextLength, projected)) {
      std::optional<ContextCompactor::Result> result;
      try {
        result = co_await automatic.compact(history_, todos_);
      } catch (...) {
        result.reset();  // a failed compaction leaves the history as it was
      }
      if (result) {
        applyCompactionNow(std::move(*result));
        // The projection described the history from before the compaction, and applyCompactionNow
        // has dropped the measurement it came from.
        projected.reset();
      }
    }
  }

  std::vector<ChatMessage> messages{system};
  messages.insert(messages.end(), history_.begin(), history_.end());
  // Trims a copy made for this request; history_ keeps all its messages.
  messages = ContextTrimmer::trim(ConversationOrder::normalized(std::move(messages)), c.contextLength, projected, 0.75);
  // Noted after a possible compaction: it is the number of history messages that this request's
  // measurement will cover.
  const std::int64_t countedLength = static_cast<std::int64_t>(history_.size());

  std::int64_t budget = 0;
  if (c.maxReplyTokens) {
    budget = *c.maxReplyTokens;
  } else {
    std::int64_t used = 0;
    // Trusts the projection when there is one; otherwise, as after a compaction, the trimmed
    // messages and tools are estimated and scaled.
    if (counters_.lastPromptTokens && projected) {
      used = *projected;
    } else {
      used = static_cast<std::int64_t>(counters_.tokenScale *
                                       static_cast<double>(ContextTrimmer::estimatedTokens(messages) + toolTokens));
    }
    // The reply may fill what is left of the context up to the reply limit, but gets at least 256
    // tokens: with a context of 8192 and 8000 used, 192 is raised to 256.
    budget =
        std::max<std::int64_t>(256, std::min(c.contextLength - used, TurnRecovery::replyTokenLimit(c.contextLength)));
  }
  state.replyBudget = budget;

  std::optional<std::string> effort;
  std::optional<std::map<std::string, JSONValue>> templateSwitches;
  // With no level set, neither the effort nor the template switch is sent, which leaves both to
  // the engine.
  if (c.reasoningLevel) {
    if (auto text = OrvaneCore::effort(*c.reasoningLevel)) effort = std::string(*text);
    templateSwitches = std::map<std::string, JSONValue>{
        {"enable_thinking", JSONValue(*c.reasoningLevel != OrvaneCore::ReasoningLevel::off)}};
  }
  std::optional<std::vector<std::string>> stop;
  if (!native)
    stop = std::vector<std::string>(TextToolCalls::stopSequences.begin(), TextToolCalls::stopSequences.end());
  // In text style the tools travel in the system prompt and the history is rewritten to match, so
  // the request has no tool list.
  EngineKit::ChatRequest request(c.model, native ? messages : TextToolCalls::textHistory(messages), c.temperature,
                                 std::nullopt, budget, std::move(stop),
                                 native ? std::optional(state.offeredTools) : std::nullopt, std::nullopt,
                                 std::move(effort), std::move(templateSwitches));
  if (native && c.parallelReads) request.parallelToolCalls = true;
  request.grammar = state.grammar;
  // Estimated from the messages as sent and before the request is moved into the stream, so that
  // it can be compared with the engine's own count.
  const std::int64_t requestEstimate = ContextTrimmer::estimatedTokens(request.messages) + toolTokens;

  StepOutcome outcome;
  Reply reply;
  std::string reasoning;
  std::optional<conc::Instant> reasoningStart;
  std::optional<conc::Instant> reasoningEnd;
  ChatKit::RunawayGuard reasoningGuard;
  ChatKit::RunawayGuard textGuard;
  // In text style this one hides call markup from the user. In native style text is shown as it
  // comes, and the filter below serves just the guard against runaway text.
  TextToolCalls::StreamFilter shownFilter(native ? std::set<std::string>{} : state.offeredNames);
  TextToolCalls::StreamFilter guardFilter(state.offeredNames);
  ToolCallAssembler assembler;
  SpeedMeter meter;
  // Sets the end time when the reply stopped while still reasoning; an end already noted is kept.
  auto closeReasoning = [&] {
    if (reasoningStart && reasoningEnd) return;
    if (reasoningStart) reasoningEnd = clock().now();
  };

  auto stream = engine_->streamChat(std::move(request));
  try {
    while (auto chunk = co_await stream.next()) {
      if (chunk->promptProgress) emit(AgentEvents::PromptProgress{*chunk->promptProgress});
      if (chunk->finishReason) reply.finishReason = chunk->finishReason;
      if (!chunk->reasoning.empty()) {
        if (!reasoningStart) reasoningStart = clock().now();
        reasoning += chunk->reasoning;
        emit(AgentEvents::Reasoning{chunk->reasoning});
        // Stops reading at once when the reasoning runs away, rather than letting it use up the
        // reply budget.
        if (reasoningGuard.feed(chunk->reasoning)) {
          reply.reasoningRunaway = reasoningGuard.found;
          break;
        }
      }
      if (!chunk->content.empty()) {
        // The first text after the reasoning marks its end, so the time spent on the answer isn't
        // counted as reasoning.
        if (reasoningStart && !reasoningEnd) reasoningEnd = clock().now();
        reply.text += chunk->content;
        const std::string shown = native ? chunk->content : shownFilter.feed(chunk->content);
        if (!shown.empty()) emit(AgentEvents::Text{shown});
        // The guard sees the filtered text in both styles.
        const std::string guarded = native ? guardFilter.feed(chunk->content) : shown;
        if (!guarded.empty() && textGuard.feed(guarded)) {
          reply.textRunaway = textGuard.found;
          break;
        }
      }
      if (!chunk->toolCalls.empty()) {
        if (reasoningStart && !reasoningEnd) reasoningEnd = clock().now();
        assembler.add(chunk->toolCalls);
      }
      // Chunks with just progress or counts carry no output, so they don't count towards the
      // speed.
      if (!chunk->reasoning.empty() || !chunk->content.empty() || !chunk->toolCalls.empty()) {
        if (auto speed = meter.tick(clock().now())) emit(AgentEvents::Speed{*speed});
      }
      std::optional<std::int64_t> measured;
      // The prompt count from usage is preferred; the timings serve when a chunk has none.
      if (chunk->usage && chunk->usage->promptTokens) {
        measured = chunk->usage->promptTokens;
      } else if (chunk->timings) {
        measured = chunk->timings->contextUsed();
      }
      if (measured) {
        counters_.lastPromptTokens = measured;
        counters_.countedMessages = countedLength;
        // Corrects later estimates by how far this one was off: 3000 measured against 2000
        // estimated gives 1.5. The bounds turn 0.75 into 1.0 and 4.0 into 3.0, and an estimate of
        // zero is not divided by.
        if (requestEstimate > 0) {
          counters_.tokenScale =
              std::clamp(static_cast<double>(*measured) / static_cast<double>(requestEstimate), 1.0, 3.0);
        }
        emit(AgentEvents::Usage{*measured});
      }
      if (chunk->timings) {
        emit(AgentEvents::Timings{*chunk->timings});
        if (chunk->timings->predictedPerSecond) emit(AgentEvents::Speed{*chunk->timings->predictedPerSecond});
      }
    }
  } catch (...) {
    // Kept instead of rethrown, so the text received before the failure can be handed back with
    // it.
    outcome.error = std::current_exception();
  }
  // A stream that the cancelled task stopped ends without an error of its
  // own; it counts as the cancellation.
  if (!outcome.error && !reply.isRunaway() && co_await conc::isCancelled())
    outcome.error = std::make_exception_ptr(conc::CancellationError{});
  // Returns before the reasoning is closed and calls are read, so a failed step sends no
  // ReasoningFinished and runs no tool from half a reply.
  if (outcome.error) {
    outcome.partialText = std::move(reply.text);
    co_return outcome;
  }

  if (!reasoning.empty() && reasoningStart) {
    closeReasoning();
    const std::int64_t ms = millisecondsBetween(*reasoningStart, *reasoningEnd);
    if (reply.isRunaway()) {
      // One of the two is set whenever isRunaway holds here; it tells trimmed which repetition to
      // cut from the reasoning.
      const auto& kind = reply.reasoningRunaway ? *reply.reasoningRunaway : *reply.textRunaway;
      emit(AgentEvents::ReasoningFinished{ChatKit::RunawayGuard::trimmed(reasoning, kind), ms});
    } else {
      emit(AgentEvents::ReasoningFinished{reasoning, ms});
      // Counts finished reasoning; a runaway doesn't add to it.
      reasoningSteps_ += 1;
    }
  }
  // Tool calls gathered before a runaway are left behind, because the assembler is asked further
  // down.
  if (reply.isRunaway()) {
    outcome.reply = std::move(reply);
    co_return outcome;
  }

  reply.calls = assembler.calls();
  if (reply.calls.empty()) {
    // Falls back to calls the model wrote into its text. The id prefix holds the history's length,
    // such as "call_t12" with 12 messages.
    TextToolCalls::Parsed parsed =
        TextToolCalls::parse(reply.text, state.offeredNames, !native, "call_t" + std::to_string(history_.size()));
    // In native style, text that looks like a call may be plain prose or an example, so it counts
    // just when all the calls name offered tools.
    if (!parsed.calls.empty() && (!native || allCallsOffered(parsed.calls, state.offeredNames))) {
      reply.text = std::move(parsed.text);
      reply.calls = std::move(parsed.calls);
    }
  }
  if (!native) {
    // Text the filter kept back in case it was the start of a call. If no call came of it, it
    // belongs to the answer and is shown now.
    std::string held = std::exchange(shownFilter.held, {});
    if (reply.calls.empty() && !held.empty()) emit(AgentEvents::Text{std::move(held)});
  }
  outcome.reply = std::move(reply);
  co_return outcome;
}

}  // namespace AgentKit
