// The chat flow's root state with the coding-agent calls installed: a home
// folder of its own, a folder panel that hands over scripted answers, a
// notification poster that records what it shows, and the registered
// controllers shut down and drained before the state goes.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppNotifications.hpp>
#include <Orvane/desktop/FolderChooser.hpp>

#include "ChatFlowFixture.hpp"
#include "ScriptedFilePanel.hpp"

namespace codingsessionstest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OrvaneCore::UUID;

// Answers each request with the next scripted folder (none: cancelled).
struct ScriptedFolderPanel : Orvane::FolderChooser {
  std::deque<std::optional<fs::path>> answers;
  std::vector<Orvane::FolderChooserRequest> requests;
  void choose(const Orvane::FolderChooserRequest& request, Completion done) override {
    requests.push_back(request);
    done(next(answers));
  }
  static std::optional<fs::path> next(std::deque<std::optional<fs::path>>& scripted) {
    if (scripted.empty()) return std::nullopt;
    auto answer = scripted.front();
    scripted.pop_front();
    return answer;
  }
};

struct RecordingPoster : Orvane::NotificationPoster {
  bool answers = true;
  std::vector<Orvane::UserNotification> shown;
  bool canPost() const override { return answers; }
  void post(const Orvane::UserNotification& n) override { shown.push_back(n); }
};

struct SessionsFixture : chatflowtest::ChatFlowFixture {
  fs::path home = folder.path() / "home";
  std::shared_ptr<ScriptedFolderPanel> panel = std::make_shared<ScriptedFolderPanel>();
  std::shared_ptr<filepaneltest::ScriptedFilePanel> files = std::make_shared<filepaneltest::ScriptedFilePanel>();

  explicit SessionsFixture(bool withLlamaBuild = false,
                           std::shared_ptr<const HardwareKit::HardwareSnapshot> hardware = nullptr,
                           const ServerMaker& makeServer = {})
      : chatflowtest::ChatFlowFixture(false, withLlamaBuild, std::move(hardware), makeServer) {
    fs::create_directories(home);
    state->homeFolder = home;
    state->folderChooser = panel;
    state->filePanel = files;
    settings.agentExplainerSeen.set(true);
    state->flows().agent.installAgentCalls();
  }

  ~SessionsFixture() {
    pumpUntil([&] { return state->agents.openingAgents.empty(); }, 10s);
    const auto all = state->agents.agents();
    for (const auto& [id, controller] : all) controller->shutDown();
    pumpUntil(
        [&] {
          for (const auto& [id, controller] : all) {
            if (controller->turnTask() && !controller->turnTask()->isDone()) return false;
            if (controller->consumer() && !controller->consumer()->isDone()) return false;
          }
          return true;
        },
        15s);
    state->agents.agents.set({});
  }

  // A project folder inside the home folder.
  fs::path projectFolder(const std::string& name) {
    const fs::path path = home / "code" / name;
    fs::create_directories(path);
    return path;
  }

  Orvane::AgentsState::Controllers controllers() const { return state->agents.agents(); }
  std::shared_ptr<Orvane::AgentController> controller(const UUID& thread) const {
    const auto all = state->agents.agents();
    const auto found = all.find(thread);
    return found == all.end() ? nullptr : found->second;
  }

  ChatKit::StoredProject addProject(const std::string& name) {
    auto project = value(state->flows().agent.addProjectFolder(projectFolder(name)));
    EXPECT_TRUE(project);
    return *project;
  }

  // A new session of the project, opened and selected; its thread id.
  UUID startSession(const ChatKit::StoredProject& project, bool isPrivate = false) {
    run(state->flows().agent.startSession(project, isPrivate));
    const auto selected = state->chats.selectedSessionID();
    EXPECT_TRUE(selected);
    return *selected;
  }

  // A session stored for the project without a controller.
  UUID storedSession(const ChatKit::StoredProject& project, bool isPrivate = false) {
    auto [thread, session] = store->startSession(project, "ask", isPrivate, std::nullopt, "Stored session");
    run(state->flows().chat.reloadThreads());
    return thread.id;
  }
};

}  // namespace codingsessionstest
