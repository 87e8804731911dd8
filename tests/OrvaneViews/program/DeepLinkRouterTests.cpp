// Opened links through the router on a root state in a fresh home: what each
// kind does in beginner and power mode and before the first-run setup, what
// reaches the usage reports, and what the "deeplink" log says.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <CatalogKit/Catalogue.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/Log.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/App/DeepLinkRouter.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/Onboarding.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneCore::DeepLinkTarget;
using OrvaneCore::SettingsSection;

// Keeps the deeplink-open events and drops every other kind, so the counts the tests check are not
// disturbed by whatever else the state reports.
struct LinkReports final : Orvane::Telemetry {
  std::vector<TelemetryKit::TelemetryEvent::DeeplinkOpen> opened;
  void report(const TelemetryKit::TelemetryEvent& event) override {
    if (const auto* link = std::get_if<TelemetryKit::TelemetryEvent::DeeplinkOpen>(&event.value))
      opened.push_back(*link);
  }
};

// Members are built in the order they are declared, before the constructor body runs: settings
// needs defaults, and makeRootState needs all of them. state is declared after them, so the
// fixture's hold on it is released first.
class DeepLinkRouterTest : public ViewsTest::FreshHome {
 protected:
  DeepLinkRouterTest() {
    // The services get the same LinkReports object the fixture holds, so a test reads reports
    // directly from it.
    state = makeRootState(defaults, settings, main, clock,
                          [&](Orvane::AppStateServices& services) { services.telemetry = reports; });
    state->openSettingsWindow = [this] { ++settingsOpened; };
    // The catalogue holds exactly one model, qwen3-8b; any other id in a link counts as unknown.
    CatalogKit::CatalogueState catalogue;
    catalogue.catalogue = CatalogKit::Catalogue{};
    CatalogKit::CatalogueModel known;
    known.id = "qwen3-8b";
    catalogue.catalogue->models.push_back(known);
    state->downloads.catalogue.set(catalogue);
    // Setup counts as finished by default; a test of the time before that sets the step back
    // itself.
    settings.onboardingStep.set(std::string("done"));
  }

  // Work the links started (the engine check after setup) runs out here.
  ~DeepLinkRouterTest() override { main.runUntilIdle(); }

  void open(const std::string& url) { OrvaneApp::DeepLinkRouter::handle(url, *state, log.logger("deeplink")); }

  // Joins the log files in the order the log lists them, reading them afresh on each call, so call
  // it after the links under test were opened. A file that cannot be read adds nothing.
  std::string logText() const {
    std::string text;
    for (const auto& file : log.files()) {
      std::ifstream in(file);
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<LinkReports> reports = std::make_shared<LinkReports>();
  // The lambda runs at once, while the members are being built; home() already works because the
  // base class is complete by then.
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = home() / "logs";
    o.toStandardError = false;
    return o;
  }()};
  std::shared_ptr<Orvane::AppState> state;
  int settingsOpened = 0;
};

TEST_F(DeepLinkRouterTest, AModelLinkDuringSetupIsHeldAndCarriedOutWhenSetupFinishes) {
  settings.onboardingStep.set(std::string("welcome"));
  open("orvane://model/qwen3-8b");
  EXPECT_TRUE(state->links.pendingDeepLink().has_value());
  EXPECT_FALSE(state->links.deepLinkTarget().has_value());
  EXPECT_FALSE(state->chats.screen().has_value()) << "nothing visible changes";
  EXPECT_TRUE(reports->opened.empty());

  // The held link is carried out within this call: the checks below pass without running the
  // executor in between.
  Orvane::Onboarding::finish(*state);
  EXPECT_FALSE(state->links.pendingDeepLink().has_value());
  ASSERT_TRUE(state->links.deepLinkTarget().has_value());
  EXPECT_EQ(std::get<DeepLinkTarget::Model>(state->links.deepLinkTarget()->kind).id, "qwen3-8b");
  EXPECT_EQ(state->chats.screen(), Orvane::SidebarItem::models());
  // One report for one link: holding it reported nothing, carrying it out did.
  ASSERT_EQ(reports->opened.size(), 1u);
}

TEST_F(DeepLinkRouterTest, HuggingFaceLinksNeedPowerMode) {
  settings.mode.set(Orvane::AppMode::beginner);
  open("orvane://hf/acme/tiny-model");
  EXPECT_EQ(state->links.deepLinkNotice(), std::string(OrvaneCore::DeepLinkNavigator::huggingFaceNeedsPowerNotice));
  EXPECT_FALSE(state->links.deepLinkTarget().has_value()) << "beginner mode only sets the notice";

  // Cleared by hand, so that an empty notice after the second open shows that power mode sets
  // none.
  state->links.deepLinkNotice.set(std::nullopt);
  settings.mode.set(Orvane::AppMode::power);
  open("orvane://hf/acme/tiny-model");
  EXPECT_FALSE(state->links.deepLinkNotice().has_value());
  EXPECT_EQ(state->chats.screen(), Orvane::SidebarItem::models());
  ASSERT_TRUE(state->links.deepLinkTarget().has_value());
  EXPECT_EQ(std::get<DeepLinkTarget::HuggingFace>(state->links.deepLinkTarget()->kind).repo, "acme/tiny-model");
}

TEST_F(DeepLinkRouterTest, SettingsAndModelLinksFollowTheMode) {
  struct Case {
    Orvane::AppMode mode;
    SettingsSection opened;
    std::optional<std::string> variant;
  };
  // The same two links run in both modes. In beginner mode settings/developer lands on general and
  // variant=q4 is dropped; in power mode both are kept.
  for (const auto& c : {Case{Orvane::AppMode::beginner, SettingsSection::general, std::nullopt},
                        Case{Orvane::AppMode::power, SettingsSection::developer, std::string("q4")}}) {
    SCOPED_TRACE(c.mode == Orvane::AppMode::power ? "power" : "beginner");
    settings.mode.set(c.mode);
    // The count carries over from one round to the next, so each round compares with its own
    // start: 0 to 1, then 1 to 2.
    const int before = settingsOpened;
    open("orvane://settings/developer");
    EXPECT_EQ(state->links.settingsTab(), c.opened);
    EXPECT_EQ(settingsOpened, before + 1);
    open("orvane://model/qwen3-8b?variant=q4");
    ASSERT_TRUE(state->links.deepLinkTarget().has_value());
    EXPECT_EQ(std::get<DeepLinkTarget::Model>(state->links.deepLinkTarget()->kind).variant, c.variant);
  }
}

// A model the catalogue does not know still opens the models screen (which
// shows it as unknown); its report names no catalogue model.
TEST_F(DeepLinkRouterTest, ReportsNameOnlyCatalogueModelsAndNoSessions) {
  open("orvane://model/qwen3-8b");
  open("orvane://model/not-in-the-catalogue");
  EXPECT_EQ(state->chats.screen(), Orvane::SidebarItem::models());
  EXPECT_EQ(std::get<DeepLinkTarget::Model>(state->links.deepLinkTarget()->kind).id, "not-in-the-catalogue");
  open("orvane://session/6F1C1A52-0B57-4F3C-9E55-2B1D6A0C8E11");
  ASSERT_EQ(reports->opened.size(), 2u) << "a session link is carried out without a report";
  ASSERT_TRUE(reports->opened[0].model.has_value());
  EXPECT_EQ(reports->opened[0].model->id, "qwen3-8b");
  ASSERT_TRUE(reports->opened[1].model.has_value());
  // The unknown model is reported as a local one with an empty id, so the text from the link does
  // not reach the report.
  EXPECT_EQ(reports->opened[1].model->kind, TelemetryKit::ModelRef::Kind::local);
  EXPECT_TRUE(reports->opened[1].model->id.empty());
}

TEST_F(DeepLinkRouterTest, TheSameLinkTwiceMakesTwoTargetsAndOpenIsMalformed) {
  open("orvane://model/qwen3-8b");
  // A copy, so the second open cannot change it. The two targets name the same model and differ in
  // their id, which tells a repeated link from the one before.
  const auto first = state->links.deepLinkTarget();
  open("orvane://model/qwen3-8b");
  ASSERT_TRUE(first && state->links.deepLinkTarget());
  EXPECT_NE(first->id, state->links.deepLinkTarget()->id);

  open("orvane://open");
  const std::string text = logText();
  EXPECT_NE(text.find("deeplink info: ignored malformed link"), std::string::npos) << text;
  EXPECT_NE(text.find("deeplink info: link kind=model"), std::string::npos) << text;
  // Both model links above carried this id, so its absence covers the whole log of this test.
  EXPECT_EQ(text.find("qwen3-8b"), std::string::npos) << "only the kind is logged";
}

}  // namespace
