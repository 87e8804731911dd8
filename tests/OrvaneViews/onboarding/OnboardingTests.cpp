// The first-run flow over a real root state with a real settings file: the
// stored step and its moves, "Back", the picks over the catalogue, the
// computer summary and the choice steps; then the real QML offscreen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <DownloadKit/DownloadManager.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/launch/Onboarding.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/telemetry/Telemetry.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/onboarding/OnboardingModel.hpp>
#include <Orvane/Views/datasettings/PermissionRowsModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ModelsFixture.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include "support/TestHub.hpp"

namespace {

using CatalogKit::UseCase;
using Orvane::AppMode;
using Orvane::OnboardingStep;
namespace Flow = Orvane::Onboarding;

// The notification service as the permission rows see it: answering or not,
// and how often it was asked.
struct ScriptedNotificationService {
  bool answers = false;
  int asked = 0;
  // A static coroutine that takes the service as a parameter: the pointer is copied into the
  // coroutine's frame, so it stays valid even if the callable that started it is gone. A coroutine
  // lambda would read its captures from the closure instead. The count goes up when the body runs.
  static conc::Task<Orvane::NotificationAuthorisation> check(ScriptedNotificationService* service) {
    ++service->asked;
    co_return service->answers ? Orvane::NotificationAuthorisation::authorised
                               : Orvane::NotificationAuthorisation::notDetermined;
  }
  // Replaces the check on one particular state, so it must come after build(), which makes a new
  // one. The callable keeps a pointer to this object, which therefore may not move, and nothing
  // may ask for the status once it is gone.
  void install(Orvane::AppState& state) {
    state.permissions().checks.notifications = [this] { return check(this); };
  }
};

// Records what the app reports instead of sending it. Reports are kept whatever the consent is,
// and consent() gives back the last value set, or unknown before the first, so a test can check
// both the order and the number of calls.
struct OnboardingTelemetry : Orvane::Telemetry {
  std::vector<TelemetryKit::TelemetryEvent> reports;
  std::vector<Orvane::TelemetryConsent> consents;
  void report(const TelemetryKit::TelemetryEvent& e) override { reports.push_back(e); }
  Orvane::TelemetryConsent consent() const override {
    return consents.empty() ? Orvane::TelemetryConsent::unknown : consents.back();
  }
  void setConsent(Orvane::TelemetryConsent consent) override { consents.push_back(consent); }
};

// Holds the flow model over a fresh root state. Tests move it through its own methods or by
// writing settings, then compare the flow's answers with the stored step, the settings file or the
// state.
class OnboardingTest : public ModelsTest::Fixture {
 protected:
  // Makes the state first and then the flow that refers into it. A test that builds more than once
  // must therefore drop the flow and then the state before the next call. Quitting only raises a
  // counter, so the test process keeps running.
  void build(std::function<std::optional<std::uint64_t>(const std::string&)> freeSpace = {}, bool withManager = false) {
    make(withManager);
    flow = std::make_unique<OrvaneViews::OnboardingModel>(
        *state, state->flows().loading, state->flows().downloads, state->flows().catalogue, state->flows().library,
        OrvaneViews::OnboardingModel::Services{.freeSpace = std::move(freeSpace), .quit = [this] { ++quits; }});
  }
  std::string stored() const { return settings.onboardingStep().value_or("<none>"); }
  // What a fresh read of the settings file holds under `key`.
  std::optional<std::string> onDisk(const std::string& key) const {
    // A second store over the same file sees just what has been written out, so a value that is
    // still only in memory fails the check.
    sys::SettingsStore reread(home() / "settings.json");
    Orvane::AppSettings again(reread);
    if (key == "step") return again.onboardingStep();
    if (key == "mode")
      return again.mode() ? std::optional(std::string(OrvaneCore::rawValue(*again.mode()))) : std::nullopt;
    // A key other than "step" and "mode" gives the same answer as an unset value, so a new key
    // needs its own branch above before a test can use it.
    return std::nullopt;
  }
  // A catalogue whose beginner picks for 16 GB are the given models.
  void catalogue(std::vector<CatalogKit::CatalogueEntry> entries, CatalogKit::BeginnerPicks picks) {
    // Fills two values that belong together: the catalogue, whose picks name models by id, and the
    // entries, which carry the chosen variant and the fit label. The new state has no lastError,
    // so calling this also ends an offline state set earlier in a test.
    CatalogKit::CatalogueState s;
    s.catalogue = CatalogKit::Catalogue{};
    s.catalogue->beginnerPicks["16"] = picks;
    for (const auto& e : entries) s.catalogue->models.push_back(e.model);
    state->downloads.catalogue.set(s);
    // Moved from last: the loop above still has to copy each model out of the entries into the
    // catalogue.
    state->downloads.catalogueEntries.set(std::move(entries));
  }

  // As a member of the derived fixture it is destroyed before the base fixture's state, which it
  // refers to.
  std::unique_ptr<OrvaneViews::OnboardingModel> flow;
  int quits = 0;
};

TEST_F(OnboardingTest, StoredStepResumesAndUnknownTextsShowWelcome) {
  build();
  EXPECT_EQ(flow->step(), "welcome") << "first launch";
  EXPECT_EQ(flow->back(), "");
  struct Case {
    std::optional<std::string> stored;
    std::optional<AppMode> mode;
    const char* step;
    int iconFill;
  };
  // An unset or unknown text shows welcome. "consent" has no page here and leads to the model step
  // of the mode, with an unset mode treated like beginner. The icon fill runs from 0 to 4 twice:
  // welcome to permissions, then model (0), downloading (1), importModels (2), starters (3) and
  // done (4).
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "welcome", 0},
      {"bogus", std::nullopt, "welcome", 0},
      {"consent", AppMode::power, "importModels", 0},
      {"consent", AppMode::beginner, "model", 0},
      {"consent", std::nullopt, "model", 0},
      {"mac", std::nullopt, "mac", 1},
      {"mode", std::nullopt, "mode", 2},
      {"useCase", std::nullopt, "useCase", 3},
      {"permissions", AppMode::power, "permissions", 4},
      {"model", std::nullopt, "model", 0},
      {"downloading", std::nullopt, "downloading", 1},
      {"importModels", AppMode::power, "importModels", 2},
      {"starters", std::nullopt, "starters", 3},
      {"done", std::nullopt, "done", 4},
  };
  for (const auto& c : cases) {
    settings.mode.set(c.mode);
    settings.onboardingStep.set(c.stored);
    // Lets the work queued by both settings finish before the flow is read. Mode and step are set
    // together first, since a "consent" case depends on the two of them.
    main.runUntilIdle();
    EXPECT_EQ(flow->step().toStdString(), c.step) << c.stored.value_or("<none>");
    EXPECT_EQ(flow->iconFill(), c.iconFill) << c.stored.value_or("<none>");
  }
}

TEST_F(OnboardingTest, BranchesByModeAndUseCaseWithBackTargets) {
  build();
  flow->goTo("welcome");
  flow->goTo("mac");
  // Checked without running the executor: goTo() has to write the file before it returns, so that
  // an app closed right after the click resumes on this step.
  EXPECT_EQ(onDisk("step"), "mac") << "Get Started is stored in the settings file";
  EXPECT_EQ(flow->back(), "welcome");
  flow->goTo("mode");
  EXPECT_EQ(flow->mode(), "") << "no card is selected at first";
  flow->chooseMode("beginner");
  EXPECT_EQ(onDisk("mode"), "beginner");
  EXPECT_EQ(stored(), "useCase");
  flow->goBack();
  EXPECT_EQ(stored(), "mode");
  EXPECT_EQ(flow->mode(), "beginner") << "going back keeps the choice";
  // Choosing the card that is already selected must still move on to the use case, which the next
  // lines start from.
  flow->chooseMode("beginner");

  flow->chooseUseCase("chat");
  EXPECT_EQ(stored(), "model") << "chat skips the permissions";
  EXPECT_EQ(flow->back(), "useCase");
  EXPECT_TRUE(Flow::permissions(settings).empty());
  // The second round starts from "model", where the first one ended: chooseUseCase() stores the
  // use case and the next step whatever step is current. With permissions to show, Back from the
  // model step leads to them instead of to the use case.
  for (const char* useCase : {"coding", "both"}) {
    flow->chooseUseCase(useCase);
    EXPECT_EQ(stored(), "permissions") << useCase;
    EXPECT_EQ(flow->back(), "useCase");
    ASSERT_EQ(Flow::permissions(settings).size(), 1u);
    EXPECT_EQ(Flow::permissions(settings)[0].kind, OrvaneCore::AppPermission::Kind::notifications);
    flow->goTo("model");
    EXPECT_EQ(flow->back(), "permissions") << useCase;
  }

  // A power user: mode, permissions, then the import step, never the use case.
  settings.useCase.set(std::nullopt);
  flow->goTo("mode");
  flow->chooseMode("power");
  EXPECT_EQ(stored(), "permissions");
  EXPECT_EQ(flow->back(), "mode");
  EXPECT_EQ(Flow::modelStepForMode(settings), OnboardingStep::importModels);
  // Chat is the use case that empties the permission list for a beginner, which makes it the
  // telling one to try with a power user.
  settings.useCase.set(UseCase::chat);
  EXPECT_FALSE(Flow::permissions(settings).empty()) << "every power user sees the permissions";
  flow->goTo("importModels");
  EXPECT_EQ(flow->back(), "permissions");

  flow->goTo("nonsense");
  EXPECT_EQ(stored(), "importModels") << "an unknown target does nothing";
}

TEST_F(OnboardingTest, MovingOnToStartersFinishesOnceTheyWereOffered) {
  build();
  // Reaching the starters step does not itself set startersOffered. The flag is what decides the
  // next call: false leads to "starters", true leads straight to "done".
  flow->moveOnToStarters();
  EXPECT_EQ(stored(), "starters");
  EXPECT_FALSE(settings.startersOffered());
  settings.startersOffered.set(true);
  flow->moveOnToStarters();
  EXPECT_EQ(stored(), "done");
  EXPECT_EQ(onDisk("step"), "done");

  // Back to a middle step with the flag cleared, so that both the "done" step and the flag seen
  // below must come from finish() and not from the lines above.
  settings.onboardingStep.set("model");
  settings.startersOffered.set(false);
  flow->finish();
  main.runUntilIdle();
  EXPECT_EQ(stored(), "done");
  EXPECT_TRUE(settings.startersOffered()) << "finishing stores that starters were offered";
}

TEST_F(OnboardingTest, PicksFollowTheCatalogueAndFallBack) {
  build();
  EXPECT_FALSE(Flow::defaultPick(*state)) << "no catalogue, no pick";
  auto chat = entry(model("chat-model", {variant("chat-q4", "llama.cpp", 3'000'000'000)}), FitKit::FitLabel::runsGreat);
  auto coder = entry(model("coder", {variant("coder-q4", "llama.cpp", 3'000'000'000),
                                     variant("coder-q8", "llama.cpp", 6'000'000'000)}),
                     FitKit::FitLabel::runsGreat);
  // Needed for the coding pick: a coder without an agent entry is passed over, as the end of
  // PickByMemoryTierAndUseCase shows.
  coder.model.worksWithAgent = {"agent"};
  // The three picks are for chat, coding and both, in that order. Chat and both name the same
  // model here, so only the coding use case can give "coder".
  catalogue({chat, coder}, {"chat-model", "coder", "chat-model"});
  EXPECT_EQ(Flow::defaultPick(*state)->id(), "chat-model") << "an unset use case means chat";
  settings.useCase.set(UseCase::coding);
  EXPECT_EQ(Flow::defaultPick(*state)->id(), "coder");
  // The use case is still coding, so getting the chat model back shows that a stored pick goes
  // before the default.
  settings.onboardingPickVariantID.set("chat-q4");
  EXPECT_EQ(Flow::pick(*state)->id(), "chat-model");
  // coder-q8 is the second variant of its model. The lookup has to go through all variants of an
  // entry and not just compare the first one.
  settings.onboardingPickVariantID.set("coder-q8");
  EXPECT_EQ(Flow::pick(*state)->id(), "coder") << "any variant of an entry names it";
  settings.onboardingPickVariantID.set("gone-q4");
  EXPECT_EQ(Flow::pick(*state)->id(), "coder") << "a lost variant falls back to the default pick";
  settings.onboardingPickVariantID.set(std::nullopt);
  EXPECT_EQ(Flow::pick(*state)->id(), "coder");
}

TEST_F(OnboardingTest, ComputerSummaryRowsAndMemoryMessages) {
  struct Case {
    std::int64_t gib;
    const char* memory;
    const char* message;
  };
  // 24 and 32 GB share one message while 8, 16 and 64 GB each have their own. The values between
  // these five are not tested, so moving a limit there would go unnoticed.
  const std::vector<Case> cases = {
      {16, "16 GB", "Memory is what limits AI models. 16 GB runs most everyday models well."},
      {8, "8 GB", "Memory is what limits AI models. With 8 GB, small and quick models run best."},
      {24, "24 GB", "Memory is what limits AI models. You have room for capable mid-size models."},
      {32, "32 GB", "Memory is what limits AI models. You have room for capable mid-size models."},
      {64, "64 GB", "Memory is what limits AI models. You have room for large, highly capable models."},
  };
  for (const auto& c : cases) {
    // Set before build(), because the state takes its hardware from the fixture when it is made. A
    // change after that would not reach the summary.
    hardware = HardwareKit::HardwareSnapshot::reference(c.gib, std::nullopt, 8);
    hardware.chipName = "AMD Ryzen 7 7840U";
    build([](const std::string&) { return std::optional<std::uint64_t>(1'500'000'000'000); });
    const auto rows = flow->summaryRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toMap()["value"].toString(), "AMD Ryzen 7 7840U");
    EXPECT_EQ(rows[1].toMap()["title"].toString(), "Memory");
    EXPECT_EQ(rows[1].toMap()["value"].toString().toStdString(), c.memory);
    // 1,500,000,000,000 bytes divided by 1,000,000,000 gives 1500: disk sizes use decimal units
    // and do not go on to TB. The memory row is different and shows the 16 GiB of the first case
    // as "16 GB".
    EXPECT_EQ(rows[2].toMap()["value"].toString(), "1500 GB");
    EXPECT_EQ(flow->memoryMessage().toStdString(), c.message);
    // The flow refers into the state, so it goes first. Both are dropped so that the next case
    // builds on its own hardware.
    flow.reset();
    state.reset();
  }
}

TEST_F(OnboardingTest, FreeDiskFromTheVolumeThenTheSnapshot) {
  struct Case {
    std::optional<std::uint64_t> volume, snapshot;
    const char* shown;  // nullptr: no row
  };
  // The volume's answer wins whenever there is one: the first case shows 250 MB and not the
  // snapshot's 9 bytes. Otherwise the snapshot is used, with 12,340,000,000 bytes cut to 12.3 GB.
  // Without either value the row is left out instead of showing a zero.
  const std::vector<Case> cases = {
      {250'000'000, 9, "250 MB"},
      {12'340'000'000, std::nullopt, "12.3 GB"},
      {std::nullopt, 12'340'000'000, "12.3 GB"},
      {std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    hardware.freeDiskBytes = c.snapshot;
    std::string asked;
    // The lambda writes to the local variable asked, so the flow that owns it must be gone before
    // this round ends; the reset at the bottom of the loop sees to that.
    build([&, volume = c.volume](const std::string& folder) {
      asked = folder;
      return volume;
    });
    // No summary has been requested yet at this point: the free space is asked for while the flow
    // model is being built.
    EXPECT_EQ(asked, (home() / "models").string()) << "the models folder's volume is asked";
    const auto rows = flow->summaryRows();
    if (!c.shown) {
      EXPECT_EQ(rows.size(), 2);
    } else {
      ASSERT_EQ(rows.size(), 3);
      EXPECT_EQ(rows[2].toMap()["title"].toString(), "Free disk");
      EXPECT_EQ(rows[2].toMap()["value"].toString().toStdString(), c.shown);
    }
    flow.reset();
    state.reset();
  }
}

TEST_F(OnboardingTest, MemorySwitchDefaultsByModeAndFollowsChatHistory) {
  build();
  settings.mode.set(AppMode::beginner);
  main.runUntilIdle();
  // Nothing is stored yet, so the switch shows the default of the mode: off for a beginner, on for
  // a power user.
  EXPECT_FALSE(flow->memoryOn());
  settings.mode.set(AppMode::power);
  main.runUntilIdle();
  EXPECT_TRUE(flow->memoryOn());
  settings.mode.set(AppMode::beginner);
  flow->setMemoryOn(true);
  main.runUntilIdle();
  EXPECT_TRUE(flow->memoryOn());
  EXPECT_EQ(settings.memoryEnabled(), true);
  // The presence of the key is tested as well as its value: a default that was merely computed
  // would leave no key behind. The value lives in the defaults, not in the settings file that
  // onDisk() reads.
  EXPECT_TRUE(defaults.contains("orvane.memory.enabled"));
  EXPECT_TRUE(defaults.boolean("orvane.memory.enabled"));
  settings.historyEnabled.set(false);
  // Off and then on again: the stored value was already true, so a single setMemoryOn(true) would
  // pass even if it wrote nothing.
  flow->setMemoryOn(false);
  flow->setMemoryOn(true);
  main.runUntilIdle();
  EXPECT_FALSE(flow->memoryOn()) << "without chat history the switch shows off";
  EXPECT_EQ(settings.memoryEnabled(), true) << "the stored value still changes";
}

TEST_F(OnboardingTest, GateOnlyForTheScriptedStatus) {
  build();
  EXPECT_FALSE(flow->showsGate()) << "this computer never sets the status";
  // The error is written into the state by hand, as no code path on this platform raises it. The
  // gate follows the status and not a check of the hardware.
  state->status.status.set(
      Orvane::StatusItem::error(OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::unsupportedMac)));
  main.runUntilIdle();
  EXPECT_TRUE(flow->showsGate());
  EXPECT_FALSE(flow->gateDetail().isEmpty());
}

TEST_F(OnboardingTest, PickByMemoryTierAndUseCase) {
  struct Case {
    double gib;
    const char* tier;
  };
  // 15.995 GiB stands for a computer that reports a little less than its nominal 16 and must still
  // land in tier "16". 7 goes up to "8", and 192 falls into the open top tier "128+".
  for (const auto& c : std::vector<Case>{{15.995, "16"}, {7, "8"}, {192, "128+"}}) {
    hardware.physicalMemoryBytes = static_cast<std::uint64_t>(c.gib * 1024 * 1024 * 1024);
    build();
    auto m = entry(model("m-" + std::string(c.tier), {variant("v", "llama.cpp", 3'000'000'000)}),
                   FitKit::FitLabel::runsGreat);
    CatalogKit::CatalogueState s;
    s.catalogue = CatalogKit::Catalogue{};
    // Just the expected tier gets picks. Had the memory been sorted into another tier, there would
    // be no pick at all and the assertion below would fail, instead of passing with a model from a
    // neighbouring tier.
    s.catalogue->beginnerPicks[c.tier] = {m.id(), m.id(), m.id()};
    s.catalogue->models.push_back(m.model);
    state->downloads.catalogue.set(s);
    state->downloads.catalogueEntries.set({m});
    ASSERT_TRUE(Flow::defaultPick(*state)) << c.gib;
    EXPECT_EQ(Flow::defaultPick(*state)->id(), m.id());
    flow.reset();
    state.reset();
  }
  // Coding without agent variants falls back to both.
  hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8);
  build();
  auto chat = entry(model("chat", {variant("chat-q4", "llama.cpp", 3'000'000'000)}), FitKit::FitLabel::runsGreat);
  // worksWithAgent stays empty here, unlike the coder in PicksFollowTheCatalogueAndFallBack, so
  // the coding pick is passed over and the third pick, the one for both uses, takes its place.
  auto coder = entry(model("coder", {variant("coder-q4", "llama.cpp", 3'000'000'000)}), FitKit::FitLabel::runsGreat);
  auto both = entry(model("both", {variant("both-q4", "llama.cpp", 3'000'000'000)}), FitKit::FitLabel::runsGreat);
  catalogue({chat, coder, both}, {"chat", "coder", "both"});
  settings.useCase.set(UseCase::coding);
  EXPECT_EQ(Flow::defaultPick(*state)->id(), "both");
}

TEST_F(OnboardingTest, DownloadBlockers) {
  make(true);
  const auto fits = entry(model("fits", {variant("fits-q4", "llama.cpp", 3'000'000'000)}), FitKit::FitLabel::runsGreat);
  // 3,150,000,000 is the variant's 3,000,000,000 bytes plus 5 percent, and another 500,000,000
  // must stay free: 3,650,000,000 in all. Exactly that much passes, and one byte less is blocked.
  const std::uint64_t needed = 3'150'000'000 + 500'000'000;
  EXPECT_EQ(Flow::downloadBlocker(*state, fits, needed), std::nullopt) << "exactly enough";
  EXPECT_EQ(Flow::downloadBlocker(*state, fits, std::nullopt), std::nullopt) << "unreadable free space";
  // Both sizes read 3.6 GB because 3,650,000,000 and 3,649,999,999 come out alike with one
  // decimal. The decision itself is made on the exact bytes.
  EXPECT_EQ(Flow::downloadBlocker(*state, fits, needed - 1),
            "Not enough disk space: this needs 3.6 GB and 3.6 GB is free. Free up some space or move the models "
            "folder in Settings \u2192 Storage.");
  // The disk has just enough room in both cases, so the message can only come from the fit. A
  // tight fit blocks the download just as a model that is too big does.
  for (const auto label : {FitKit::FitLabel::tight, FitKit::FitLabel::tooBig})
    EXPECT_EQ(Flow::downloadBlocker(*state, entry(fits.model, label), needed),
              "This model needs more memory than this computer has.");
  // Already in the library: nothing blocks it, whatever the space.
  state->models.libraryModels.set({localModel("fits-q4")});
  // Zero free bytes is a real reading, unlike the nullopt above, and would block any download. The
  // library check has to come before the disk check.
  EXPECT_EQ(Flow::downloadBlocker(*state, fits, 0), std::nullopt);

  // The state uses the manager, so it goes first; the manager is then suspended before it is
  // destroyed. The new state also starts with an empty library, otherwise the rule above would
  // answer before the missing manager could.
  state.reset();
  manager->suspendForQuit();
  manager.reset();
  make(false);
  EXPECT_EQ(Flow::downloadBlocker(*state, fits, needed),
            "Downloads aren\u2019t available right now. Try restarting Orvane.");
}

TEST_F(OnboardingTest, RecommendedStepButtons) {
  // One TiB free and a real manager, so that neither the disk nor unavailable downloads can turn a
  // button off. What is off below is then due to the catalogue, the fit or the offline state.
  build([](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); }, true);
  // Writes the buttons as one list in their order, with "(off)" added to a disabled one, so a
  // single comparison covers presence, order and state.
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& a : flow->modelActions())
      out.push_back(a.toMap()["id"].toString().toStdString() + (a.toMap()["enabled"].toBool() ? "" : "(off)"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(), V{"another"}) << "no catalogue: only Choose Another Model";
  EXPECT_TRUE(flow->recommendation().isEmpty());

  // The sizes sit right on the limits: big has exactly 5,000,000,000 bytes, small1 and small2 have
  // 2,000,000,000 each, and under has one byte less. under comes earlier in the list and has the
  // better fit label, so only its size can keep it from being the quick start.
  auto big = entry(model("big", {variant("big-q4", "llama.cpp", 5'000'000'000)}), FitKit::FitLabel::runsGreat);
  auto small1 = entry(model("small1", {variant("small1-q4", "llama.cpp", 2'000'000'000)}), FitKit::FitLabel::runsOK);
  auto small2 = entry(model("small2", {variant("small2-q4", "llama.cpp", 2'000'000'000)}), FitKit::FitLabel::runsOK);
  auto under = entry(model("under", {variant("under-q4", "llama.cpp", 1'999'999'999)}), FitKit::FitLabel::runsGreat);
  catalogue({big, under, small1, small2}, {"big", "big", "big"});
  main.runUntilIdle();
  EXPECT_EQ(ids(), (V{"another", "download"})) << "5,000,000,000 bytes is small enough";
  EXPECT_EQ(flow->recommendation()["size"].toString(), "about 5.0 GB");
  EXPECT_EQ(flow->recommendation()["speed"].toString(), "about 20 tok/s");

  // One byte over the limit is enough to bring in the quick start. The entry keeps its own copy of
  // the variant, so that is renewed from the model on the next line; otherwise the two would give
  // different sizes. The catalogue is filled again too, since it holds copies of the entries.
  big.model.variants[0].files[0].sizeBytes += 1;
  big.variant = big.model.variants[0];
  catalogue({big, under, small1, small2}, {"big", "big", "big"});
  main.runUntilIdle();
  EXPECT_EQ(ids(), (V{"another", "quickStart", "bestForComputer"}));
  EXPECT_EQ(flow->quickStart()["name"].toString(), "Model small1")
      << "ties go to the earlier; one byte under 2 GB never";

  // Offline: the cached recommendation stays, downloads are off.
  auto offline = state->downloads.catalogue();
  // Starts from a copy of the current state and only adds the error, so the picks stay known. That
  // is what lets the recommendation remain while its buttons are off.
  offline.lastError = CatalogKit::CatalogueError::offline();
  state->downloads.catalogue.set(offline);
  state->downloads.catalogueEntries.set({big, under, small1, small2});
  main.runUntilIdle();
  EXPECT_TRUE(flow->catalogueOffline());
  EXPECT_FALSE(flow->recommendation().isEmpty());
  EXPECT_EQ(ids(), (V{"another", "quickStart(off)", "bestForComputer(off)"}));

  // A tight fit shows too big and blocks the download.
  auto tight = entry(model("tight", {variant("tight-q4", "llama.cpp", 3'000'000'000)}), FitKit::FitLabel::tight);
  // This also replaces the offline state, so the button that is off below is due to the fit alone.
  // The card knows no "tight": it shows such a model as too big.
  catalogue({tight}, {"tight", "tight", "tight"});
  main.runUntilIdle();
  EXPECT_EQ(flow->recommendation()["fit"].toString(), "tooBig");
  EXPECT_EQ(flow->recommendation()["blocker"].toString(), "This model needs more memory than this computer has.");
  EXPECT_EQ(ids(), (V{"another", "download(off)"}));

  // Already in the library: Start Chatting, even with a quick start.
  catalogue({big, small1}, {"big", "big", "big"});
  // big is still one byte over the limit and small1 is still there to be the quick start, so
  // without the library entry three buttons would show. Owning the pick goes before the quick
  // start.
  state->models.libraryModels.set({localModel("big-q4")});
  main.runUntilIdle();
  EXPECT_EQ(ids(), (V{"another", "startChatting"}));

  // Choose Another Model: the models screen, then starters or the end.
  flow->modelAction("another");
  EXPECT_EQ(state->chats.screen(), Orvane::SidebarItem::models());
  EXPECT_EQ(stored(), "starters");
  settings.startersOffered.set(true);
  flow->modelAction("another");
  EXPECT_EQ(stored(), "done");
}

TEST_F(OnboardingTest, StartFirstDownloadQueuesThePickAndTheUpgrade) {
  make(true);
  listen();
  flow = std::make_unique<OrvaneViews::OnboardingModel>(*state, state->flows().loading, state->flows().downloads,
                                                        state->flows().catalogue, state->flows().library);
  auto small = entry(model("small", {variant("small-q4", "llama.cpp", 3'000'000)}), FitKit::FitLabel::runsGreat);
  auto big = entry(model("big", {variant("big-q4", "llama.cpp", 6'000'000)}), FitKit::FitLabel::runsGreat);
  // Stores the pick and the upgrade and moves to the downloading step before it returns. The jobs
  // themselves appear later through the manager, which is why they are waited for and the settings
  // are not.
  Flow::startFirstDownload(*state, small, big);
  EXPECT_EQ(stored(), "downloading");
  EXPECT_EQ(settings.onboardingPickVariantID(), "small-q4");
  EXPECT_EQ(settings.onboardingUpgradeVariantID(), "big-q4");
  ASSERT_TRUE(pump([&] {
    return state->flows().downloads.downloadJob("small-q4") && state->flows().downloads.downloadJob("big-q4");
  }));
  // Without an upgrade the stored one has to be cleared, or the downloading step would go on
  // announcing the model from the earlier call.
  Flow::startFirstDownload(*state, small, std::nullopt);
  EXPECT_EQ(settings.onboardingUpgradeVariantID(), std::nullopt);
  // A job that must not appear cannot be waited for, so this gives a wrong second one a fixed 100
  // ms to turn up before the jobs are counted.
  pump([] { return false; }, 100);
  std::size_t jobs = 0;
  for (const auto& job : state->downloads.downloadJobs())
    if (job.localModelID == "small-q4") ++jobs;
  EXPECT_EQ(jobs, 1u) << "a job that runs is not queued twice";
}

TEST_F(OnboardingTest, PermissionsStepListsNotificationsOnlyForCoding) {
  build();
  auto* rows = qobject_cast<OrvaneViews::PermissionRowsModel*>(flow->permissionRows());
  ASSERT_TRUE(rows);
  struct Case {
    std::optional<AppMode> mode;
    std::optional<UseCase> useCase;
    bool listed;
  };
  // Only chat hides the row, and only outside power mode. An unset use case lists it, and an unset
  // mode with chat is treated like a beginner with chat.
  const std::vector<Case> cases = {
      {AppMode::beginner, UseCase::chat, false},  {std::nullopt, UseCase::chat, false},
      {AppMode::beginner, UseCase::coding, true}, {AppMode::beginner, UseCase::both, true},
      {AppMode::beginner, std::nullopt, true},    {AppMode::power, UseCase::chat, true},
  };
  for (const auto& c : cases) {
    settings.mode.set(c.mode);
    settings.useCase.set(c.useCase);
    main.runUntilIdle();
    const std::string name = (c.mode ? std::string(OrvaneCore::rawValue(*c.mode)) : "unset") + "/" +
                             (c.useCase ? std::string(OrvaneCore::rawValue(*c.useCase)) : "unset");
    if (!c.listed) {
      EXPECT_TRUE(rows->rows().isEmpty()) << name;
      // With no rows there is nothing left to grant, so an empty list counts as all granted.
      // Otherwise a step shown without rows would offer Skip for Now with nothing to skip.
      EXPECT_TRUE(rows->allGranted()) << name << ": shown anyway, it offers Continue";
      continue;
    }
    ASSERT_EQ(rows->rows().size(), 1) << name;
    const auto row = rows->rows()[0].toMap();
    EXPECT_EQ(row["title"].toString(), "Notifications");
    EXPECT_EQ(row["explanation"].toString(),
              "Tells you when a coding session in the background finishes or needs your approval.");
    EXPECT_EQ(row["status"].toString(), "Not set");
    EXPECT_EQ(row["button"].toString(), "Allow");
    EXPECT_EQ(row["accessibleName"].toString(), "Notifications, Not set");
    EXPECT_FALSE(rows->allGranted()) << name << ": Skip for Now";
  }

  // Allowed before onboarding: Continue at once.
  ScriptedNotificationService service;
  service.answers = true;
  // The table ended on power mode with chat, so the one notification row is still listed and can
  // take the new status. refresh() must ask the service exactly once for it.
  service.install(*state);
  rows->refresh();
  main.runUntilIdle();
  EXPECT_EQ(service.asked, 1);
  EXPECT_EQ(rows->rows()[0].toMap()["status"].toString(), "Allowed");
  EXPECT_EQ(rows->rows()[0].toMap()["button"].toString(), "");
  EXPECT_TRUE(rows->allGranted());

  // Both buttons lead on by mode.
  settings.onboardingStep.set("permissions");
  // The step is stored again before each call because leaving overwrites it. The first call is
  // made in power mode, left over from the table, and leads to the imports; the second, as a
  // beginner, leads to the recommended model.
  flow->leavePermissions();
  EXPECT_EQ(stored(), "importModels");
  settings.mode.set(AppMode::beginner);
  settings.onboardingStep.set("permissions");
  flow->leavePermissions();
  EXPECT_EQ(stored(), "model");
}

TEST_F(OnboardingTest, FinishingAppliesTheStoredConsentAndReportsCompletion) {
  struct Case {
    std::optional<AppMode> mode;
    std::optional<UseCase> useCase;
    std::optional<HardwareKit::ChipFamily> chip;
    std::int64_t gib;
    Orvane::TelemetryConsent consent;
    const char *shownUseCase, *tier, *chipFamily;
  };
  const HardwareKit::ChipFamily m3Pro{3, HardwareKit::ChipFamily::Variant::pro};
  // The second case leaves mode and use case unset: the event then says beginner and gives the use
  // case as an empty text. A computer without a chip family is reported as "other", and the tiers
  // "16" and "24" come from the memory of each case.
  const std::vector<Case> cases = {
      {AppMode::power, UseCase::coding, std::nullopt, 16, Orvane::TelemetryConsent::granted, "coding", "16", "other"},
      {std::nullopt, std::nullopt, m3Pro, 24, Orvane::TelemetryConsent::denied, "", "24", "Apple M3 Pro"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that the counts below start from zero and a consent from
    // the first case cannot satisfy the second.
    auto telemetry = std::make_shared<OnboardingTelemetry>();
    // The services are replaced in the callback, before the state is put together. No flow model
    // is needed, because finishing works on the root state alone.
    state = makeRootState(defaults, settings, main, clock, [&](Orvane::AppStateServices& services) {
      services.telemetry = telemetry;
      services.hardware =
          std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(c.gib, c.chip, 8));
    });
    settings.mode.set(c.mode);
    settings.useCase.set(c.useCase);
    settings.telemetryConsent.set(c.consent);
    settings.onboardingStep.set("starters");
    Flow::finish(*state);
    main.runUntilIdle();
    EXPECT_EQ(stored(), "done");
    // The whole list is compared: the stored consent must be handed over exactly once, and a
    // denial is handed over like a grant.
    EXPECT_EQ(telemetry->consents, std::vector<Orvane::TelemetryConsent>{c.consent});
    std::vector<TelemetryKit::TelemetryEvent::OnboardingComplete> completions;
    // Picks the completion events out of whatever else was reported, so that another event does
    // not break the test while a second completion does.
    for (const auto& report : telemetry->reports) {
      if (const auto* done = std::get_if<TelemetryKit::TelemetryEvent::OnboardingComplete>(&report.value))
        completions.push_back(*done);
    }
    ASSERT_EQ(completions.size(), 1u);
    const auto& event = completions[0];
    EXPECT_EQ(event.mode,
              c.mode == AppMode::power ? TelemetryKit::TelemetryMode::power : TelemetryKit::TelemetryMode::beginner);
    EXPECT_EQ(event.useCase, c.shownUseCase);
    EXPECT_EQ(event.tier, c.tier);
    EXPECT_EQ(event.chipFamily, c.chipFamily);
    state.reset();
  }
}

TEST_F(OnboardingTest, SmallForCodingNoteOnlyForCodingUse) {
  build([](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); });
  auto tiny = entry(model("tiny", {variant("tiny-q4", "llama.cpp", 1'000'000'000)}), FitKit::FitLabel::runsGreat);
  // All three picks name this model, and it has what the coding pick needs, so the recommendation
  // stays the same in each round. Only the use case changes, and with it the note.
  tiny.model.capabilities.coding = true;
  tiny.model.paramsB = 1.5;
  tiny.model.worksWithAgent = {"agent"};
  catalogue({tiny}, {"tiny", "tiny", "tiny"});
  for (const auto& [useCase, noted] : std::vector<std::pair<std::optional<UseCase>, bool>>{
           {std::nullopt, false}, {UseCase::chat, false}, {UseCase::coding, true}, {UseCase::both, true}}) {
    settings.useCase.set(useCase);
    main.runUntilIdle();
    EXPECT_EQ(flow->recommendation()["smallNote"].toString(), noted ? "Small for coding" : "");
  }
}

TEST_F(OnboardingTest, FirstDownloadProgressLines) {
  build();
  auto pick = entry(model("pick", {variant("pick-q4", "llama.cpp", 6'000'000)}), FitKit::FitLabel::runsGreat);
  catalogue({pick}, {"pick", "pick", "pick"});
  settings.onboardingStep.set("downloading");
  using DownloadKit::DownloadState;
  struct Case {
    const char* name;
    DownloadState jobState;
    std::optional<DownloadKit::DownloadProgress> live;
    double fraction;
    const char* text;
    bool timeLeftFollows = false;
  };
  const auto live = [](std::uint64_t received, std::optional<std::uint64_t> expected, std::optional<double> rate) {
    DownloadKit::DownloadProgress p;
    p.receivedBytes = received;
    p.expectedBytes = expected;
    p.bytesPerSecond = rate;
    return std::optional(p);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Live progress goes before the job's own 3 MB of 6 MB. Without a live total the fraction falls
  // back to the job, 3 / 6 = 0.5, and the byte counts are left out. A rate of zero or not a number
  // drops both speed and time left. 7 MB of 6 MB is held at 1.0, though the text keeps the real
  // counts.
  const std::vector<Case> cases = {
      {"live with a total", DownloadState::running, live(3'000'000, 6'000'000, 1'000'000), 0.5,
       "50% \u00B7 3 MB of 6 MB \u00B7 1 MB/s \u00B7 ", true},
      {"live without a total", DownloadState::running, live(1'500'000, std::nullopt, 1'000'000), 0.5,
       "50% \u00B7 1 MB/s"},
      {"a zero rate", DownloadState::running, live(3'000'000, 6'000'000, 0), 0.5, "50% \u00B7 3 MB of 6 MB"},
      {"a rate that is not a number", DownloadState::running, live(3'000'000, 6'000'000, nan), 0.5,
       "50% \u00B7 3 MB of 6 MB"},
      {"more received than expected", DownloadState::running, live(7'000'000, 6'000'000, 1'000'000), 1.0,
       "100% \u00B7 7 MB of 6 MB \u00B7 1 MB/s"},
      {"paused", DownloadState::paused, std::nullopt, 0.5, "Paused"},
      {"waiting", DownloadState::queued, std::nullopt, 0.5, "Waiting to start\u2026"},
  };
  for (const auto& c : cases) {
    auto j = job("pick-q4", c.jobState, {6'000'000});
    j.receivedBytes = 3'000'000;
    state->downloads.downloadJobs.set({j});
    std::unordered_map<std::string, DownloadKit::DownloadProgress> progress;
    if (c.live) {
      auto p = *c.live;
      // The job gets its id when it is made, so the live progress is given that id here, both
      // inside the value and as the key of the map.
      p.jobID = j.id;
      progress[j.id] = p;
    }
    // Set in each round, also when the map is empty, so that the paused and waiting cases do not
    // inherit the live progress of the round before.
    state->downloads.downloadProgress.set(progress);
    main.runUntilIdle();
    const auto d = flow->download();
    EXPECT_EQ(d["phase"].toString(), "inProgress") << c.name;
    EXPECT_DOUBLE_EQ(d["fraction"].toDouble(), c.fraction) << c.name;
    const std::string shown = d["progressText"].toString().toStdString();
    // With 3 MB to go at 1 MB/s a time left follows. Its wording is not fixed here, only that the
    // line ends in " left".
    if (c.timeLeftFollows)
      EXPECT_TRUE(shown.starts_with(c.text) && shown.ends_with(" left")) << c.name << ": " << shown;
    else
      EXPECT_EQ(shown, c.text) << c.name;
  }

  // A cleared pick setting downloads the default recommendation.
  settings.onboardingPickVariantID.set("pick-q4");
  // Set and then cleared, so the step has to let go of a pick it already followed. It must find
  // the default recommendation again, and with it the job that is still in the state.
  settings.onboardingPickVariantID.set(std::nullopt);
  main.runUntilIdle();
  EXPECT_EQ(flow->download()["subtitle"].toString(), "Model pick");
  EXPECT_TRUE(flow->download()["hasJob"].toBool());
}

TEST_F(OnboardingTest, FirstDownloadNoticesAndAPickAlreadyInTheLibrary) {
  build();
  auto pick = entry(model("pick", {variant("pick-q4", "llama.cpp", 6'000'000)}), FitKit::FitLabel::runsGreat);
  auto big = entry(model("big", {variant("big-q4", "llama.cpp", 9'000'000)}), FitKit::FitLabel::runsGreat);
  catalogue({pick, big}, {"pick", "pick", "pick"});
  settings.onboardingStep.set("downloading");

  // The upgrade note only for an upgrade the catalogue knows.
  settings.onboardingUpgradeVariantID.set("big-q4");
  main.runUntilIdle();
  EXPECT_EQ(flow->download()["upgradeNote"].toString(),
            "Model big keeps downloading in the background. Orvane offers to switch when it is ready.");
  // The stored upgrade is no longer in the catalogue, so there is no name to put in the note, and
  // it must be empty instead of naming a raw variant id.
  settings.onboardingUpgradeVariantID.set("gone-q4");
  main.runUntilIdle();
  EXPECT_EQ(flow->download()["upgradeNote"].toString(), "");

  // Offline: the notice while nothing downloads, not over a running job.
  auto offline = state->downloads.catalogue();
  offline.lastError = CatalogKit::CatalogueError::offline();
  state->downloads.catalogue.set(offline);
  state->downloads.catalogueEntries.set({pick, big});
  main.runUntilIdle();
  EXPECT_TRUE(flow->download()["offline"].toBool());
  // A running job is reason enough to hide the notice, although the catalogue's error is still
  // set.
  state->downloads.downloadJobs.set({job("pick-q4", DownloadKit::DownloadState::running)});
  main.runUntilIdle();
  EXPECT_FALSE(flow->download()["offline"].toBool());

  // Already in the library: downloaded at once, loaded about a second later.
  state->downloads.downloadJobs.set({});
  state->models.libraryModels.set({localModel("pick-q4")});
  main.runUntilIdle();
  EXPECT_EQ(flow->download()["phase"].toString(), "downloaded");
  EXPECT_TRUE(flow->download()["showsLoad"].toBool());
  // Real time passes here, but the step's delay runs on the test's clock, which stands still until
  // it is advanced. A status that shows up now would mean a load asked for without the delay.
  pump([] { return false; }, 100);
  EXPECT_FALSE(state->status.status().has_value()) << "not before the second";
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(pump([&] { return state->status.status().has_value(); })) << "the load was asked for";

  // A load already done moves the user on before the step is seen.
  state->status.status.set(std::nullopt);
  // Leaves the step before the model is marked as loaded, so that what is tested is entering the
  // downloading step with the load already done, not a load that ends while the step is shown.
  settings.onboardingStep.set("model");
  markLoaded("pick-q4");
  state->models.chatModelID.set(OrvaneCore::OrvaneModelID("pick-q4"));
  main.runUntilIdle();
  settings.onboardingStep.set("downloading");
  EXPECT_TRUE(pump([&] { return stored() == "starters"; }));
}

// ---- The real QML.

class OnboardingViewTest : public OnboardingTest {
 protected:
  OnboardingViewTest() {
    // The types and the import path must be known to the engine before show() creates the first
    // component, or the import in its QML fails.
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
  }
  ~OnboardingViewTest() override {
    // The window is closed here, while the flow its bindings use is still alive in the base
    // fixture. The appearance model is shared by the whole process, so reduced motion is switched
    // back for the tests that follow.
    window.reset();
    Orvane::AppearanceModel::shared().setReduceMotion(false);
  }
  void show(bool withManager = false) {
    build([](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); }, withManager);
    // Must be set before the component is created, since the QML reads flowModel while it is being
    // built. The context keeps a bare pointer, so the fixture has to keep the flow alive for as
    // long as the window.
    engine.rootContext()->setContextProperty("flowModel", flow.get());
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Onboarding\nWindow { width: 900; height: 700; visible: true\n"
        "  OnboardingView { anchors.fill: parent; model: flowModel } }",
        QUrl("qrc:/test/OnboardingHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    // A failed assertion in a helper only returns from the helper. Tests therefore call show()
    // inside ASSERT_NO_FATAL_FAILURE, so that they do not go on with a null window.
    ASSERT_TRUE(window) << component.errorString().toStdString();
    settle();
  }
  void settle(int ms = 50) {
    // The condition is false on purpose: pump then handles events for the full time instead of
    // stopping early, which gives layout and animations their time.
    pump([] { return false; }, ms);
  }
  // Walks the visual tree, which holds the repeated rows and cards too.
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    // A hidden item ends the search of its whole branch. item() therefore gives null for something
    // that exists but is not shown, and the tests use that to check that a part is hidden.
    if (!from->isVisible()) return nullptr;
    if (from->objectName() == name) return from;
    for (auto* child : from->childItems())
      if (auto* found = find(child, name)) return found;
    return nullptr;
  }
  QQuickItem* item(const QString& name) const { return find(window->contentItem(), name); }
  bool shows(const QString& name) {
    return pump([&] { return item(name) != nullptr; }, 2000);
  }
  void click(const QString& name) {
    auto* target = item(name);
    // Ends only this helper when the item is missing; the test is marked as failed but goes on
    // with its next line.
    ASSERT_TRUE(target) << name.toStdString();
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    settle();
  }
  void key(Qt::Key k) {
    QTest::keyClick(window.get(), k);
    settle();
  }

  QQmlEngine engine;
  // Declared after the engine, so the window is destroyed before the engine that runs its QML.
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(OnboardingViewTest, WalksFromWelcomeThroughTheChoicesAndBack) {
  ASSERT_NO_FATAL_FAILURE(show());
  ASSERT_TRUE(shows("welcomeStep"));
  EXPECT_FALSE(item("backButton")) << "the welcome step has no Back";
  click("getStartedButton");
  EXPECT_EQ(stored(), "mac");
  ASSERT_TRUE(shows("summaryStep"));
  EXPECT_TRUE(item("summaryRow_Memory"));
  key(Qt::Key_Escape);
  EXPECT_EQ(stored(), "welcome") << "Escape is Back";
  key(Qt::Key_Return);
  EXPECT_EQ(stored(), "mac") << "Return is Get Started";
  key(Qt::Key_Return);
  EXPECT_EQ(stored(), "mode");
  ASSERT_TRUE(shows("modeStep"));
  EXPECT_FALSE(item("selectedBadge")) << "no card is selected at first";
  click("beginnerCard");
  EXPECT_EQ(settings.mode(), AppMode::beginner);
  ASSERT_TRUE(shows("useCaseStep"));
  click("backButton");
  ASSERT_TRUE(shows("modeStep"));
  EXPECT_TRUE(item("beginnerCard")->property("selected").toBool());
  EXPECT_TRUE(item("selectedBadge"));
  click("powerCard");
  EXPECT_EQ(stored(), "permissions");
  // The power card has skipped the use case, which belongs to the beginner's path. The mode is put
  // back by hand and the step opened directly to try the cards there.
  settings.mode.set(AppMode::beginner);
  flow->goTo("useCase");
  ASSERT_TRUE(shows("useCaseStep"));
  click("chatCard");
  EXPECT_EQ(stored(), "model");
  flow->goTo("useCase");
  ASSERT_TRUE(shows("useCaseStep"));
  click("codingCard");
  EXPECT_EQ(stored(), "permissions");
}

TEST_F(OnboardingViewTest, CardSinksWhenPressedAndLiftsUnderThePointer) {
  ASSERT_NO_FATAL_FAILURE(show());
  flow->goTo("mode");
  ASSERT_TRUE(shows("modeStep"));
  auto* card = item("beginnerCard");
  ASSERT_TRUE(card);
  // The shadow and the offset add up to 4 in each of the three states: 4 + 0 at rest, 6 - 2 under
  // the pointer, 0 + 4 when pressed. The card moves while the far edge of its shadow stays in
  // place.
  EXPECT_EQ(card->property("surfaceShadow").toDouble(), 4);
  EXPECT_EQ(card->property("offset").toDouble(), 0);
  // Worked out once while the card is at rest and used for all the mouse events. The card shifts
  // by at most 4, so this point stays on it and the release still counts as a click.
  const QPoint centre = card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint();
  QTest::mouseMove(window.get(), centre);
  settle();
  EXPECT_EQ(card->property("surfaceShadow").toDouble(), 6);
  EXPECT_EQ(card->property("offset").toDouble(), -2);
  QTest::mousePress(window.get(), Qt::LeftButton, {}, centre);
  settle();
  EXPECT_EQ(card->property("surfaceShadow").toDouble(), 0);
  EXPECT_EQ(card->property("offset").toDouble(), 4);
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, centre);
  settle();
  EXPECT_EQ(stored(), "useCase");
}

TEST_F(OnboardingViewTest, ReducedMotionChangesStepsWithoutAFade) {
  // Set before the window is made, so that the very first step change already runs without motion.
  Orvane::AppearanceModel::shared().setReduceMotion(true);
  ASSERT_NO_FATAL_FAILURE(show());
  flow->goTo("mac");
  // One millisecond is too short for a fade to end, so full opacity this soon shows that none was
  // started. A longer wait would let a finished fade pass as well.
  pump([] { return false; }, 1);
  EXPECT_EQ(item("stepLoader")->opacity(), 1.0);
}

TEST_F(OnboardingViewTest, GateQuitsOnReturn) {
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_FALSE(item("compatibilityGate"));
  state->status.status.set(
      Orvane::StatusItem::error(OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::unsupportedMac)));
  ASSERT_TRUE(shows("compatibilityGate"));
  EXPECT_FALSE(item("welcomeStep"));
  // Return must reach the gate's button and not Get Started, which has the same key on the hidden
  // welcome step. The quit service only counts, so the number tells that it was pressed once.
  key(Qt::Key_Return);
  EXPECT_EQ(quits, 1);
}

TEST_F(OnboardingViewTest, RecommendedModelStartsItsDownloadWithTheRealManager) {
  ASSERT_NO_FATAL_FAILURE(show(true));
  listen();
  flow->goTo("model");
  ASSERT_TRUE(shows("modelStep"));
  EXPECT_TRUE(item("noRecommendationNotice")) << "no catalogue yet";
  EXPECT_FALSE(item("recommendationCard"));
  auto pick = entry(model("pick", {variant("pick-q4", "llama.cpp", 3'000'000)}), FitKit::FitLabel::runsGreat);
  // The catalogue arrives while the step is already on screen: the card has to take the place of
  // the notice without the step being opened again. At 3 MB the pick is far below the size that
  // brings in a quick start.
  catalogue({pick}, {"pick", "pick", "pick"});
  ASSERT_TRUE(shows("recommendationCard"));
  EXPECT_FALSE(item("noRecommendationNotice"));
  EXPECT_FALSE(item("quickStartBox"));
  EXPECT_FALSE(item("offlineNotice"));
  EXPECT_EQ(item("pickName")->property("text").toString(), "Model pick");
  EXPECT_EQ(item("pickFit")->property("label").toString(), "runsGreat");
  ASSERT_TRUE(item("modelAction_download"));
  EXPECT_TRUE(item("modelAction_download")->isEnabled());
  click("modelAction_download");
  EXPECT_EQ(stored(), "downloading");
  EXPECT_TRUE(pump([&] { return state->flows().downloads.downloadJob("pick-q4").has_value(); }));
  flow->goTo("model");
  ASSERT_TRUE(shows("modelStep"));
  // A key press needs the active window, and activation takes a moment to arrive, hence the longer
  // settle before Return.
  window->requestActivate();
  settle(200);
  key(Qt::Key_Return);
  EXPECT_EQ(stored(), "downloading") << "Return is the default button";
}

TEST_F(OnboardingViewTest, PermissionsStepRowsButtonsAndARefreshWhenActiveAgain) {
  ASSERT_NO_FATAL_FAILURE(show());
  ScriptedNotificationService service;
  // Has to stand between the two neighbouring steps: after show(), which makes the state the check
  // is installed on, and before the permissions step opens, since opening it already asks for the
  // status once.
  service.install(*state);
  settings.mode.set(AppMode::beginner);
  settings.useCase.set(UseCase::coding);
  flow->goTo("permissions");
  ASSERT_TRUE(shows("permissionsStep"));
  ASSERT_TRUE(pump([&] { return service.asked == 1; })) << "the rows read the status when shown";
  EXPECT_EQ(item("permissionStatus_0")->property("text").toString(), "Not set");
  EXPECT_TRUE(item("permissionsSkip"));
  EXPECT_FALSE(item("permissionsContinue"));
  EXPECT_EQ(flow->back(), "useCase");
  EXPECT_FALSE(item("permissionNote_0")) << "nothing to explain before a press";

  // "Allow" looks for the service again; it is still not there, and the row
  // says so instead of showing nothing at all.
  click("permissionButton_0");
  // At least two and not exactly two: the press may read the status more than once, and only the
  // fact that it asked again matters here.
  ASSERT_TRUE(pump([&] { return service.asked >= 2; }));
  settle();
  EXPECT_EQ(item("permissionStatus_0")->property("text").toString(), "Not set");
  ASSERT_TRUE(shows("permissionNote_0"));
  EXPECT_TRUE(item("permissionNote_0")->property("text").toString().startsWith("No notification service answered"));

  // It starts while the user is elsewhere: coming back reads it again.
  service.answers = true;
  // The count is taken after the earlier presses have settled, so the two checks below measure
  // only what the change of application state causes: nothing on leaving, at least one more read
  // on coming back.
  const int before = service.asked;
  // The offscreen platform has no application state of its own: the test
  // announces the change as a desktop would.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  settle();
  EXPECT_EQ(service.asked, before) << "leaving reads nothing";
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(pump([&] { return service.asked > before; })) << "becoming active again refreshes the rows";
  ASSERT_TRUE(shows("permissionsContinue"));
  EXPECT_EQ(item("permissionStatus_0")->property("text").toString(), "Allowed");
  EXPECT_FALSE(item("permissionNote_0")) << "allowed, the note goes";
  EXPECT_FALSE(item("permissionButton_0"));
  EXPECT_FALSE(item("permissionsSkip"));
  key(Qt::Key_Return);
  EXPECT_EQ(stored(), "model") << "Return is Continue";
}

TEST_F(OnboardingViewTest, OfflineNoticeSpinsWhileARefreshAlreadyRuns) {
  ASSERT_NO_FATAL_FAILURE(show());
  // One catalogue request is under way that this step did not start. The step must follow the
  // shared activity count and show the spinner in place of the button; once the count is gone, Try
  // Again comes back.
  state->downloads.networkActivity.set({{Orvane::NetworkActivity::catalogue, 1}});
  flow->goTo("model");
  ASSERT_TRUE(shows("noRecommendationNotice"));
  EXPECT_TRUE(item("offlineSpinner"));
  EXPECT_FALSE(item("offlineTryAgain"));
  state->downloads.networkActivity.set({});
  EXPECT_TRUE(shows("offlineTryAgain"));
  EXPECT_FALSE(item("offlineSpinner"));
}

// The first download, end to end: a variant served by the local hub is
// downloaded, checked and registered by the real manager; the step loads
// it a second later by itself and moves on once a chat model runs.
TEST_F(OnboardingViewTest, FirstDownloadFromTheHubToALoadedModel) {
  auto& hub = ModelsTest::hub();
  // The hub is shared between tests, so files, pace and faults from an earlier one are cleared
  // first.
  hub.reset();
  StorageKitTests::GGUFModel gguf;
  gguf.str("general.architecture", "llama");
  const auto raw = gguf.bytes(3'000'000);
  const std::string bytes(raw.begin(), raw.end());
  // The repository and the file carry the variant's id, road-q4, which is where its download
  // looks. The entry below takes its size from the same bytes, so the expected and the received
  // size agree.
  hub.setFile("owner/road-q4", "main", "road-q4.gguf", bytes);
  // 3,000,000 bytes in pieces of 65,536 are about 46 pieces, and with 10 ms for each the transfer
  // lasts roughly half a second. That is long enough to see the step in progress before the pace
  // is lifted.
  hub.setPace(std::pair{std::size_t{65536}, std::chrono::milliseconds(10)});
  ASSERT_NO_FATAL_FAILURE(show(true));
  listen();
  auto road = entry(model("road", {variant("road-q4", "llama.cpp", bytes.size())}), FitKit::FitLabel::runsGreat);
  catalogue({road}, {"road", "road", "road"});
  flow->goTo("model");
  ASSERT_TRUE(shows("modelStep"));
  click("modelAction_download");
  ASSERT_TRUE(shows("downloadStep"));
  EXPECT_TRUE(pump([&] { return flow->download()["phase"] == "inProgress"; }));
  EXPECT_EQ(flow->download()["title"].toString(), "Downloading your model");
  EXPECT_EQ(flow->download()["subtitle"].toString(), "Model road");
  hub.setPace(std::nullopt);
  ASSERT_TRUE(pump([&] { return flow->download()["phase"] == "downloaded"; }, 30000));
  EXPECT_EQ(flow->download()["title"].toString(), "Getting your model ready");
  EXPECT_TRUE(shows("downloadedRow"));
  EXPECT_TRUE(state->libraryModel("road-q4"));
  // The download's own end asks for a load at once (without an engine here
  // it ends on the status line). The step asks again a second after it saw
  // the model, not before.
  ASSERT_TRUE(pump([&] { return state->status.status().has_value(); }));
  // Clears the status left by the first request, so that the next one to appear can only come from
  // the step's own delayed load. That delay waits on the test's clock, so the 100 ms of real time
  // must bring nothing.
  state->status.status.set(std::nullopt);
  pump([] { return false; }, 100);
  EXPECT_FALSE(state->status.status().has_value());
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(pump([&] { return state->status.status().has_value(); }));
  // A chat model runs: the flow moves on to the starters.
  markLoaded("road-q4");
  // The step waits for a running chat model, not just for a loaded one, so the loaded mark and the
  // chat model id are both set before the flow is expected to move on.
  state->models.chatModelID.set(OrvaneCore::OrvaneModelID("road-q4"));
  EXPECT_TRUE(pump([&] { return stored() == "starters"; }));
}

TEST_F(OnboardingViewTest, FirstDownloadStoppedAndNotStarted) {
  auto& hub = ModelsTest::hub();
  hub.reset();
  hub.setFile("owner/cut-q4", "main", "cut-q4.gguf", std::string(200'000, 'x'));
  // The hub breaks off the transfer before the file is complete, which is how the job further down
  // gets to its failed state.
  hub.setCutShort(true);
  ASSERT_NO_FATAL_FAILURE(show(true));
  listen();
  // No pick at all: the stopped texts without "Try Again".
  flow->goTo("downloading");
  // There is no catalogue and no stored pick, so there is nothing that could be queued again: the
  // step is stopped from the start and offers Skip but not Try Again.
  ASSERT_TRUE(shows("downloadStep"));
  EXPECT_EQ(flow->download()["phase"].toString(), "stopped");
  EXPECT_EQ(flow->download()["problem"].toString().toStdString(),
            "The download didn\u2019t start. Try again, choose another model, or skip for now and download one later "
            "from Models.");
  EXPECT_FALSE(item("downloadAction_tryAgain"));
  EXPECT_TRUE(item("downloadAction_skip"));

  auto cut = entry(model("cut", {variant("cut-q4", "llama.cpp", 200'000)}), FitKit::FitLabel::runsGreat);
  catalogue({cut}, {"cut", "cut", "cut"});
  Flow::startFirstDownload(*state, cut, std::nullopt);
  ASSERT_TRUE(pump(
      [&] {
        return state->flows().downloads.downloadJob("cut-q4") &&
               state->flows().downloads.downloadJob("cut-q4")->state == DownloadKit::DownloadState::failed;
      },
      30000));
  ASSERT_TRUE(pump([&] { return flow->download()["phase"] == "stopped"; }));
  EXPECT_EQ(flow->download()["title"].toString(), "The download stopped");
  // Only the end is compared. What comes before it is the reason for the failed transfer, whose
  // wording this test does not fix.
  EXPECT_TRUE(flow->download()["problem"].toString().endsWith(
      " Try again, choose another model, or skip for now and download one later from Models."));
  ASSERT_TRUE(shows("downloadAction_tryAgain"));
  // The fault is lifted before the click, so the new attempt can get through, and the request
  // count is taken in between, so that any further request must come from Try Again.
  hub.setCutShort(false);
  // The restarted job may end again before a check sees it running, so the
  // hub's record tells that it asked for the file once more.
  const auto asked = hub.requestCount();
  click("downloadAction_tryAgain");
  EXPECT_TRUE(pump([&] { return flow->download()["phase"] != "stopped" || hub.requestCount() > asked; }, 30000))
      << "Try Again queues it again";
  // Leaves the shared hub without this test's file and settings for whichever test runs next.
  hub.reset();
}

}  // namespace
