/*
 * Translates controller progress into wire events, all of which go out through publish(), which
 * stores the kept ones and yields to the current followers. A turn runs from a started progress,
 * which clears the old turn, through apply() for each agent event, to finished, which asks the
 * status source for the outcome and closes the streams. A model load may come first:
 * beginLoading() opens the feed early, and the following start keeps its history. isActive decides
 * what subscribe() gives: a replay followed by live events, or just the outcome.
 */
#include <Orvane/headless/HeadlessSessionFeed.hpp>

#include <Orvane/agent/ToolCallLabels.hpp>

#include <AgentKit/tools/AgentToolName.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <cmath>

namespace Orvane {

namespace {

using APIServerKit::HeadlessAgentAPI::GenerationMetrics;
using Event = HeadlessSessionFeed::Event;

std::string firstCharacters(const std::string& text, std::size_t count) {
  return std::string(OrvaneCore::TextUnits::leadingCharacters(text, count));
}

std::string outcomeText(AgentKit::ToolOutcome::Kind kind) {
  switch (kind) {
    case AgentKit::ToolOutcome::Kind::done: return "done";
    case AgentKit::ToolOutcome::Kind::failed: return "failed";
    case AgentKit::ToolOutcome::Kind::refused: return "refused";
    case AgentKit::ToolOutcome::Kind::skipped: return "skipped";
  }
  return "done";
}

}  // namespace

APIServerKit::HeadlessAgentAPI::PendingApproval headlessPendingApproval(const AgentKit::PendingAction& action) {
  // std::visit needs an overload for each alternative, so a new kind of pending action won't
  // compile until its wire form is added here.
  struct Visitor {
    const std::string& id;
    APIServerKit::HeadlessAgentAPI::PendingApproval operator()(const AgentKit::PlannedWrite& write) const {
      return {id, "file_change", write.summary};
    }
    APIServerKit::HeadlessAgentAPI::PendingApproval operator()(const AgentKit::PendingAction::Command& c) const {
      return {id, "command", c.command + " (in " + c.cwd + ")"};
    }
    APIServerKit::HeadlessAgentAPI::PendingApproval operator()(const AgentKit::PendingAction::ExternalTool& t) const {
      return {id, "external_tool", t.displayName + " " + firstCharacters(t.arguments, 400)};
    }
  };
  return std::visit(Visitor{action.callID}, action.kind);
}

HeadlessSessionFeed::HeadlessSessionFeed(Clock clock, conc::Executor& main) : clock_(std::move(clock)), main_(main) {}

void HeadlessSessionFeed::publish(const Event& event, bool keep) {
  if (keep) {
    // Makes room for one more: at 300 kept events, 300 - 300 + 1 = 1 is erased from the front, and
    // the push brings the count back to 300.
    if (history_.size() >= historyLimit)
      history_.erase(history_.begin(),
                     history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - historyLimit + 1));
    history_.push_back(event);
  }
  // Ids are collected first, because erasing from the map inside the loop would invalidate its
  // iterator.
  std::vector<OrvaneCore::UUID> behind;
  for (const auto& [id, continuation] : subscribers_)
    if (continuation.yield(event) == conc::YieldResult::dropped) behind.push_back(id);
  // A follower whose buffer is full has stopped reading: end its stream.
  for (const auto& id : behind) {
    // The continuation is copied out before its entry goes, so it can still be finished. An erase
    // posted later by the termination handler finds no entry and does nothing.
    auto continuation = subscribers_.at(id);
    subscribers_.erase(id);
    continuation.finish();
  }
}

void HeadlessSessionFeed::finish(const std::string& statusText, const std::optional<std::string>& error) {
  // The done event must go out while the followers are still registered; only then is the map
  // emptied and each stream closed.
  publish(Event::doneEvent(statusText, error), true);
  isActive = false;
  auto followers = std::exchange(subscribers_, {});
  for (const auto& [id, continuation] : followers) continuation.finish();
}

// Clearing the seen call ids lets a new turn announce ids that an earlier turn used.
void HeadlessSessionFeed::reset(bool keepHistory) {
  isActive = true;
  failure.reset();
  toolCalls_.clear();
  if (!keepHistory) history_.clear();
}

void HeadlessSessionFeed::beginLoading(const std::string& model) {
  // The feed counts as active from here, before any turn runs, so a follower that subscribes
  // during the load stays connected.
  isActive = true;
  failure.reset();
  toolCalls_.clear();
  history_.clear();
  isPreparing = true;
  publish(Event::modelLoadEvent(model, "loading"), true);
}

void HeadlessSessionFeed::loadFailed(const std::string& model, const std::string& message) {
  isPreparing = false;
  // Kept after the feed goes idle, so a later subscriber is told of the failed load instead of
  // getting the status source's answer.
  failure = message;
  publish(Event::modelLoadEvent(model, "failed"), true);
  finish("failed", message);
}

void HeadlessSessionFeed::handle(const AgentController::Progress& progress) {
  using Kind = AgentController::Progress::Kind;
  switch (progress.kind) {
    case Kind::event:
      if (progress.event) apply(*progress.event);
      break;
    case Kind::approvalNeeded:
      if (progress.action) publish(Event::approvalNeededEvent(headlessPendingApproval(*progress.action)), true);
      break;
    case Kind::started:
      // From idle, the history is cleared; after beginLoading() it is kept, so the loading event
      // stays in the replay; a start in the middle of an active turn resets nothing but the
      // request clock.
      if (!isActive || isPreparing) reset(isActive || isPreparing);
      isPreparing = false;
      restartRequestClock();
      break;
    case Kind::finished: {
      auto [text, error] = status();
      finish(text, error);
      break;
    }
  }
}

void HeadlessSessionFeed::restartRequestClock() {
  requestStarted_ = clock_();
  firstToken_.reset();
}

// Only the first output after a clock restart counts, whether text, reasoning or a tool call. A
// gap of 412.6 ms is stored as 413.
void HeadlessSessionFeed::noteFirstToken() {
  if (firstToken_ || !requestStarted_) return;
  const double ms = std::chrono::duration<double, std::milli>(clock_() - *requestStarted_).count();
  firstToken_ = std::round(ms);
}

void HeadlessSessionFeed::apply(const AgentKit::AgentEvent& event) {
  namespace E = AgentKit::AgentEvents;
  if (const auto* text = std::get_if<E::Text>(&event)) {
    noteFirstToken();
    // Text is passed on but not kept, so a follower that joins late doesn't get the earlier text
    // replayed, and text can't push tool events out of the history.
    publish(Event::textEvent(text->text), false);
  } else if (std::holds_alternative<E::Reasoning>(event)) {
    noteFirstToken();
  } else if (const auto* prefill = std::get_if<E::PromptProgress>(&event)) {
    publish(Event::prefillEvent(prefill->progress.processed, prefill->progress.total, prefill->progress.cache), true);
  } else if (const auto* call = std::get_if<E::ToolCall>(&event)) {
    noteFirstToken();
    // A call reported again under the same id is announced once per turn; external calls share
    // this set.
    if (!toolCalls_.insert(call->id).second) return;
    publish(Event::toolEvent(call->id, std::string(AgentKit::AgentToolNames::rawValue(call->invocation.toolName())),
                             toolCallLabel(call->invocation)),
            true);
  } else if (const auto* external = std::get_if<E::ExternalToolCall>(&event)) {
    noteFirstToken();
    if (!toolCalls_.insert(external->id).second) return;
    publish(Event::toolEvent(external->id, external->name,
                             external->name + " " + firstCharacters(external->arguments, 200)),
            true);
  } else if (const auto* result = std::get_if<E::ToolResult>(&event)) {
    publish(Event::toolResultEvent(result->id, result->name, outcomeText(result->outcome.kind)), true);
    // The next model request is timed from the tool's result, so the tool's running time doesn't
    // count towards the first token.
    restartRequestClock();
  } else if (const auto* timings = std::get_if<E::Timings>(&event)) {
    const auto& t = timings->timings;
    GenerationMetrics m;
    m.tokensPerSecond = t.predictedPerSecond;
    m.prefillTokensPerSecond = t.promptPerSecond;
    // The time measured here wins; the engine's prompt time stands in only when no first output
    // was seen.
    if (firstToken_)
      m.ttftMs = *firstToken_;
    else if (t.promptMs)
      m.ttftMs = std::round(*t.promptMs);
    m.promptTokens = t.promptN;
    m.completionTokens = t.predictedN;
    m.cachedTokens = t.cacheN;
    metrics = m;
    publish(Event::metricsEvent(m), true);
    restartRequestClock();
  }
}

HeadlessSessionFeed::Stream HeadlessSessionFeed::subscribe() {
  auto [stream, continuation] = Stream::make(conc::Buffering::oldest(followerBufferLimit));
  // An idle feed replays nothing: the follower gets a single done event and the stream ends.
  if (!isActive) {
    if (failure)
      continuation.yield(Event::doneEvent("failed", failure));
    else {
      auto [text, error] = status();
      continuation.yield(Event::doneEvent(text, error));
    }
    continuation.finish();
    return std::move(stream);
  }
  // The replay comes before registration, so old events precede live ones. At most 300 kept events
  // go into a buffer of 4096, so the replay itself can't overflow it.
  for (const auto& event : history_) continuation.yield(event);
  const auto id = OrvaneCore::UUID::random();
  subscribers_.emplace(id, continuation);
  // Streams may be dropped on another thread, so the erase is posted to the feed's executor. The
  // weak pointer keeps a follower from prolonging the feed's life; the executor is held by
  // reference and must outlive the streams.
  continuation.onTermination([weak = weak_from_this(), id, &main = main_](conc::Termination) {
    main.post([weak, id] {
      if (auto feed = weak.lock()) feed->subscribers_.erase(id);
    });
  });
  return std::move(stream);
}

}  // namespace Orvane
