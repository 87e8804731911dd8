// The developer page over a real server owner (no server: its state is set
// by the test), the file secret store and a real root state.
#pragma once

#include <cstdlib>
#include <memory>

#include <QVariantMap>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace ViewsTest {

// Puts a developer page model over a live root state, ready to use when the test body starts. The
// constructor switches the secret store to files before it makes the server controller, hands that
// controller to the root state, builds the page on the state's server flow and calls appear().
// Tests then read the page through v(), which asks the model for a new view at each call.
class DeveloperPageTest : public ViewsTest::FreshHome {
 protected:
  DeveloperPageTest() {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    server = std::make_shared<Orvane::APIServerController>(
        Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                            .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.developer-page"}},
        settings, main);
    state = makeRootState(defaults, settings, main, clock, server);
    page = std::make_unique<OrvaneViews::DeveloperSettingsModel>(*state, state->flows().server);
    page->appear();
  }
  ~DeveloperPageTest() override {
    // The page works on the state by reference, so it goes first; work still queued on main then
    // runs while the state and the server are alive.
    page.reset();
    main.runUntilIdle();
  }
  QVariantMap v() const { return page->view(); }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::DeveloperSettingsModel> page;
};

}  // namespace ViewsTest
