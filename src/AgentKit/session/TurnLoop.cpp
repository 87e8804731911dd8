// A turn of the agent: steps of model requests and tool calls until the turn
// ends with one reason; nudges when the model stops too early, queued user
// messages carrying a finished reply on, cut replies and failed streams.
#include <AgentKit/hooks/AgentHooks.hpp>
#include <AgentKit/session/TextToolCalls.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/session/TurnState.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Sleep.hpp>

#include <chrono>
#include <cmath>

namespace AgentKit {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;

namespace {

bool isBlankReply(std::string_view text) { return OrvaneCore::TextUnits::trimmed(text).empty(); }

// The type behind an exception_ptr can only be learned by rethrowing it. Null and other errors
// give false; the caller still holds the error.
bool isCancellationError(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const conc::CancellationError&) {
    return true;
  } catch (...) {}
  return false;
}

}  // namespace

conc::Task<TurnEnd> AgentSession::send(std::string text) {
  co_await conc::hopTo(executor_);
  // Checked after the hop and before anything is changed, so a message sent during a running turn
  // is not added to the history.
  if (isRunning_) co_return TurnEnd::engineError(std::string(busyText));
  counters_.turnCheckpoint.reset();
  addUserMessageNow(text);
  co_return co_await runTurn();
}

// Runs a turn on the history as it stands: unlike send(), it adds no user message and leaves the
// turn checkpoint alone.
conc::Task<TurnEnd> AgentSession::resume() {
  co_await conc::hopTo(executor_);
  if (isRunning_) co_return TurnEnd::engineError(std::string(busyText));
  co_return co_await runTurn();
}

conc::Task<TurnEnd> AgentSession::runTurn() {
  beginTurnNow();
  const auto startedAt = std::chrono::system_clock::now();
  const conc::Instant start = clock().now();

  const TurnEnd end = co_await turnLoop();

  // The loop stores the assistant message with its calls before running them, so a stop can leave
  // calls without a result.
  if (end.kind == TurnEnd::Kind::cancelled) answerOpenCalls("Not run: the user stopped the turn.");
  // Pauses, stops and errors do not run the turn-end hooks. The hooks run before the duration is
  // taken, so their time counts in the summary.
  if (end.kind == TurnEnd::Kind::finished && !configuration_.planMode) {
    for (const AgentHook& hook : AgentHooks::hooks(configuration_.hooks, AgentHook::Event::turnEnd, std::nullopt)) {
      // A turn-end hook's outcome changes nothing; it is only reported.
      AgentHooks::Context context;
      context.event = AgentHook::Event::turnEnd;
      (void)co_await runHook(hook, context);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(clock().now() - start).count();
  ChatKit::RunSummary summary;
  summary.startedAt = std::chrono::time_point_cast<ChatKit::Date::duration>(startedAt);
  summary.durationMs = std::max<std::int64_t>(0, std::llround(ms));
  summary.reasoningSteps = reasoningSteps_;
  summary.toolCalls = toolSteps_;
  emit(AgentEvents::RunSummary{summary});
  emit(AgentEvents::TurnEnded{end});
  endTurnNow();
  co_return end;
}

// Each pass is one step. A `continue` asks the model again, and every way out returns a single
// TurnEnd, which runTurn() reports.
conc::Task<TurnEnd> AgentSession::turnLoop() {
  const auto& c = configuration_;
  TurnState state;
  state.turnStart = clock().now();
  co_await prepareTurn(state);

  while (true) {
    if (co_await conc::isCancelled()) co_return TurnEnd::cancelled();
    // Paused time does not count as work. With a limit of 600 s, 700 s since the start and 150 s
    // paused give 550 s worked, so the turn goes on; its deadline is then 150 + 600 = 750 s after
    // the start.
    const auto worked = clock().now() - state.turnStart - state.pausedTime;
    if (std::chrono::duration<double>(worked) > c.maxTurnDuration) co_return TurnEnd::timeLimit();
    turnBudgetEnds_ =
        state.turnStart + state.pausedTime + std::chrono::duration_cast<conc::Duration>(c.maxTurnDuration);

    StepOutcome outcome = co_await runStep(state);
    if (!outcome.reply) {
      if (auto end = co_await recoverFromFailure(state, outcome)) co_return *end;
      continue;
    }
    const Reply& reply = *outcome.reply;

    // Tested before the calls are looked at, so a runaway reply runs none of them. For runaway
    // text the written calls are removed first, then the text is trimmed with the guard's finding.
    if (reply.isRunaway()) {
      std::string kept;
      if (reply.textRunaway) {
        const std::string withoutCalls = TextToolCalls::parse(reply.text, state.offeredNames, true).text;
        kept = ChatKit::RunawayGuard::trimmed(withoutCalls, *reply.textRunaway);
      } else {
        kept = std::string(OrvaneCore::TextUnits::trimmed(reply.text));
      }
      if (!kept.empty()) appendMessage(ChatMessage(ChatRole::assistant, kept));
      co_return TurnEnd::runawayReply();
    }

    std::vector<EngineKit::ChatToolCall> calls = reply.calls;
    const bool cut = reply.finishReason == "length";
    // A reply cut at its token limit may not run a half-written call.
    if (cut && hasMalformedArguments(calls)) calls.clear();

    if (!calls.empty()) {
      // Stored before the calls run, so that their results follow the message that asked for them.
      appendMessage(ChatMessage(ChatRole::assistant, reply.text, calls));
      if (auto end = co_await runReplyCalls(state, std::move(calls))) co_return *end;
      state.afterCompleteReply();
      // A completed tool step lets a later cut reply shrink the context again.
      state.lengthShrunk = false;
      continue;
    }

    bool cancelled = co_await conc::isCancelled();
    // A stopped turn skips the cut handling and reaches the cancelled branch below, which keeps
    // the partial text.
    if (cut && !cancelled) {
      if (auto end = co_await cutReply(reply, state)) co_return *end;
      continue;
    }

    const bool blank = isBlankReply(reply.text);
    // The nudge needs a tool result as the last message, so it applies where the model fell silent
    // after its tools ran. The blank reply itself is not stored.
    if (blank && !state.emptyNudged && state.admittedCalls >= 1 && !history_.empty() &&
        history_.back().role == ChatRole::tool && !cancelled) {
      history_.emplace_back(ChatRole::user, std::string(TurnRecovery::emptyReplyNudge));
      state.emptyNudged = true;
      state.afterCompleteReply();
      continue;
    }
    if (cancelled) {
      if (!reply.text.empty()) appendMessage(ChatMessage(ChatRole::assistant, reply.text));
      co_return TurnEnd::cancelled();
    }
    // A blank reply ends the turn unless queued messages can carry it on; a held queue does not
    // count.
    if (blank && (queued_.empty() || counters_.queueHeld)) co_return TurnEnd::noReply();
    appendMessage(ChatMessage(ChatRole::assistant, reply.text));

    // Both nudges concern work announced or claimed, so they need at least one admitted call. The
    // reply is already stored, so the nudge comes after it.
    if (!c.planMode && state.admittedCalls >= 1) {
      cancelled = co_await conc::isCancelled();
      if (!cancelled && !state.promiseNudged && TurnRecovery::announcesAction(reply.text)) {
        history_.emplace_back(ChatRole::user, std::string(TurnRecovery::promiseNudge));
        state.promiseNudged = true;
        state.afterCompleteReply();
        continue;
      }
      if (!cancelled && !state.commitNudged && state.offeredNames.contains("git_commit")) {
        // Only messages from the last request on are examined: index 4 of 9 messages copies the
        // five from 4 to 8. Without a request the whole history is taken.
        const std::size_t from = lastRequestIndex(history_).value_or(0);
        const std::vector<ChatMessage> thisTurn(history_.begin() + static_cast<std::ptrdiff_t>(from), history_.end());
        if (TurnRecovery::claimsCommit(reply.text, thisTurn)) {
          history_.emplace_back(ChatRole::user, std::string(TurnRecovery::commitNudge));
          state.commitNudged = true;
          state.afterCompleteReply();
          continue;
        }
      }
    }

    if (!takeQueuedNow()) co_return TurnEnd::finished();
    // Queued messages carry the turn on with a fresh budget of time and calls.
    state.turnStart = clock().now();
    // Must be reset together with turnStart: 150 s of old pauses would otherwise lengthen the new
    // budget by 150 s.
    state.pausedTime = {};
    state.admittedCalls = 0;
    state.callCounts.clear();
    state.afterCompleteReply();
  }
}

// Handles a cut reply with no calls to run. The partial text is kept so that the next step can
// build on it. An empty result means go on, which takes a successful context shrink; lengthShrunk
// prevents a second shrink in a row.
conc::Task<std::optional<TurnEnd>> AgentSession::cutReply(const Reply& reply, TurnState& state) {
  if (!isBlankReply(reply.text)) appendMessage(ChatMessage(ChatRole::assistant, reply.text));
  // At the ceiling the reply budget has no room left to grow, so shrinking the context would not
  // help.
  const bool atCeiling = state.replyBudget >= TurnRecovery::replyTokenLimit(configuration_.contextLength);
  if (atCeiling || state.lengthShrunk) co_return TurnEnd::replyLimit(state.replyBudget);
  if (!co_await shrinkContextNow()) co_return TurnEnd::replyLimit(state.replyBudget);
  emit(AgentEvents::Retrying{1, TurnRecovery::Failure::contextOverflow});
  state.lengthShrunk = true;
  state.afterCompleteReply();
  co_return std::nullopt;
}

// Decides whether a failed step is tried again (empty result) or ends the turn. The order matters:
// cancellation comes first so that a stop is never retried, then the two special cases, then the
// general classes.
conc::Task<std::optional<TurnEnd>> AgentSession::recoverFromFailure(TurnState& state, const StepOutcome& outcome) {
  const auto& c = configuration_;
  const std::exception_ptr& error = outcome.error;
  if (isCancellationError(error)) {
    if (!outcome.partialText.empty()) appendMessage(ChatMessage(ChatRole::assistant, outcome.partialText));
    co_return TurnEnd::cancelled();
  }
  if (co_await conc::isCancelled()) co_return TurnEnd::cancelled();

  const std::string message = TurnRecovery::message(error);
  // The server may reject the grammar itself. Dropping it lets the next step run without one, and
  // this branch cannot match again while it is unset. Once text has arrived, the failure is
  // handled below instead.
  if (state.grammar && outcome.partialText.empty() &&
      OrvaneCore::TextUnits::lowercased(message).find("grammar") != std::string::npos) {
    state.grammar.reset();
    co_return std::nullopt;
  }
  // Counting from 0, this allows two retries, reported as 1 and 2; a third failure goes on to the
  // classes below. The retry happens whether or not the context could be shrunk.
  if (state.parseRetries <= 1 && TurnRecovery::isToolCallParseFailure(error)) {
    if (state.replyBudget < TurnRecovery::replyTokenLimit(c.contextLength)) (void)co_await shrinkContextNow();
    emit(AgentEvents::Retrying{state.parseRetries + 1, TurnRecovery::Failure::fatal});
    state.parseRetries += 1;
    co_return std::nullopt;
  }
  switch (TurnRecovery::classify(error)) {
    case TurnRecovery::Failure::transient:
      // Each delay is used once: with two delays, positions 0 and 1 wait and retry, and position 2
      // ends the turn with the error.
      if (state.retryPosition < static_cast<std::int64_t>(c.retryDelays.size())) {
        emit(AgentEvents::Retrying{state.retryPosition + 1, TurnRecovery::Failure::transient});
        const auto delay = std::chrono::duration_cast<conc::Duration>(c.retryDelays[state.retryPosition]);
        try {
          co_await conc::sleepFor(delay, clock());
        } catch (const conc::CancellationError&) {
          // The wait ends early when the turn is stopped.
        }
        if (co_await conc::isCancelled()) co_return TurnEnd::cancelled();
        state.retryPosition += 1;
        co_return std::nullopt;
      }
      break;
    case TurnRecovery::Failure::contextOverflow:
      // The flag is tested first, so a second overflow does not shrink again while it is set. If
      // nothing can be shrunk, the error stands.
      if (!state.overflowShrunk && co_await shrinkContextNow()) {
        emit(AgentEvents::Retrying{1, TurnRecovery::Failure::contextOverflow});
        state.overflowShrunk = true;
        co_return std::nullopt;
      }
      break;
    case TurnRecovery::Failure::fatal: break;
  }
  // Reached when no retry is left. Text that had already arrived is kept in the history before the
  // turn ends.
  if (!outcome.partialText.empty()) appendMessage(ChatMessage(ChatRole::assistant, outcome.partialText));
  co_return TurnEnd::engineError(message);
}

}  // namespace AgentKit
