/*
 * Checks which usage events reach the backend, in what order and with which values. A fixture
 * builds the root state over a temporary folder; tests call its telemetry flow or its telemetry
 * service, a bridge over the hub, and read the result from a recording backend that the hub
 * obtains through a factory. Nothing is recorded until a grant is in force, so tests that expect
 * events first call startTelemetry, syncTelemetryConsent or setTelemetryConsent. The settings
 * store also remembers which version has sent its hardware snapshot, which links one launch to the
 * next. Other tests call the plain mapping functions directly: crash and download classes, OS
 * versions, update choices and the secrets to redact.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <CatalogKit/Catalogue.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <TelemetryKit/Telemetry.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/telemetry/KnownSecrets.hpp>
#include <Orvane/telemetry/TelemetryBridge.hpp>
#include <Orvane/telemetry/UsageReports.hpp>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using Orvane::TelemetryConsent;
using R = TelemetryKit::RecordingBackend;
using OrvaneCore::UUID;

// The root state over the process's kind of hub, whose backend records what
// would leave the application.
struct ReportsFixture {
  // Stays the first member: the settings path below is built from it, and members are initialised
  // in declaration order and destroyed in reverse.
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  // Shared with the hub's factory, so a test can read the recorded events while the hub uses the
  // same object.
  std::shared_ptr<R> backend = std::make_shared<R>();
  // Counts factory calls. 0 proves that no backend was even requested, which is stronger than
  // finding no events.
  int made = 0;
  // The factory captures this fixture's address, so a fixture must stay where it was built. Both
  // members it touches are declared above and are ready before the hub exists.
  TelemetryKit::Telemetry hub{TelemetryKit::Redactor{"/home/u1", std::nullopt, {}, true}, [this] {
                                ++made;
                                return backend;
                              }};
  // Declared last so that it lets go of the state before the settings, executor, clock and hub it
  // was given are destroyed.
  std::shared_ptr<Orvane::AppState> state;

  // The defaults describe a user who has finished the setup but has not answered the consent
  // question. Both values are stored before the state is built, as they would be at a real launch.
  explicit ReportsFixture(bool setupDone = true, TelemetryConsent consent = TelemetryConsent::unknown) {
    // Left unset, the setup counts as unfinished, and then even a stored grant is not applied.
    if (setupDone) settings.onboardingStep.set(std::string("done"));
    settings.telemetryConsent.set(consent);
    // These figures come back in the events: 16 as ram_gb, 18 as gpu_cores, and the chip as "Apple
    // M3 Pro".
    auto hardware = std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(
        16, HardwareKit::ChipFamily{3, HardwareKit::ChipFamily::Variant::pro}, 18));
    // A full kernel string on purpose: the launch event must carry just "6.1.0".
    hardware->osVersion = "6.1.0-18-amd64";
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .hardware = hardware,
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = std::make_shared<Orvane::TelemetryBridge>(hub),
    });
  }
  // Names in recorded order. Comparing the whole list also catches an extra event or a swapped
  // pair.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, parameters] : backend->events()) out.push_back(name);
    return out;
  }
};

// Taken from the code under test instead of a literal, so a version change does not break the
// expectations.
const std::string version = Orvane::reportedAppVersion();

// Sets just the model id and the engine; the rest keeps its default values.
EngineKit::LoadedModel loadedModel(const std::string& id) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  model.engine.id = OrvaneCore::EngineID::mlx;
  return model;
}

// The kind is enough here, because the turn event is checked for has_image and has_document, not
// for contents.
ChatKit::StoredAttachment attachment(ChatKit::StoredAttachment::Kind kind) {
  ChatKit::StoredAttachment a;
  a.kind = kind;
  return a;
}

}  // namespace

TEST(UsageReports, NothingLeavesWithoutConsentWhateverIsCalled) {
  for (TelemetryConsent consent : {TelemetryConsent::unknown, TelemetryConsent::denied}) {
    ReportsFixture f(true, consent);
    const UUID thread = UUID::random();
    // The thread is listed, so the missing consent and not the rule about unlisted chats is what
    // must stop the turn report.
    f.state->chats.threads.set({ChatKit::ChatThread(thread, "t", std::chrono::system_clock::now())});
    f.state->flows().telemetry.startTelemetry();
    f.state->flows().telemetry.reportLaunch();
    f.state->flows().telemetry.syncTelemetryConsent();
    f.state->flows().telemetry.reportOnboardingComplete();
    f.state->flows().telemetry.reportChatTurnUsage(loadedModel("m"), thread, {}, {});
    f.state->flows().telemetry.reportDeepLink("model", std::nullopt);
    // Going from unknown to denied is an answer too, and it must not create a backend either.
    f.state->flows().telemetry.setTelemetryConsent(TelemetryConsent::denied);
    EXPECT_EQ(f.made, 0);
    EXPECT_TRUE(f.backend->calls().empty());
    // The version must not be marked as sent here. Otherwise a later grant would find the mark and
    // leave out the snapshot.
    EXPECT_FALSE(f.defaults.string(std::string(Orvane::TelemetryFlow::hardwareSnapshotVersionKey)));
  }
  // Before the first-run setup ends a stored grant is not applied either.
  ReportsFixture f(false, TelemetryConsent::granted);
  f.state->flows().telemetry.startTelemetry();
  EXPECT_EQ(f.made, 0);
  // The hub's own consent is checked as well: the grant sits in the settings but has not been
  // passed on.
  EXPECT_EQ(f.hub.consent(), TelemetryKit::TelemetryConsent::unknown);
}

TEST(UsageReports, TheLaunchSendsTheHardwareSnapshotOncePerVersion) {
  ReportsFixture f(true, TelemetryConsent::granted);
  // Set before the start because the launch event carries the mode in force at that moment.
  f.settings.mode.set(Orvane::AppMode::power);
  // A stored grant is enough: starting applies it and reports the launch without a call to
  // setTelemetryConsent.
  f.state->flows().telemetry.startTelemetry();
  EXPECT_EQ(f.names(), (std::vector<std::string>{"app_open", "hardware_snapshot"}));
  auto events = f.backend->events();
  EXPECT_EQ(events[0].second,
            (TelemetryKit::TelemetryParameters{{"app_version", version}, {"mode", "power"}, {"os_version", "6.1.0"}}));
  EXPECT_EQ(events[1].second.at("chip"), "Apple M3 Pro");
  EXPECT_EQ(events[1].second.at("ram_gb"), 16);
  EXPECT_EQ(events[1].second.at("gpu_cores"), 18);
  // This stored version is what the next launch is compared with.
  EXPECT_EQ(f.defaults.string(std::string(Orvane::TelemetryFlow::hardwareSnapshotVersionKey)), version);

  // The next launch of the same version: only the launch.
  f.state->flows().telemetry.startTelemetry();
  EXPECT_EQ(f.names(), (std::vector<std::string>{"app_open", "hardware_snapshot", "app_open"}));
  // A new version sends the snapshot again.
  f.defaults.set(std::string(Orvane::TelemetryFlow::hardwareSnapshotVersionKey), sys::SettingValue("0.0.1"));
  // The hub already has consent, so the launch can be reported without another start. The stored
  // "0.0.1" differs from the running version, which brings the snapshot back, after the launch
  // event.
  f.state->flows().telemetry.reportLaunch();
  EXPECT_EQ(f.names().back(), "hardware_snapshot");
}

TEST(UsageReports, GrantingConsentAfterSetupReportsTheLaunchOnce) {
  ReportsFixture f;
  // Sends nothing while consent is unknown, so the two events expected below come from the grant
  // itself.
  f.state->flows().telemetry.startTelemetry();
  f.state->flows().telemetry.setTelemetryConsent(TelemetryConsent::granted);
  EXPECT_EQ(f.settings.telemetryConsent(), TelemetryConsent::granted);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"app_open", "hardware_snapshot"}));
  f.state->flows().telemetry.setTelemetryConsent(TelemetryConsent::granted);  // again: nothing new
  f.state->flows().telemetry.syncTelemetryConsent();                          // already in force: nothing
  EXPECT_EQ(f.names().size(), 2u);
  // Withdrawing and granting again counts as a new launch report, but the version mark survives
  // the denial, so one app_open is added and no second snapshot.
  f.state->flows().telemetry.setTelemetryConsent(TelemetryConsent::denied);
  f.state->flows().telemetry.setTelemetryConsent(TelemetryConsent::granted);  // this version has its snapshot
  EXPECT_EQ(f.names(), (std::vector<std::string>{"app_open", "hardware_snapshot", "app_open"}));
  // The backend built for the first grant is used again after the denial.
  EXPECT_EQ(f.made, 1);

  // Onboarding ending with a stored grant that is not yet in force.
  ReportsFixture g(true, TelemetryConsent::granted);
  g.state->flows().telemetry.syncTelemetryConsent();
  // Must be stored before the report below, which reads it for the use_case parameter.
  g.settings.useCase.set(CatalogKit::UseCase::coding);
  g.state->flows().telemetry.reportOnboardingComplete();
  EXPECT_EQ(g.names(), (std::vector<std::string>{"app_open", "hardware_snapshot", "onboarding_complete"}));
  // The tier is the text "16", while ram_gb in the snapshot is a number. The mode is "beginner"
  // although this test never sets one.
  EXPECT_EQ(g.backend->events()[2].second,
            (TelemetryKit::TelemetryParameters{
                {"mode", "beginner"}, {"use_case", "coding"}, {"tier", "16"}, {"chip_family", "Apple M3 Pro"}}));
}

TEST(UsageReports, ChatTurnsOfListedChatsWithCatalogueOrLocalModels) {
  ReportsFixture f(true, TelemetryConsent::granted);
  f.state->flows().telemetry.startTelemetry();
  const auto now = std::chrono::system_clock::now();
  const UUID open = UUID::random(), hidden = UUID::random();
  // The trailing true makes the second chat private. Both are listed, so privacy alone separates
  // them.
  f.state->chats.threads.set(
      {ChatKit::ChatThread(open, "open", now),
       ChatKit::ChatThread(hidden, "private", now, std::nullopt, std::nullopt, std::nullopt, true)});
  // One library entry is tied to a catalogue model and the other is not. That difference decides
  // whether a turn names its variant or says "local".
  StorageKit::LocalModel known, unknown;
  known.id = "qwen3-8b-q4";
  known.catalogueModelID = "qwen3-8b";
  unknown.id = "file:abc";
  f.state->models.libraryModels.set({known, unknown});
  CatalogKit::CatalogueState catalogue;
  // The catalogue is optional and starts empty; it has to be created before a model can be pushed
  // into it.
  catalogue.catalogue.emplace();
  CatalogKit::CatalogueModel entry;
  entry.id = "qwen3-8b";
  entry.variants.emplace_back();
  // The same id as the library entry and the loaded model, so the turn can be matched to a
  // catalogue variant.
  entry.variants.back().id = "qwen3-8b-q4";
  catalogue.catalogue->models.push_back(entry);
  f.state->downloads.catalogue.set(catalogue);
  // Leaves the launch events out of the counts, so the indexes below start at the first turn.
  const std::size_t before = f.names().size();

  ChatKit::TurnStats stats;
  stats.tokPerS = 31.5;
  // 700 lies between 256 and 1k, so it is sent as the bucket "256-1k" and not as the exact count.
  stats.tokensIn = 700;
  f.state->flows().telemetry.reportChatTurnUsage(loadedModel("qwen3-8b-q4"), hidden, stats, {});          // private
  f.state->flows().telemetry.reportChatTurnUsage(loadedModel("qwen3-8b-q4"), UUID::random(), stats, {});  // not listed
  EXPECT_EQ(f.names().size(), before);
  f.state->flows().telemetry.reportChatTurnUsage(
      loadedModel("qwen3-8b-q4"), open, stats,
      {attachment(ChatKit::StoredAttachment::Kind::image), attachment(ChatKit::StoredAttachment::Kind::document)});
  // A file outside the catalogue, with empty stats and no attachments: its own id must not appear
  // in the event, and the flags are still sent, as false.
  f.state->flows().telemetry.reportChatTurnUsage(loadedModel("file:abc"), open, {}, {});
  auto events = f.backend->events();
  // An ASSERT, because the indexing below would run past the end if an event were missing.
  ASSERT_EQ(events.size(), before + 2);
  const auto& turn = events[before].second;
  EXPECT_EQ(events[before].first, "chat_turn");
  EXPECT_EQ(turn.at("variant_id"), "qwen3-8b-q4");
  EXPECT_EQ(turn.at("has_image"), true);
  EXPECT_EQ(turn.at("has_document"), true);
  EXPECT_EQ(turn.at("tools_used"), 0);
  EXPECT_EQ(turn.at("prompt_tokens_bucket"), "256-1k");
  EXPECT_EQ(events[before + 1].second.at("variant_id"), "local");
  EXPECT_EQ(events[before + 1].second.at("has_image"), false);
  EXPECT_EQ(f.state->flows().telemetry.reportedModel("qwen3-8b-q4"), "qwen3-8b-q4");
  EXPECT_EQ(f.state->flows().telemetry.reportedModel("file:abc"), std::nullopt);
  // An id that is not in the library gives the same empty answer as a local file.
  EXPECT_EQ(f.state->flows().telemetry.reportedModel("missing"), std::nullopt);
}

TEST(UsageReports, OpenedLinks) {
  ReportsFixture f(true, TelemetryConsent::granted);
  f.state->flows().telemetry.startTelemetry();
  const std::size_t before = f.names().size();
  // A "session" link is not reported at all, so the count stays the same.
  f.state->flows().telemetry.reportDeepLink("session", std::nullopt);
  EXPECT_EQ(f.names().size(), before);
  f.state->flows().telemetry.reportDeepLink("model", std::string("qwen3-8b"));
  // Without an id the model link is still reported, with "local" in place of the model.
  f.state->flows().telemetry.reportDeepLink("model", std::nullopt);
  f.state->flows().telemetry.reportDeepLink("hf", std::nullopt);
  f.state->flows().telemetry.reportDeepLink("chat", std::nullopt);
  f.state->flows().telemetry.reportDeepLink("settings", std::nullopt);
  auto events = f.backend->events();
  // Five reported links give two events apiece: deeplink_open, then the use of the "deeplink"
  // feature.
  ASSERT_EQ(events.size(), before + 10);
  const std::vector<TelemetryKit::TelemetryParameters> expected{{{"kind", "model"}, {"model_id", "qwen3-8b"}},
                                                                {{"kind", "model"}, {"model_id", "local"}},
                                                                {{"kind", "hf"}},
                                                                {{"kind", "chat"}},
                                                                {{"kind", "settings"}}};
  // Link i has its pair at before + 2i and the place after it; for the third link, i = 2, these
  // are before + 4 and before + 5.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[before + 2 * i].first, "deeplink_open");
    EXPECT_EQ(events[before + 2 * i].second, expected[i]);
    EXPECT_EQ(events[before + 2 * i + 1].second, (TelemetryKit::TelemetryParameters{{"feature", "deeplink"}}));
  }
}

TEST(UsageReports, RecordsAndClasses) {
  using E = OrvaneCore::UserFacingError;
  struct Crash {
    E error;
    std::int32_t code;
    const char* expected;
  };
  // The error case goes before the exit code: 137 is "signal" for an unknown error but "oom" when
  // the model needed more memory, and code 1 is "exit" or "startup" in the same way. A negative
  // code also counts as a signal.
  for (const Crash& c : std::vector<Crash>{{E::unknown("x"), 137, "signal"},
                                           {E::unknown("x"), -9, "signal"},
                                           {E::unknown("x"), 1, "exit"},
                                           {E::unknown("x"), 0, "other"},
                                           {E(E::Case::modelNeedsMoreMemory), 137, "oom"},
                                           {E(E::Case::engineFailedToStart), 1, "startup"}})
    EXPECT_EQ(Orvane::engineCrashClass(c.error, c.code), c.expected) << c.code;
  using DC = Orvane::DownloadErrorClass;
  // downloadFailed covers two classes, told apart by its message: the cancellation text gives
  // cancelled, "connection reset" gives network.
  const std::vector<std::pair<E, DC>> downloads{{E::notEnoughDiskSpace(10, 1), DC::diskFull},
                                                {E::downloadFailed("Cancelled by the user"), DC::cancelled},
                                                {E::downloadFailed("connection reset"), DC::network},
                                                {E::huggingFaceError("403"), DC::http},
                                                {E(E::Case::offline), DC::network},
                                                {E(E::Case::downloadChecksumMismatch), DC::checksum},
                                                {E::unknown("x"), DC::other}};
  for (const auto& [error, expected] : downloads) EXPECT_EQ(Orvane::downloadErrorClass(error), expected);

  // The part from the dash on is dropped and missing numbers become zero, so "12" turns into
  // "12.0.0" and an empty string into "0.0.0".
  EXPECT_EQ(Orvane::reportedOSVersion("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(Orvane::reportedOSVersion("12"), "12.0.0");
  EXPECT_EQ(Orvane::reportedOSVersion(""), "0.0.0");
  HardwareKit::HardwareSnapshot linux;
  // The largest unsigned value does not fit the event's signed field. It must stop at the signed
  // maximum; a plain conversion would give -1.
  linux.freeDiskBytes = std::numeric_limits<std::uint64_t>::max();
  // std::get throws if the event holds another alternative, so this line also checks the event's
  // type.
  auto snapshot = std::get<TelemetryKit::TelemetryEvent::HardwareSnapshot>(Orvane::hardwareSnapshotEvent(linux).value);
  EXPECT_EQ(snapshot.chip, "other");
  EXPECT_EQ(snapshot.gpuCores, 0);
  EXPECT_EQ(snapshot.freeDiskBytes, std::numeric_limits<std::int64_t>::max());
}

TEST(UpdateInterface, NoUpdaterHereAndTheRulesForOneAddedLater) {
  EXPECT_FALSE(Orvane::AppUpdater{}.canCheckForUpdates());
  // Beta needs both the true flag and the "power" mode; an absent mode counts as not being power.
  EXPECT_EQ(Orvane::allowedUpdateChannels(true, "power"), (std::vector<std::string>{"beta"}));
  EXPECT_TRUE(Orvane::allowedUpdateChannels(true, "beginner").empty());
  EXPECT_TRUE(Orvane::allowedUpdateChannels(true, std::nullopt).empty());
  EXPECT_TRUE(Orvane::allowedUpdateChannels(false, "power").empty());
  using A = Orvane::UpdatePromptAnswer;
  using C = Orvane::UpdateChoice;
  EXPECT_EQ(Orvane::updateChoice(A::install), C::install);
  EXPECT_EQ(Orvane::updateChoice(A::skip), C::skip);
  EXPECT_EQ(Orvane::updateChoice(A::dismiss), C::later);
  EXPECT_EQ(Orvane::updateChoice("later"), C::later);
  // The text form accepts the words of a choice, not of a prompt answer: "later" is known, while
  // "dismiss" exists just as an answer and gives nothing.
  EXPECT_EQ(Orvane::updateChoice("dismiss"), std::nullopt);
  // The words are spelled out here because they are sent as the event's action parameter.
  const std::vector<std::pair<C, std::string>> actions{{C::install, "install"}, {C::skip, "skip"}, {C::later, "later"}};
  for (const auto& [choice, word] : actions) {
    auto event = Orvane::updatePromptEvent("1.2.0", "1.3.0", choice);
    EXPECT_EQ(event.name(), "app_update_prompt");
    EXPECT_EQ(event.parameters(),
              (TelemetryKit::TelemetryParameters{{"from", "1.2.0"}, {"to", "1.3.0"}, {"action", word}}));
  }
  // A missing current version is "unknown" in the event (the catalogue's
  // version rule then sends it as "redacted": it has no digit).
  EXPECT_EQ(std::get<TelemetryKit::TelemetryEvent::AppUpdatePrompt>(
                Orvane::updatePromptEvent(std::nullopt, "1.3.0", C::skip).value)
                .from,
            "unknown");

  // One event for a skip with consent, none without.
  ReportsFixture without;
  without.state->telemetry().report(Orvane::updatePromptEvent("1.2.0", "1.3.0", C::skip));
  EXPECT_TRUE(without.backend->events().empty());
  ReportsFixture with(true, TelemetryConsent::granted);
  // Puts the stored grant in force first. The count is taken after it, so launch events cannot be
  // mistaken for the update event.
  with.state->flows().telemetry.syncTelemetryConsent();
  const std::size_t before = with.names().size();
  with.state->telemetry().report(Orvane::updatePromptEvent("1.2.0", "1.3.0", C::skip));
  EXPECT_EQ(with.names().size(), before + 1);
}

TEST(KnownSecrets, TokenAndWebSearchKeysInChainOrder) {
  TestSupport::TempDirectory folder;
  ::setenv("ORVANE_SECRET_STORE", "file", 1);
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  // Built after the two variables above are set, so they already point to the file store and the
  // temporary folder when it is used.
  const OrvaneCore::Keychain keychain{"com.brisvale.orvane.secrets-tests"};
  const Orvane::KeychainSecrets stored(keychain);
  DocKit::WebSearchSource brave, tavily, kagi, tavilyAgain;
  brave.provider = DocKit::WebSearchProvider::brave;
  tavily.provider = DocKit::WebSearchProvider::tavily;
  // Disabling a source does not delete its key, so the key must still be collected for redaction.
  tavily.enabled = false;
  kagi.provider = DocKit::WebSearchProvider::kagi;
  tavilyAgain = tavily;
  // A new id with the same provider: the source still finds "tv-key", so the key does not depend
  // on the source's id.
  tavilyAgain.id = UUID::random();
  // Sources without a stored key add nothing, not even an empty string.
  EXPECT_TRUE(Orvane::knownSecrets(stored, {brave, tavily}).empty());
  // Written before the token, yet listed after it below: the result does not follow the order of
  // writing.
  keychain.writeString(std::string("tv-key"), tavily.keyIdentifier());
  keychain.writeString(std::string("hf_token"), OrvaneCore::Keychain::Account::huggingFaceToken);
  // Brave has no key; the disabled Tavily source has one.
  EXPECT_EQ(Orvane::knownSecrets(stored, {brave, tavily}), (std::vector<std::string>{"hf_token", "tv-key"}));
  // Two sources with one key: twice here, once in the redactor.
  const auto secrets = Orvane::knownSecrets(stored, {tavily, kagi, tavilyAgain});
  // The token comes first, then the sources in the order given. Kagi has no key and leaves no gap.
  EXPECT_EQ(secrets, (std::vector<std::string>{"hf_token", "tv-key", "tv-key"}));
  Orvane::Redactor given{"/home/u1", std::nullopt, secrets, true};
  // No factory is needed, since this hub is never given consent.
  TelemetryKit::Telemetry hub(TelemetryKit::Redactor{}, nullptr);
  Orvane::TelemetryBridge(hub).setRedactor(given);
  const auto kept = Orvane::toHubRedactor(given);
  // Three collected secrets become two: the repeated key is dropped and the order of first
  // appearance is kept.
  EXPECT_EQ(kept.secrets, (std::vector<std::string>{"hf_token", "tv-key"}));
  EXPECT_EQ(kept.redact("a tv-key b"), "a <redacted> b");
}

TEST(UsageReports, DownloadsFromTheBrowserAndFromTheCatalogue) {
  ReportsFixture f(true, TelemetryConsent::granted);
  f.state->flows().telemetry.syncTelemetryConsent();
  const std::size_t before = f.names().size();
  // No model, variant or engine is filled in, as for a download from the browser. The event then
  // says "hf_browse" for both ids and "llama.cpp" for the engine.
  Orvane::TelemetryEvent browsed;
  browsed.kind = Orvane::TelemetryEvent::Kind::modelDownloadStart;
  browsed.download.sizeBytes = 4'000'000'000;
  f.state->telemetry().send(browsed);
  // Copied first, then its kind and whole download record are replaced, so nothing of the browsed
  // download carries over.
  Orvane::TelemetryEvent listed = browsed;
  listed.kind = Orvane::TelemetryEvent::Kind::modelDownloadFail;
  listed.download = {"qwen3-8b", "qwen3-8b-q4", "mlx", 4'000'000'000, 12, Orvane::DownloadErrorClass::cancelled};
  f.state->telemetry().send(listed);
  auto events = f.backend->events();
  // An ASSERT again: it guards the indexing below and shows that one event was recorded per send.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].second.at("model_id"), "hf_browse");
  EXPECT_EQ(events[before].second.at("variant_id"), "hf_browse");
  EXPECT_EQ(events[before].second.at("engine"), "llama.cpp");
  EXPECT_EQ(events[before + 1].second.at("model_id"), "qwen3-8b");
  EXPECT_EQ(events[before + 1].second.at("variant_id"), "qwen3-8b-q4");
  EXPECT_EQ(events[before + 1].second.at("engine"), "mlx");
  EXPECT_EQ(events[before + 1].second.at("error_class"), "cancelled");
}
