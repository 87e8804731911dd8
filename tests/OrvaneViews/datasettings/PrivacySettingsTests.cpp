// The privacy page's model over a root state whose telemetry hub records
// what would leave the application: the switch and its caption for each
// stored consent, what turning it off and on stores and sends before and
// after onboarding, the permission rows of this system, and the export.
#include <Orvane/Views/datasettings/PrivacySettingsModel.hpp>

#include <TelemetryKit/Telemetry.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryBridge.hpp>
#include <Orvane/Views/datasettings/PermissionRowsModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using Orvane::TelemetryConsent;
using OrvaneViews::PrivacySettingsModel;

class PrivacyPageTest : public ViewsTest::FreshHome {
 protected:
  // `stored`: the raw value under the consent key, none for a new installation.
  void open(std::optional<std::string> stored, bool onboarded) {
    // Lets a test open the page repeatedly. The page and state refer to the old settings, so they
    // are released and the executor is drained before `settings` is replaced below.
    page.reset();
    state.reset();
    main.runUntilIdle();
    // Written before `AppSettings` is built over the store, so the settings start from this value.
    // With no value given, the key is left untouched.
    if (stored) defaults.set("orvane.telemetryConsent", sys::SettingValue(*stored));
    settings = std::make_unique<Orvane::AppSettings>(defaults);
    if (onboarded) settings->onboardingStep.set(std::string("done"));
    state = makeRootState(defaults, *settings, main, clock, [this](Orvane::AppStateServices& services) {
      // The bridge leads to the fixture's hub, so what the page sends ends up in `backend`.
      services.telemetry = std::make_shared<Orvane::TelemetryBridge>(hub);
    });
    // The export is passed in as a callback; here it only counts its calls and writes nothing.
    page = std::make_unique<PrivacySettingsModel>(*state, state->flows().telemetry, [this] { ++exports; });
  }
  ~PrivacyPageTest() override {
    // Same order as in `open`: the page first, then the queued work while the state is still
    // there.
    page.reset();
    main.runUntilIdle();
  }
  std::vector<std::string> sent() const {
    // Keeps the names and drops the parameters. The list grows over the whole test, so later
    // checks repeat the earlier events.
    std::vector<std::string> out;
    for (const auto& [name, parameters] : backend->events()) out.push_back(name);
    return out;
  }
  // Reads the raw value from the store and not through `settings`, so it shows what was really
  // stored.
  std::optional<std::string> storedConsent() const { return defaults.string("orvane.telemetryConsent"); }

  sys::SettingsStore defaults{home() / "settings.json"};
  std::unique_ptr<Orvane::AppSettings> settings;
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<TelemetryKit::RecordingBackend> backend = std::make_shared<TelemetryKit::RecordingBackend>();
  // Hands the hub the one recording backend, which the tests then inspect. `backend` is declared
  // before the hub and so outlives it.
  TelemetryKit::Telemetry hub{TelemetryKit::Redactor{"/home/u1", std::nullopt, {}, true}, [this] { return backend; }};
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<PrivacySettingsModel> page;
  int exports = 0;
};

const QString thanks =
    QStringLiteral("Thank you. Turning this off takes effect immediately and stops completely at next launch.");
const QString nothingSent =
    QStringLiteral("Nothing is sent. Orvane doesn't start its analytics or crash reporting unless you turn this on.");

}  // namespace

TEST_F(PrivacyPageTest, TheSwitchIsOnOnlyForAGrantedConsent) {
  struct Case {
    const char* stored;
    bool on;
  };
  // "unknown" looks the same as "denied" on the page: only an explicit grant turns the switch on.
  for (const Case& c : {Case{"granted", true}, Case{"unknown", false}, Case{"denied", false}}) {
    SCOPED_TRACE(c.stored);
    // As the application stores it: the value with its migration marker.
    defaults.set(std::string(Orvane::AppSettings::telemetryMarkerKey), sys::SettingValue(true));
    open(std::string(c.stored), true);
    EXPECT_EQ(page->view()["sharing"].toBool(), c.on);
    EXPECT_EQ(page->view()["sharingCaption"].toString(), c.on ? thanks : nothingSent);
  }
  EXPECT_EQ(page->view()["privacyPolicyURL"].toString(), QStringLiteral("https://orvane.app/privacy#orvane-app"));
}

TEST_F(PrivacyPageTest, AfterOnboardingOffStoresDeniedAndOnStoresGrantedAndReportsTheLaunch) {
  open("unknown", true);
  // Refusing turns an undecided consent into a stored "denied", and the refusal itself sends no
  // event.
  page->setSharing(false);
  EXPECT_EQ(storedConsent(), "denied");
  EXPECT_FALSE(page->view()["sharing"].toBool());
  EXPECT_TRUE(sent().empty());

  page->setSharing(true);
  EXPECT_EQ(storedConsent(), "granted");
  EXPECT_TRUE(page->view()["sharing"].toBool());
  EXPECT_EQ(page->view()["sharingCaption"].toString(), thanks);
  EXPECT_EQ(sent(), (std::vector<std::string>{"app_open", "hardware_snapshot"}));

  // Off and on again: the launch again, the snapshot of this version not.
  page->setSharing(false);
  EXPECT_EQ(storedConsent(), "denied");
  page->setSharing(true);
  // Only the last entry is new: two events from the first grant, then one `app_open` from the
  // second.
  EXPECT_EQ(sent(), (std::vector<std::string>{"app_open", "hardware_snapshot", "app_open"}));
}

TEST_F(PrivacyPageTest, BeforeOnboardingTheChoiceIsOnlyStored) {
  // Onboarding isn't finished here, which is the only difference in setup that keeps the hub out
  // of it.
  open("denied", false);
  page->setSharing(true);
  EXPECT_EQ(storedConsent(), "granted");
  EXPECT_TRUE(page->view()["sharing"].toBool());
  page->setSharing(false);
  page->setSharing(true);
  // Checks `calls()` and not just the events, so any other call to the backend would fail the test
  // too.
  EXPECT_TRUE(backend->calls().empty());
  // The store says "granted" by now, but the hub hasn't been told and keeps its initial consent.
  EXPECT_EQ(hub.consent(), TelemetryKit::TelemetryConsent::unknown);
}

TEST_F(PrivacyPageTest, ListsTheNotificationsPermissionAloneAndExportsThroughItsSeam) {
  open(std::nullopt, true);
  // The cast gives null for an object of another type, so the assertion below guards the calls
  // that follow.
  auto* rows = qobject_cast<OrvaneViews::PermissionRowsModel*>(page->permissionRows());
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->rows().size(), 1);
  EXPECT_EQ(rows->rows()[0].toMap()["title"].toString(), QStringLiteral("Notifications"));
  page->exportDiagnostics();
  EXPECT_EQ(exports, 1);
}
