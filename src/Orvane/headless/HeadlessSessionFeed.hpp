// The progress channel of one session driven through the local server's agent
// API: turns the controller's progress into wire events, keeps the newest
// kept events of the current turn, hands each event to every follower at
// once, measures each model request and tells how the turn ended. Lives on
// the main thread; followers read their streams from anywhere.
#pragma once

#include <APIServerKit/agent/HeadlessAgentAPI.hpp>
#include <Orvane/agent/AgentController.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/Executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Orvane {

// The wire form of an action that waits for a decision.
APIServerKit::HeadlessAgentAPI::PendingApproval headlessPendingApproval(const AgentKit::PendingAction& action);

class HeadlessSessionFeed : public std::enable_shared_from_this<HeadlessSessionFeed> {
 public:
  using Event = APIServerKit::HeadlessAgentAPI::ProgressEvent;
  using Stream = conc::AsyncStream<Event>;
  using Date = std::chrono::system_clock::time_point;
  using Clock = std::function<Date()>;
  // The outcome of a turn: a status text and an optional error text.
  using StatusSource = std::function<std::pair<std::string, std::optional<std::string>>()>;

  static constexpr std::size_t historyLimit = 300;
  // Events waiting for one follower; a follower that falls this far behind
  // is let go (its stream ends) rather than holding memory without bound.
  static constexpr std::size_t followerBufferLimit = 4096;

  // `main` is the executor the feed lives on; followers that go away are
  // removed there.
  HeadlessSessionFeed(Clock clock, conc::Executor& main);

  void handle(const AgentController::Progress& progress);
  void beginLoading(const std::string& model);
  void loadFailed(const std::string& model, const std::string& message);
  void publish(const Event& event, bool keep);
  Stream subscribe();

  StatusSource status = [] { return std::pair<std::string, std::optional<std::string>>{"finished", std::nullopt}; };

  bool isActive = false;
  bool isPreparing = false;
  std::optional<std::string> failure;
  std::optional<APIServerKit::HeadlessAgentAPI::GenerationMetrics> metrics;
  const std::vector<Event>& history() const { return history_; }
  std::size_t followerCount() const { return subscribers_.size(); }

 private:
  void finish(const std::string& status, const std::optional<std::string>& error);
  void reset(bool keepHistory);
  void apply(const AgentKit::AgentEvent& event);
  void noteFirstToken();
  void restartRequestClock();

  Clock clock_;
  conc::Executor& main_;
  std::vector<Event> history_;
  std::map<OrvaneCore::UUID, Stream::Continuation> subscribers_;
  std::set<std::string> toolCalls_;
  std::optional<Date> requestStarted_;
  std::optional<double> firstToken_;
};

}  // namespace Orvane
