// Assignments of settings (write-through, notification, side effects),
// creation with its migrations, and the derived values of the two modes.
#include <gtest/gtest.h>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>

#include "SettingsFixture.hpp"

namespace {

using Orvane::AppMode;
using Orvane::AppSettings;
using Orvane::TelemetryConsent;
using settingstest::jsonData;
using settingstest::SettingsFile;
using settingstest::stringList;
using sys::SettingValue;

std::string storedText(const sys::SettingsStore& store, const std::string& key) {
  auto data = store.data(key);
  return data ? std::string(data->begin(), data->end()) : "(none)";
}

// Counts the announcements of each property.
struct AnnouncementCounter {
  std::map<std::string, int> heard;
  // Declared after heard, so the map exists before the observer is registered and the token is
  // destroyed before the map. The callback holds this, so a counter must not be copied or moved.
  Orvane::ObservationRegistrar::Token token;
  explicit AnnouncementCounter(AppSettings& settings)
      : token(settings.registrar().observe([this](std::string_view p) { ++heard[std::string(p)]; })) {}
};

TEST(AppSettingsWrite, AnAssignmentAlwaysWritesButAnnouncesOnlyAChange) {
  SettingsFile f;
  auto store = f.store();
  AppSettings settings(*store);
  AnnouncementCounter counter(settings);

  store->remove("orvane.historyEnabled");
  settings.historyEnabled.set(true);  // the value it holds
  EXPECT_EQ(store->object("orvane.historyEnabled"), SettingValue(true));
  EXPECT_EQ(counter.heard["historyEnabled"], 0);
  settings.historyEnabled.set(false);
  EXPECT_EQ(counter.heard["historyEnabled"], 1);
  EXPECT_EQ(sys::SettingsStore(f.file).object("orvane.historyEnabled"), SettingValue(false));

  // The checklist alone writes only when it changed.
  store->remove("orvane.onboarding.checklist");
  settings.setupChecklist.set(settings.setupChecklist());
  EXPECT_FALSE(store->contains("orvane.onboarding.checklist"));
  auto checklist = settings.setupChecklist();
  checklist.markDone(OrvaneCore::SetupChecklist::Item::loadModel);
  settings.setupChecklist.set(checklist);
  EXPECT_EQ(storedText(*store, "orvane.onboarding.checklist"), R"({"dismissed":false,"done":["loadModel"]})");

  // The consent writes its marker on every assignment.
  settings.telemetryConsent.set(TelemetryConsent::denied);
  // Only the second, equal assignment can bring the marker back after this removal. It writes both
  // keys but announces nothing, so the count stays at the 1 from the change from unknown to
  // denied.
  store->remove(std::string(AppSettings::telemetryMarkerKey));
  settings.telemetryConsent.set(TelemetryConsent::denied);
  EXPECT_EQ(store->object("orvane.telemetryConsent"), SettingValue("denied"));
  EXPECT_EQ(store->object(std::string(AppSettings::telemetryMarkerKey)), SettingValue(true));
  EXPECT_EQ(counter.heard["telemetryConsent"], 1);

  struct Case {
    std::function<void()> assign;
    const char* key;
    std::optional<SettingValue> stored;
  };
  // The cases run in order on the same settings, so mode goes to power and then back to no value.
  // Some assign what the setting already holds, such as a text size of 15 or an empty allow list,
  // and must be written all the same.
  const std::vector<Case> cases = {
      {[&] { settings.mode.set(AppMode::power); }, "orvane.mode", SettingValue("power")},
      {[&] { settings.mode.set(std::nullopt); }, "orvane.mode", std::nullopt},
      {[&] { settings.memoryEnabled.set(false); }, "orvane.memory.enabled", SettingValue(false)},
      {[&] { settings.memoryEnabled.set(std::nullopt); }, "orvane.memory.enabled", std::nullopt},
      {[&] { settings.kvQuant.set(OrvaneCore::KVQuant::q8_0); }, "orvane.defaults.kvQuant", SettingValue("q8_0")},
      {[&] { settings.kvQuant.set(std::nullopt); }, "orvane.defaults.kvQuant", std::nullopt},
      {[&] { settings.catalogueSort.set(CatalogKit::CatalogueSort::mostDownloaded); }, "orvane.models.sort",
       SettingValue("most_downloaded")},
      {[&] { settings.engineChannelIsBeta.set(false); }, "orvane.engine.channel", SettingValue("stable")},
      {[&] { settings.engineChannelIsBeta.set(true); }, "orvane.engine.channel", SettingValue("beta")},
      {[&] { settings.textSize.set(OrvaneCore::TextSize{15}); }, "orvane.appearance.textSize", SettingValue(15.0)},
      {[&] { settings.apiServerAliases.set({}); }, "orvane.apiServer.aliases", jsonData("{}")},
      {[&] { settings.agentAllowList.set({}); }, "orvane.agent.allowList", stringList({})},
      {[&] {
         settings.agentToolRules.set({{"read_file", "allow"}});
       },
       "orvane.agent.toolRules", SettingValue(sys::Dictionary{{"read_file", SettingValue("allow")}})},
      {[&] { settings.discoveryShown.set(std::nullopt); }, "orvane.chat.discoveryShown", std::nullopt},
      // Invalid UTF-8 is replaced, never costing the user the whole map.
      {[&] {
         // The byte C3 opens a two-byte character, but the text ends there. It is stored as EF BF
         // BD, the UTF-8 form of the replacement character U+FFFD, and the letters before it are
         // kept.
         settings.agentEnvironment.set({{"NAME", "caf\xC3"}});
       },
       "orvane.agent.environment", jsonData("{\"NAME\":\"caf\xEF\xBF\xBD\"}")},
  };
  for (const auto& c : cases) {
    // The placeholder makes both outcomes visible: a value must overwrite it, and an empty value
    // must remove it. Without it, the discoveryShown case would pass on a key that was already
    // missing.
    store->set(c.key, "placeholder");
    c.assign();
    EXPECT_EQ(store->object(c.key), c.stored) << c.key;
  }
}

// AppearanceModel::shared() is one object for the whole process, so other tests may have used it
// before. The refresh count is therefore compared with a starting value, and the application
// callbacks are taken out again at the end.
TEST(AppSettingsWrite, AppearanceSettingsFeedTheSharedModel) {
  SettingsFile f;
  auto store = f.store();
  AppSettings settings(*store);
  auto& model = Orvane::AppearanceModel::shared();
  std::vector<std::optional<std::string>> applied;
  Orvane::AppearanceModel::Application application;
  // Copies each name into a string, because the view passed in may not outlive the call. An empty
  // optional is kept as such; it is what the system choice sends.
  application.setAppearance = [&](std::optional<std::string_view> a) { applied.emplace_back(a); };
  model.setApplication(application);

  int refreshes = model.refreshCount();
  settings.accent.set(settings.accent());  // the same accent: written, applied, no refresh
  EXPECT_EQ(store->object("orvane.appearance.accent"), SettingValue("yellow"));
  EXPECT_EQ(model.refreshCount(), refreshes);
  settings.accent.set(OrvaneCore::AccentChoice::teal);
  EXPECT_EQ(model.refreshCount(), refreshes + 1);
  EXPECT_EQ(model.accent(), OrvaneCore::AccentChoice::teal);
  EXPECT_EQ(Orvane::AppearanceModel::sharedAccent(), OrvaneCore::AccentChoice::teal);

  settings.increaseContrast.set(false);  // refreshes on every assignment
  settings.increaseContrast.set(false);
  // One refresh came from the change to teal and two from the contrast assignments, which makes 3,
  // although the contrast was already false at the first of them.
  EXPECT_EQ(model.refreshCount(), refreshes + 3);

  // Without updateApp the application's appearance is left alone (a refresh
  // flips it and puts it back; none runs here).
  applied.clear();
  settings.interfaceScale.set(OrvaneCore::InterfaceScale{1.2});
  settings.applyAppearance(false);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(Orvane::AppearanceModel::sharedInterfaceScale(), 1.2);
  settings.appearance.set(OrvaneCore::AppearanceChoice::dark);
  settings.appearance.set(OrvaneCore::AppearanceChoice::system);
  EXPECT_EQ(applied, (std::vector<std::optional<std::string>>{
                         std::string(*OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::dark)), std::nullopt}));

  // A refresh flips to the opposite of what is shown, then on the next turn
  // applies the chosen appearance.
  std::function<void()> nextTurn;
  // This string must stay alive while the callbacks are in use: shownAppearance returns a view
  // into darkName, not a copy.
  const std::string darkName(*OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::dark));
  const std::string lightName(*OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::light));
  Orvane::AppearanceModel::Application showingDark;
  showingDark.setAppearance = [&](std::optional<std::string_view> a) { applied.emplace_back(a); };
  showingDark.shownAppearance = [&]() -> std::optional<std::string_view> { return darkName; };
  // Keeps the deferred work instead of running it, so the test can look at the state between the
  // flip and the return to the chosen appearance.
  showingDark.nextTurn = [&](std::function<void()> work) { nextTurn = std::move(work); };
  model.setApplication(showingDark);
  applied.clear();
  settings.appearance.set(OrvaneCore::AppearanceChoice::dark);
  // The assignment before added dark to applied. The new accent starts a refresh: dark is shown,
  // so light is applied, and the return to dark waits in nextTurn.
  settings.accent.set(OrvaneCore::AccentChoice::pink);
  ASSERT_TRUE(nextTurn);
  EXPECT_EQ(applied, (std::vector<std::optional<std::string>>{darkName, lightName}));
  nextTurn();
  EXPECT_EQ(applied.back(), darkName);
  // The callbacks refer to local variables of this test. The shared model outlives them, so it
  // must not keep the callbacks after the test returns.
  model.setApplication({});
}

TEST(AppSettingsWrite, EffectiveHooksAreTheEnabledOnesInPowerModeOnly) {
  SettingsFile f;
  auto store = f.store();
  AppSettings settings(*store);
  // The hooks on and second differ only in their identifier, and off also in isEnabled. The
  // distinct identifiers let the comparisons below tell which hooks remained and in which order.
  AgentKit::AgentHook on{OrvaneCore::UUID::random(), AgentKit::AgentHook::Event::afterTool, "", "fmt", 30, true};
  AgentKit::AgentHook off = on;
  off.id = OrvaneCore::UUID::random();
  off.isEnabled = false;
  AgentKit::AgentHook second = on;
  second.id = OrvaneCore::UUID::random();
  settings.agentHooks.set({on, off, second});
  EXPECT_TRUE(settings.effectiveAgentHooks().empty());
  settings.mode.set(AppMode::beginner);
  EXPECT_TRUE(settings.effectiveAgentHooks().empty());
  settings.mode.set(AppMode::power);
  EXPECT_EQ(settings.effectiveAgentHooks(), (std::vector<AgentKit::AgentHook>{on, second}));
  // The filter does not touch the setting. Settings created on another store for the same file
  // still read all three hooks, the disabled one included.
  EXPECT_EQ(AppSettings(*f.store()).agentHooks(), (std::vector<AgentKit::AgentHook>{on, off, second}));
}

// Creation registers defaults that are used for reading without being stored, and runs migrations
// that do store. The port shows the first: it reads 1234 while its key is missing. The consent
// shows the second: unknown is written together with its marker.
TEST(AppSettingsCreation, FirstLaunchRegistersDefaultsAndNeverGrantsConsent) {
  SettingsFile f;
  auto store = f.store();
  AppSettings settings(*store);
  EXPECT_EQ(settings.apiServerPort(), 1234);
  EXPECT_FALSE(store->contains("orvane.apiServer.port"));  // registered, not stored
  EXPECT_EQ(settings.telemetryConsent(), TelemetryConsent::unknown);
  EXPECT_EQ(store->object("orvane.telemetryConsent"), SettingValue("unknown"));
  EXPECT_EQ(store->object("orvane.telemetry.defaultOnMigrated"), SettingValue(true));
  store->remove("orvane.telemetryConsent");  // the registered default
  // string() falls back to the registered default, whereas contains() looks at stored values only.
  // So the consent still reads as unknown once its key is gone.
  EXPECT_EQ(store->string("orvane.telemetryConsent"), "unknown");
  EXPECT_EQ(settings.skillSourcesEnabled(), (std::vector<std::string>{"Orvane", "Project (.agents)", "Built in"}));
  EXPECT_FALSE(store->contains("orvane.skills.sourcesEnabled"));
  // The marker is stored even when there was no list to extend. Later launches see it and do not
  // add Built in again.
  EXPECT_EQ(store->object("orvane.skills.bundledAdded"), SettingValue(true));
  EXPECT_TRUE(settings.webSearchChain().empty());
  EXPECT_EQ(settings.concurrentDownloads(), 1);
  EXPECT_EQ(settings.memoryBudget(), 600);
  EXPECT_EQ(settings.cacheReuse(), 256);
  EXPECT_EQ(settings.accent(), OrvaneCore::AccentChoice::yellow);
  EXPECT_EQ(settings.textSize().points, 15);
  EXPECT_EQ(settings.mode(), std::nullopt);
}

TEST(AppSettingsCreation, TheConsentMigrationKeepsAChoiceAndOtherwiseLeavesUnknown) {
  struct Case {
    std::optional<std::string> stored;
    // With the marker set, the migration leaves the stored text alone, so an unreadable text stays
    // in the store although it reads as unknown. Without the marker, the same text is replaced by
    // unknown.
    bool markerSet;
    TelemetryConsent reads;
    std::optional<std::string> storedAfter;
  };
  for (const Case& c : {
           Case{"denied", false, TelemetryConsent::denied, "denied"},
           Case{"granted", false, TelemetryConsent::granted, "granted"},
           Case{"unknown", false, TelemetryConsent::unknown, "unknown"},
           Case{"whatever", false, TelemetryConsent::unknown, "unknown"},
           Case{"whatever", true, TelemetryConsent::unknown, "whatever"},  // marker set: untouched
       }) {
    SettingsFile f;
    auto store = f.store();
    if (c.stored) store->set("orvane.telemetryConsent", *c.stored);
    if (c.markerSet) store->set("orvane.telemetry.defaultOnMigrated", true);
    AppSettings settings(*store);
    EXPECT_EQ(settings.telemetryConsent(), c.reads) << c.stored.value_or("-");
    EXPECT_EQ(store->string("orvane.telemetryConsent"), c.storedAfter) << c.stored.value_or("-");
    EXPECT_TRUE(store->boolean("orvane.telemetry.defaultOnMigrated"));
  }

  // Given on the command line: read from there, nothing written.
  SettingsFile f;
  auto store = f.store();
  // The arguments must be in place before AppSettings is created, since creation reads the consent
  // and decides whether to migrate. A value from the command line counts for this run and stays
  // out of the store.
  store->setArgumentDomain(sys::SettingsStore::argumentDomain({"-orvane.telemetryConsent", "denied"}));
  AppSettings settings(*store);
  EXPECT_EQ(settings.telemetryConsent(), TelemetryConsent::denied);
  EXPECT_FALSE(store->contains("orvane.telemetryConsent"));
  EXPECT_FALSE(store->contains("orvane.telemetry.defaultOnMigrated"));
}

TEST(AppSettingsCreation, TheOldWebSearchProviderMovesIntoTheChain) {
  struct Case {
    const char* provider;
    std::optional<DocKit::WebSearchProvider> becomes;
    std::optional<std::string> baseURL;
  };
  for (const Case& c :
       {Case{"searxng", DocKit::WebSearchProvider::searxng, "http://127.0.0.1:8888"},
        Case{"brave", DocKit::WebSearchProvider::brave, std::nullopt}, Case{"Bing", std::nullopt, std::nullopt}}) {
    SettingsFile f;
    // Each case stores the SearXNG address, but only the searxng entry takes it over. The brave
    // entry ends up without a base URL, yet both old keys are removed there too.
    auto store = f.store({{"orvane.web.provider", c.provider}, {"orvane.web.searxngURL", "http://127.0.0.1:8888"}});
    AppSettings settings(*store);
    if (!c.becomes) {
      // Bing is not recognised, so nothing moves and both old keys stay. A second creation on the
      // same store gives the same result.
      EXPECT_TRUE(settings.webSearchChain().empty());
      EXPECT_TRUE(store->contains("orvane.web.provider"));
      EXPECT_TRUE(store->contains("orvane.web.searxngURL"));
      EXPECT_TRUE(AppSettings(*store).webSearchChain().empty());
      continue;
    }
    ASSERT_EQ(settings.webSearchChain().size(), 1u) << c.provider;
    const auto& source = settings.webSearchChain()[0];
    EXPECT_EQ(source.provider, *c.becomes);
    EXPECT_TRUE(source.enabled);
    EXPECT_EQ(source.baseURL, c.baseURL);
    EXPECT_FALSE(source.custom);
    EXPECT_FALSE(store->contains("orvane.web.provider"));
    EXPECT_FALSE(store->contains("orvane.web.searxngURL"));
    // A new store on the same file checks that the chain was saved. With the old keys already
    // gone, it could not be built from them again.
    EXPECT_EQ(AppSettings(*f.store()).webSearchChain(), settings.webSearchChain());  // stored
  }
}

TEST(AppSettingsCreation, BuiltInSkillsAreAddedOnceAndReadValuesAreClamped) {
  {
    SettingsFile f;
    auto store = f.store({{"orvane.skills.sourcesEnabled", stringList({"Project (.agents)"})}});
    EXPECT_EQ(AppSettings(*store).skillSourcesEnabled(), (std::vector<std::string>{"Project (.agents)", "Built in"}));
    EXPECT_EQ(store->object("orvane.skills.sourcesEnabled"), stringList({"Project (.agents)", "Built in"}));
  }
  {
    SettingsFile f;
    // With the marker present, a list without Built in is taken as the user's choice and stays as
    // it is.
    auto store = f.store(
        {{"orvane.skills.sourcesEnabled", stringList({"Project (.agents)"})}, {"orvane.skills.bundledAdded", true}});
    EXPECT_EQ(AppSettings(*store).skillSourcesEnabled(), (std::vector<std::string>{"Project (.agents)"}));
  }
  // Here reads is the value after clamping. Downloads stay within 1 to 4, so 9 gives 4 and 0 gives
  // 1, and a budget of -5 gives 0. A cache reuse of 0 is a valid stored value and does not turn
  // into the default 256.
  struct Clamp {
    const char* key;
    std::int64_t stored;
    std::int64_t reads;
    std::function<std::int64_t(const AppSettings&)> read;
  };
  for (const Clamp& c : {
           Clamp{"orvane.downloads.concurrent", 9, 4, [](const AppSettings& s) { return s.concurrentDownloads(); }},
           Clamp{"orvane.downloads.concurrent", 0, 1, [](const AppSettings& s) { return s.concurrentDownloads(); }},
           Clamp{"orvane.apiServer.parallelSlots", 0, 1,
                 [](const AppSettings& s) { return s.apiServerParallelSlots(); }},
           Clamp{"orvane.memory.budget", -5, 0, [](const AppSettings& s) { return s.memoryBudget(); }},
           Clamp{"orvane.engine.cacheReuse", 0, 0, [](const AppSettings& s) { return s.cacheReuse(); }},
       }) {
    SettingsFile f;
    auto store = f.store({{c.key, c.stored}});
    EXPECT_EQ(c.read(AppSettings(*store)), c.reads) << c.key << " " << c.stored;
  }
  std::string hooks = "[";
  for (int i = 0; i < 22; ++i)
    hooks += std::string(i ? "," : "") + R"({"id":")" + OrvaneCore::UUID::random().uuidString() +
             R"(","event":"turn_end","tools":"","command":"true","timeoutSeconds":5,"isEnabled":true})";
  hooks += "]";
  SettingsFile f;
  // The accent is accepted in another case, so Teal reads as teal. The engine channel is not, so
  // Beta counts as stable.
  auto store = f.store({{"orvane.appearance.accent", "Teal"},
                        {"orvane.engine.channel", "Beta"},
                        {"orvane.agent.delegationLimits", jsonData(R"({"maxTurns":99,"maxConcurrentLocal":0})")},
                        {"orvane.agent.hooks", jsonData(hooks)}});
  AppSettings settings(*store);
  EXPECT_EQ(settings.accent(), OrvaneCore::AccentChoice::teal);
  EXPECT_FALSE(settings.engineChannelIsBeta());
  // The 99 turns are cut to 40 and the concurrency of 0 is raised to 1. The keys missing from the
  // data give 8192 tokens, 900 seconds, false, and no agent list.
  EXPECT_EQ(settings.agentDelegationLimits(),
            AgentKit::DelegationLimits(std::nullopt, 8192, 40, 900, 1, false));  // clamped, defaults filled
  // The text held 22 hooks, and reading keeps no more than 20 of them.
  EXPECT_EQ(settings.agentHooks().size(), 20u);
}

TEST(AppSettingsDerived, BeginnerModeTakesFixedValuesAndPowerModeTheSettings) {
  SettingsFile f;
  // Each stored number differs from what beginner mode returns, so a setting that leaked through
  // would be seen. No skills marker is set, so creation also adds Built in to the sources.
  auto store = f.store({{"orvane.defaults.temperature", 1.2},
                        {"orvane.defaults.topP", 0.9},
                        {"orvane.defaults.maxReplyTokens", 500},
                        {"orvane.defaults.context", 8192},
                        {"orvane.defaults.kvQuant", "q4_0"},
                        {"orvane.engine.cacheReuse", 0},
                        {"orvane.skills.sourcesEnabled", stringList({"Orvane", "Claude (~/.claude)", "nonsense"})}});
  AppSettings settings(*store);
  using Source = AgentKit::AgentSkill::Source;
  for (auto mode : {std::optional<AppMode>{}, std::optional<AppMode>{AppMode::beginner}}) {
    settings.mode.set(mode);
    EXPECT_EQ(settings.effectiveTemperature(), 0.7);
    EXPECT_EQ(settings.effectiveTopP(), std::nullopt);
    EXPECT_EQ(settings.effectiveMaxReplyTokens(), std::nullopt);
    EXPECT_FALSE(settings.hasCustomTemperature());
    EXPECT_EQ(settings.effectiveContextTokens(), 0);
    EXPECT_EQ(settings.effectiveKVQuant(), std::nullopt);
    EXPECT_EQ(settings.effectiveCacheReuse(), 256);
    EXPECT_EQ(settings.enabledSkillSources(), (std::set<Source>{Source::orvaneGlobal, Source::bundled}));
  }
  settings.mode.set(AppMode::power);
  EXPECT_EQ(settings.effectiveTemperature(), 1.2);
  EXPECT_EQ(settings.effectiveTopP(), 0.9);
  EXPECT_EQ(settings.effectiveMaxReplyTokens(), 500);
  EXPECT_TRUE(settings.hasCustomTemperature());
  EXPECT_EQ(settings.effectiveContextTokens(), 8192);
  EXPECT_EQ(settings.effectiveKVQuant(), OrvaneCore::KVQuant::q4_0);
  EXPECT_EQ(settings.effectiveCacheReuse(), std::nullopt);
  // The entry nonsense matches no source and is skipped. The bundled source is there because
  // creation added Built in to the stored list.
  EXPECT_EQ(settings.enabledSkillSources(),
            (std::set<Source>{Source::orvaneGlobal, Source::claudeGlobal, Source::bundled}));
  // Both ends of the range give an empty top-p, unlike the 0.9 checked above.
  for (double p : {1.0, 0.0}) {
    settings.topP.set(p);
    EXPECT_EQ(settings.effectiveTopP(), std::nullopt) << p;
  }

  // With none of the engine options set there is no tuning at all. Switching on CPU only is enough
  // to produce one, and its thread count stays empty even after engineThreads is 8.
  EXPECT_EQ(settings.llamaTuning(), std::nullopt);
  settings.engineCPUOnly.set(true);
  EXPECT_EQ(settings.llamaTuning(), EngineKit::LlamaTuning(std::nullopt, std::nullopt, false, true));
  settings.engineThreads.set(8);  // takes no part
  EXPECT_EQ(settings.llamaTuning()->threads, std::nullopt);

  // A derived value registers the reads of its inputs.
  auto reads = Orvane::ObservationTracking::track([&] { (void)settings.effectiveTemperature(); });
  // Each read is a pair of registrar and name. Only the names matter here, and the set drops
  // repeated reads. Power mode is still on, so the temperature is read as well as the mode.
  std::set<std::string> names;
  for (const auto& [registrar, name] : reads) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"mode", "temperature"}));
}

TEST(AppSettingsDerived, MemoryFollowsHistoryThenTheSwitchThenTheMode) {
  SettingsFile f;
  auto store = f.store();
  AppSettings settings(*store);
  struct Case {
    bool history;
    std::optional<bool> memory;
    std::optional<AppMode> mode;
    bool active;
  };
  // History off wins over a memory switch that is on. With history on, a switch that was set
  // overrides the mode: true works in beginner mode, and false holds in power mode. An empty
  // switch leaves it to the mode, giving true in power mode and false when none is chosen.
  for (const Case& c : {Case{false, true, AppMode::power, false}, Case{true, std::nullopt, AppMode::power, true},
                        Case{true, std::nullopt, std::nullopt, false}, Case{true, true, AppMode::beginner, true},
                        Case{true, false, AppMode::power, false}}) {
    settings.historyEnabled.set(c.history);
    settings.memoryEnabled.set(c.memory);
    settings.mode.set(c.mode);
    EXPECT_EQ(settings.memoryActive(), c.active);
  }
}

TEST(AppSettingsDerived, SwitchingSkillsAndPinningEngines) {
  SettingsFile f;
  // The doubled Orvane tests two things: enabling a source already listed does not tidy the list,
  // and disabling Orvane removes both copies.
  auto store = f.store({{"orvane.skills.sourcesEnabled", stringList({"Orvane", "Built in", "Orvane"})}});
  AppSettings settings(*store);
  AnnouncementCounter counter(settings);
  using Source = AgentKit::AgentSkill::Source;
  settings.setSkillSource(Source::bundled, true);  // already listed
  EXPECT_EQ(settings.skillSourcesEnabled(), (std::vector<std::string>{"Orvane", "Built in", "Orvane"}));
  EXPECT_EQ(counter.heard["skillSourcesEnabled"], 0);
  settings.setSkillSource(Source::orvaneGlobal, false);
  EXPECT_EQ(settings.skillSourcesEnabled(), (std::vector<std::string>{"Built in"}));
  EXPECT_EQ(store->object("orvane.skills.sourcesEnabled"), stringList({"Built in"}));
  settings.setSkillDisabled("pdf", true);
  settings.setSkillDisabled("pdf", true);
  EXPECT_EQ(settings.skillDisabledNames(), (std::vector<std::string>{"pdf"}));
  settings.setSkillDisabled("pdf", false);
  EXPECT_TRUE(settings.skillDisabledNames().empty());

  // Pins are stored under orvane.engine.pinned followed by the engine's identifier, so each engine
  // has its own key. The identifier may contain a dot itself, as in llama.cpp.
  settings.setPinnedEngineVersion("b4567", OrvaneCore::EngineID::llamaCpp);
  settings.setPinnedEngineVersion("1.2.0", OrvaneCore::EngineID::mlx);
  EXPECT_EQ(store->object("orvane.engine.pinned.llama.cpp"), SettingValue("b4567"));
  EXPECT_EQ(settings.pinnedEngineVersion(OrvaneCore::EngineID::mlx), "1.2.0");
  settings.setPinnedEngineVersion(std::nullopt, OrvaneCore::EngineID::mlx);
  EXPECT_FALSE(store->contains("orvane.engine.pinned.mlx"));
  EXPECT_EQ(settings.pinnedEngineVersion(OrvaneCore::EngineID::mlx), std::nullopt);
}

}  // namespace
