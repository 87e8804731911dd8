// The application's side of the local server's agent API: turns API requests
// into ordinary coding sessions (a project, a chat thread with its session
// record, a controller in the root state, a model loaded or to be loaded, a
// first turn), hides each session from every key but the one that started
// it, and keeps a progress feed per session. Every operation runs its body on
// the main executor, where the root state and the controllers live, and
// checks again after each await.
#pragma once

#include <APIServerKit/agent/HeadlessAgentBackend.hpp>

#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Executor.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace ChatKit {
struct StoredProject;
}
namespace EngineKit {
struct LoadedModel;
}

namespace Orvane {

class AppState;
class AgentController;
class AgentFlow;
class ChatFlow;
class HeadlessSessionFeed;

class HeadlessAgentBridge : public APIServerKit::HeadlessAgentBackend,
                            public std::enable_shared_from_this<HeadlessAgentBridge> {
 public:
  using UUID = OrvaneCore::UUID;
  using Caller = APIServerKit::HeadlessAgentCaller;

  explicit HeadlessAgentBridge(conc::Executor& main) : main_(main) {}
  // Set by the root state before launch ends; the state is held weakly, and
  // its flows are reached only while it is alive.
  void attach(const std::shared_ptr<AppState>& state, AgentFlow& agent, ChatFlow& chat) {
    state_ = state;
    agent_ = &agent;
    chat_ = &chat;
  }

  conc::Task<APIServerKit::HeadlessAgentAPI::SessionResponse> createSession(
      APIServerKit::HeadlessAgentAPI::CreateSessionRequest request, std::string shellMode, Caller caller) override;
  conc::Task<std::optional<APIServerKit::HeadlessAgentAPI::SessionStatus>> status(UUID id, Caller caller) override;
  conc::Task<void> sendMessage(UUID id, std::string text, Caller caller) override;
  conc::Task<void> decide(UUID id, std::string decision, Caller caller) override;
  conc::Task<void> stop(UUID id, Caller caller) override;
  conc::Task<std::vector<APIServerKit::HeadlessAgentAPI::Project>> projects() override;
  conc::Task<std::optional<EventStream>> events(UUID id, Caller caller) override;

  // The owner check of every per-session operation: the controller when the
  // caller started the session, or when nobody did and the caller is elevated.
  std::shared_ptr<AgentController> session(const UUID& id, const Caller& caller) const;
  // The session's progress feed, when it has one.
  std::shared_ptr<HeadlessSessionFeed> feed(const UUID& id) const;
  static bool isHiddenHomeFolder(const std::string& path, const std::filesystem::path& home);

 private:
  conc::Task<APIServerKit::HeadlessAgentAPI::SessionResponse> createOnMain(
      APIServerKit::HeadlessAgentAPI::CreateSessionRequest request, std::string shellMode, Caller caller);
  conc::Task<std::optional<APIServerKit::HeadlessAgentAPI::SessionStatus>> statusOnMain(UUID id, Caller caller);
  conc::Task<void> sendOnMain(UUID id, std::string text, Caller caller);
  conc::Task<void> decideOnMain(UUID id, std::string decision, Caller caller);
  conc::Task<void> stopOnMain(UUID id, Caller caller);
  conc::Task<std::vector<APIServerKit::HeadlessAgentAPI::Project>> projectsOnMain();
  conc::Task<std::optional<EventStream>> eventsOnMain(UUID id, Caller caller);
  conc::Task<ChatKit::StoredProject> resolveProject(
      std::shared_ptr<AppState> state, const APIServerKit::HeadlessAgentAPI::CreateSessionRequest& request);

  std::shared_ptr<HeadlessSessionFeed> makeFeed(const std::shared_ptr<AgentController>& controller);
  // Called while the root state is alive.
  void startTurn(const std::shared_ptr<AgentController>& controller, const std::string& text, const Caller& caller,
                 const EngineKit::LoadedModel& model);
  void prune();

  conc::Executor& main_;
  std::weak_ptr<AppState> state_;
  AgentFlow* agent_ = nullptr;
  ChatFlow* chat_ = nullptr;
  std::map<UUID, std::shared_ptr<HeadlessSessionFeed>> feeds_;
  std::map<UUID, std::string> owners_;
};

}  // namespace Orvane
