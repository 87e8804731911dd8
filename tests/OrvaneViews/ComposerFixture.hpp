// What the composer's tests share: a root state over an in-memory chat store
// in the test's fresh home, on a manual main executor; listed threads, a
// project and a coding session with an idle agent controller; and a teardown
// that waits for the work they started.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "../ChatKit/turn/ScriptedEngine.hpp"
#include "ViewsTestEnvironment.hpp"
#include "support/PumpMain.hpp"

namespace ComposerTest {

class ComposerFixture : public ViewsTest::FreshHome {
 protected:
  ComposerFixture() {
    store = std::make_shared<ChatKit::ChatStore>(
        std::make_unique<ChatKit::EphemeralChatStore>(), std::make_unique<ChatKit::EphemeralChatStore>(), true,
        ChatKit::AttachmentStore(home() / "attachments" / "saved", home() / "attachments" / "private"));
    state = makeRootState(defaults, settings, main, clock, nullptr, store);
    // A title would take one of the scripted engine's replies.
    settings.modelWrittenTitles.set(false);
  }
  ~ComposerFixture() override {
    using namespace std::chrono_literals;
    state->agents.agents.set({});
    for (const auto& agent : agents) agent->shutDown();
    // Session saves run off the main executor, holding the store, and come
    // back to it: the fixture, the root state and each controller hold it.
    const auto holders = static_cast<long>(2 + agents.size());
    TestSupport::pumpUntil(
        main, [&] { return store.use_count() <= holders; }, 10s);
    if (const auto& running = state->tasks.generationTask()) running->cancel();
    TestSupport::pumpUntil(
        main,
        [&] {
          const auto& running = state->tasks.generationTask();
          return (!running || running->isDone()) && !state->tasks.stoppingTurn;
        },
        10s);
    // Store reads that a selection started come back to the main executor:
    // run them until no started work holds the state.
    TestSupport::pumpUntil(
        main, [&] { return state.use_count() == 1; }, 10s);
  }

  // The on-device route to a scripted engine, so that real turns run.
  std::shared_ptr<ChatKitTests::ScriptedEngine> useScriptedEngine(std::vector<ChatKitTests::ScriptedEngine::Script> s) {
    auto engine = std::make_shared<ChatKitTests::ScriptedEngine>(std::move(s));
    state->appleModel = [engine] { return Orvane::AppState::AppleModelResult(engine); };
    EXPECT_TRUE(state->flows().loading.useAppleOnDeviceModel());
    return engine;
  }
  // A stored chat, listed and selected, for real turns.
  ChatKit::ChatThread selectStoredChat() {
    using namespace std::chrono_literals;
    auto thread = store->createThread(false, std::nullopt, std::nullopt, "New chat");
    auto reload = conc::spawn(main, state->flows().chat.reloadThreads());
    EXPECT_TRUE(TestSupport::pumpUntil(
        main, [&] { return reload.isDone(); }, 10s));
    state->chats.selectedChatID.set(thread.id);
    main.runUntilIdle();
    return thread;
  }
  ChatKit::ChatThread listThread(bool isPrivate = false, std::optional<OrvaneCore::UUID> project = std::nullopt) {
    ChatKit::ChatThread thread(OrvaneCore::UUID::random(), "Chat", std::chrono::system_clock::now(), std::nullopt,
                               std::nullopt, std::nullopt, isPrivate, false, project);
    auto threads = state->chats.threads();
    threads.push_back(thread);
    state->chats.threads.set(threads);
    return thread;
  }
  ChatKit::StoredProject project(const std::filesystem::path& root) {
    const auto now = std::chrono::system_clock::now();
    ChatKit::StoredProject p(OrvaneCore::UUID::random(), "Orchard", root.string(), now, now);
    state->chats.projects.set({p});
    return p;
  }
  // A coding session of a project in `root` with an idle agent controller.
  std::shared_ptr<Orvane::AgentController> codingSession(const std::filesystem::path& root,
                                                         std::string shellMode = "ask") {
    std::filesystem::create_directories(root);
    const auto p = project(root);
    auto thread = listThread(false, p.id);
    state->chats.workMode.set(Orvane::WorkMode::code);
    state->chats.selectedSessionID.set(thread.id);
    ChatKit::StoredAgentSession stored;
    stored.threadID = thread.id;
    stored.permissionMode = "ask";
    stored.shellMode = std::move(shellMode);
    auto agent = Orvane::AgentController::make(thread.id, stored, AgentKit::ProjectRoot(root), store,
                                               home() / "sessions" / thread.id.uuidString(), main);
    agents.push_back(agent);
    state->agents.agents.set(Orvane::AgentsState::Controllers{{thread.id, agent}});
    return agent;
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<ChatKit::ChatStore> store;
  std::shared_ptr<Orvane::AppState> state;
  std::vector<std::shared_ptr<Orvane::AgentController>> agents;
};

}  // namespace ComposerTest
