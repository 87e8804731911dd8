// The live agent section's tests: a real agent controller over a real chat
// store and the llama-server stand-in (the fixture of the controller's own
// tests), made the active session of a root state in a fresh home, and the
// section's view model over that state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agent/AgentLiveModel.hpp>

#include "../Orvane/AgentControllerFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace agentlivetest {

namespace fs = std::filesystem;
using agentcontrollertest::AgentHarness;
using agentcontrollertest::standIn;
using AgentKit::TurnEnd;
using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedText;
using OrvaneViews::AgentLiveModel;

class AgentLiveFixture : public ViewsTest::FreshHome {
 protected:
  AgentLiveFixture() {
    state = makeRootState(defaults, settings, h.main, clock);
    state->agents.agents.set({{h.threadID, h.controller}});
    state->setActiveThreadID(h.threadID);
    model = std::make_unique<OrvaneViews::AgentLiveModel>(*state, state->flows().agent,
                                                          OrvaneViews::recoveryFlows(state->flows()));
  }
  ~AgentLiveFixture() override {
    // The session's saves and a turn that an action started end first.
    h.pumpUntil([&] { return !h.controller->isRunning(); });
    auto save = h.controller->saveSession();
    h.pumpUntil([&] { return save.isDone(); });
    model.reset();
    state->agents.agents.set({});
    h.main.runUntilIdle();
  }

  void loadModel() { state->models.loadedModels.set({AgentHarness::model()}); }
  void startTurn(std::vector<nlohmann::json> replies, std::string text = "Go") {
    standIn().replies(replies);
    h.controller->runTurn(AgentHarness::model(), AgentHarness::settings(standIn().port()),
                          Orvane::AgentController::sending(std::move(text)));
  }

  AgentHarness h;
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::AgentLiveModel> model;
};

}  // namespace agentlivetest
