// The interface through which the agent routes reach the application, which
// owns projects, models and agent sessions. Every operation is awaited by the
// route; the implementation decides where its body runs.
#pragma once

#include <APIServerKit/agent/HeadlessAgentAPI.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>

#include <optional>
#include <string>
#include <vector>

namespace APIServerKit {

class HeadlessAgentBackend {
 public:
  using EventStream = conc::AsyncStream<HeadlessAgentAPI::ProgressEvent>;

  virtual ~HeadlessAgentBackend() = default;

  // The shell mode is already reduced to what the caller may have.
  virtual conc::Task<HeadlessAgentAPI::SessionResponse> createSession(HeadlessAgentAPI::CreateSessionRequest request,
                                                                      std::string shellMode,
                                                                      HeadlessAgentCaller caller) = 0;
  // Nothing when this caller has no such session.
  virtual conc::Task<std::optional<HeadlessAgentAPI::SessionStatus>> status(OrvaneCore::UUID id,
                                                                            HeadlessAgentCaller caller) = 0;
  virtual conc::Task<void> sendMessage(OrvaneCore::UUID id, std::string text, HeadlessAgentCaller caller) = 0;
  // `decision` is "approve" or "skip".
  virtual conc::Task<void> decide(OrvaneCore::UUID id, std::string decision, HeadlessAgentCaller caller) = 0;
  virtual conc::Task<void> stop(OrvaneCore::UUID id, HeadlessAgentCaller caller) = 0;
  virtual conc::Task<std::vector<HeadlessAgentAPI::Project>> projects() = 0;
  // A new stream of the session's progress, or nothing when this backend
  // doesn't stream events (the default) or the caller has no such session.
  virtual conc::Task<std::optional<EventStream>> events(OrvaneCore::UUID id, HeadlessAgentCaller caller);
};

}  // namespace APIServerKit
