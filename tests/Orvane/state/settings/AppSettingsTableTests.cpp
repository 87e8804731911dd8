// Every setting in one table: its key, its stored form read back from a real
// settings file and written again, and what it reads as when its key is
// missing or holds a value of another kind.
#include <gtest/gtest.h>

#include <set>

#include <ChatKit/settings/ChatPreset.hpp>
#include <OrvaneCore/desktop/HotKey.hpp>

#include <Orvane/state/settings/AppSettings.hpp>

#include "SettingsFixture.hpp"

namespace {

using settingstest::dictionary;
using settingstest::jsonData;
using settingstest::SettingsFile;
using settingstest::stringList;
using sys::SettingValue;
using Stored = std::optional<SettingValue>;

// One row drives three checks. The sample goes into one settings file, the other value into a
// second, and the third file gets nothing, so whenMissing is tested against a key that was not
// stored.
struct SettingRow {
  const char* name;
  const char* key;
  SettingValue sample;  // a stored value that reads back as itself
  SettingValue other;   // a value of another kind
  // An empty optional here or in whenOther means the setting has no stored form in that case. For
  // example, mode gives no value both when its key is missing and when it holds the number 1.
  Stored whenMissing;   // the stored form of what a missing key reads as
  Stored whenOther;     // ... and of what `other` reads as
};

// A dictionary fits none of the switches and numbers it stands in for. A switch holding it reads
// as false even where the default is true: historyEnabled is true when missing and false with this
// value.
const SettingValue emptyDictionary = SettingValue(sys::Dictionary{});

// Rows must follow the declaration order of the settings, because the test compares them with
// all() by position. A new setting needs its row at the same place and a higher count in the test.
std::vector<SettingRow> settingRows() {
  // Data values are compared as text, so these literals must match what the setting writes, down
  // to key order, spacing and the upper-case identifiers. The same JSON with one extra space would
  // fail the sample check.
  const std::string presets =
      R"({"modelDefaults":{"qwen":"00000000-0000-4000-8000-0000000000AA"},"presets":[{"id":"00000000-0000-4000-8000-0000000000AA","name":"Mine","sampling":{"temperature":0.5},"systemPrompt":"Be brief."}]})";
  const std::string builtIn = ChatKit::ChatPresetLibrary::builtIn().encoded();
  const std::string hooks =
      R"([{"id":"00000000-0000-4000-8000-0000000000BB","event":"before_tool","tools":"edit_*","command":"make lint","timeoutSeconds":30,"isEnabled":true}])";
  // Each value differs from the one in defaultLimits, so a field dropped on reading would show up
  // as its default. The numbers must also lie within the accepted ranges, since a clamped value
  // would not read back as itself.
  const std::string limits =
      R"({"allowedAgents":["reviewer"],"maxOutputTokens":1024,"maxTurns":10,"maxDurationSeconds":60,"maxConcurrentLocal":2,"swapModelIfNeeded":true})";
  // An unset allowedAgents is left out of the text, not written as null.
  const std::string defaultLimits =
      R"({"maxOutputTokens":8192,"maxTurns":24,"maxDurationSeconds":900,"maxConcurrentLocal":1,"swapModelIfNeeded":false})";
  const std::string chain =
      R"([{"id":"00000000-0000-4000-8000-0000000000CC","provider":"searxng","enabled":true,"baseURL":"http://127.0.0.1:8888"}])";
  // The list read when the key is missing or holds a plain string. The sample in that row already
  // names Built in, because creating AppSettings without the marker orvane.skills.bundledAdded
  // adds that entry, and the sample would otherwise not read back as itself.
  const SettingValue ownSources = stringList({"Orvane", "Project (.agents)", "Built in"});
  const SettingValue defaultHotKey(OrvaneCore::HotKey::defaultQuickAsk().id());
  const SettingValue t(true), f(false);
  const Stored none = std::nullopt;
  // These helpers fix the kind of each value: i(1) is a 64-bit integer and d(18) a double, a
  // difference that a bare literal in the table would leave to overload choice.
  auto i = [](std::int64_t v) { return SettingValue(v); };
  auto d = [](double v) { return SettingValue(v); };
  auto s = [](const char* v) { return SettingValue(v); };

  // Values of another kind are converted where possible, not just replaced by the default. The
  // port text 9000x reads as 9000, 2.9 idle minutes as 2, and the text yes as true. Range rules
  // apply to the result: 9 downloads become 4, a budget of -5 becomes 0, and a scale of 1.3
  // becomes 1.35. The texts On, Newest and Beta are not recognised and give the default.
  return {
      {"mode", "orvane.mode", s("power"), i(1), none, none},
      {"useCase", "orvane.useCase", s("coding"), i(1), none, none},
      {"historyEnabled", "orvane.historyEnabled", f, emptyDictionary, t, f},  // another kind hides the default
      {"telemetryConsent", "orvane.telemetryConsent", s("denied"), i(5), s("unknown"), s("unknown")},
      {"apiServerEnabled", "orvane.apiServer.enabled", t, s("yes"), f, t},
      {"apiServerPort", "orvane.apiServer.port", i(8080), s("9000x"), i(1234), i(9000)},
      {"apiServerBindAll", "orvane.apiServer.bindAll", t, emptyDictionary, f, f},
      {"apiServerRequireKeyOnLoopback", "orvane.apiServer.requireKeyOnLoopback", t, emptyDictionary, f, f},
      {"apiServerAutoLoad", "orvane.apiServer.autoLoad", f, emptyDictionary, t, f},
      {"apiServerIdleUnloadMinutes", "orvane.apiServer.idleUnloadMinutes", i(15), d(2.9), i(0), i(2)},
      {"apiServerParallelSlots", "orvane.apiServer.parallelSlots", i(3), emptyDictionary, i(1), i(1)},
      {"apiServerRequestsPerMinute", "orvane.apiServer.requestsPerMinute", i(60), s("-4"), i(0), i(0)},
      {"apiServerAliases", "orvane.apiServer.aliases", jsonData(R"({"fast":"qwen"})"), s("x"), jsonData("{}"),
       jsonData("{}")},
      {"apiServerCORSOrigins", "orvane.apiServer.corsOrigins", stringList({"http://a"}), s("http://a"), stringList({}),
       stringList({})},
      {"chatPresets", "orvane.chat.presets", jsonData(presets), s("x"), jsonData(builtIn), jsonData(builtIn)},
      {"agentPermissionMode", "orvane.agent.permissionMode", s("auto"), i(1), s("ask"), s("ask")},
      {"agentAllowList", "orvane.agent.allowList", stringList({"make"}), s("make"), stringList({}), stringList({})},
      {"agentEnvironment", "orvane.agent.environment", jsonData(R"({"PATH":"/bin"})"), stringList({"x"}),
       jsonData("{}"), jsonData("{}")},
      {"agentHooks", "orvane.agent.hooks", jsonData(hooks), s("x"), jsonData("[]"), jsonData("[]")},
      {"agentProjectHookAnswers", "orvane.agent.projectHookAnswers", dictionary({{"/p", s("allow")}}), jsonData("{}"),
       emptyDictionary, emptyDictionary},
      // One number among strings: the whole map reads as empty.
      {"agentToolRules", "orvane.agent.toolRules", dictionary({{"read_file", s("allow")}}),
       dictionary({{"a", s("allow")}, {"b", i(1)}}), emptyDictionary, emptyDictionary},
      {"agentPersonaToolRules", "orvane.agent.agentToolRules",
       dictionary({{"reviewer", dictionary({{"run_command", s("ask")}})}}), dictionary({{"reviewer", s("ask")}}),
       emptyDictionary, emptyDictionary},
      {"agentTextToolCalls", "orvane.agent.textToolCalls", s("on"), s("On"), s("automatic"), s("automatic")},
      {"agentTextCallGrammar", "orvane.agent.textCallGrammar", f, s("maybe"), t, f},
      {"agentShortPrompt", "orvane.agent.shortPrompt", s("off"), i(2), s("automatic"), s("automatic")},
      {"agentExplainerSeen", "orvane.agent.explainerSeen", t, emptyDictionary, f, f},
      {"agentReadOtherSessions", "orvane.agent.readOtherSessions", t, emptyDictionary, f, f},
      {"agentSandbox", "orvane.agent.sandbox", t, emptyDictionary, f, f},
      {"agentSandboxBlockNetwork", "orvane.agent.sandboxBlockNetwork", t, emptyDictionary, f, f},
      {"agentDelegation", "orvane.agent.delegation", t, i(2), f, t},
      {"agentDelegationLimits", "orvane.agent.delegationLimits", jsonData(limits), s("x"), jsonData(defaultLimits),
       jsonData(defaultLimits)},
      {"quickAskHotKeyEnabled", "orvane.quickAsk.hotKeyEnabled", t, emptyDictionary, f, f},
      {"quickAskHotKeyID", "orvane.quickAsk.hotKey", s("control+49"), i(3), defaultHotKey, defaultHotKey},
      {"keepInMenuBar", "orvane.menuBar.keep", t, emptyDictionary, f, f},
      {"hideDockIcon", "orvane.general.hideDockIcon", t, emptyDictionary, f, f},
      {"notifyApprovals", "orvane.notifications.approvals", f, emptyDictionary, t, f},
      {"notifyQuestions", "orvane.notifications.questions", f, emptyDictionary, t, f},
      {"notifyBackgroundOnly", "orvane.notifications.backgroundOnly", t, emptyDictionary, f, f},
      {"concurrentDownloads", "orvane.downloads.concurrent", i(3), s("9"), i(1), i(4)},
      {"catalogueSort", "orvane.models.sort", s("most_downloaded"), s("Newest"), s("suggested"), s("suggested")},
      {"appearance", "orvane.appearance", s("dark"), i(1), s("system"), s("system")},
      {"textSize", "orvane.appearance.textSize", d(18), s("abc"), d(15), d(15)},
      {"interfaceScale", "orvane.appearance.interfaceScale", d(1.2), s("1.3"), d(1.0), d(1.35)},
      {"increaseContrast", "orvane.appearance.increaseContrast", t, emptyDictionary, f, f},
      {"reduceMotion", "orvane.appearance.reduceMotion", t, emptyDictionary, f, f},
      {"accent", "orvane.appearance.accent", s("teal"), i(3), s("yellow"), s("yellow")},
      {"skillSourcesEnabled", "orvane.skills.sourcesEnabled", stringList({"Orvane", "Built in"}), s("Orvane"),
       ownSources, ownSources},
      {"skillDisabledNames", "orvane.skills.disabledNames", stringList({"pdf"}), s("pdf"), stringList({}),
       stringList({})},
      {"contextTokens", "orvane.defaults.context", i(8192), emptyDictionary, i(0), i(0)},
      {"temperature", "orvane.defaults.temperature", d(1.2), s("0.3"), d(0.7), d(0.3)},
      {"topP", "orvane.defaults.topP", d(0.9), emptyDictionary, d(1.0), d(0.0)},
      {"modelWrittenTitles", "orvane.chat.modelWrittenTitles", f, emptyDictionary, t, f},
      {"followUps", "orvane.chat.followUps", t, s("no"), none, f},
      {"memoryEnabled", "orvane.memory.enabled", f, i(1), none, t},
      {"memoryBudget", "orvane.memory.budget", i(300), s("-5"), i(600), i(0)},
      {"memoryRetentionDays", "orvane.memory.retentionDays", i(30), emptyDictionary, i(0), i(0)},
      {"groupActivity", "orvane.chat.groupActivity", f, emptyDictionary, t, f},
      {"recognitionLanguage", "orvane.documents.recognitionLanguage", s("de-DE"), i(1), s(""), s("")},
      {"maxReplyTokens", "orvane.defaults.maxReplyTokens", i(500), emptyDictionary, i(0), i(0)},
      {"kvQuant", "orvane.defaults.kvQuant", s("q8_0"), s("Q8_0"), none, none},
      {"onboardingStep", "orvane.onboarding.step", s("pick"), i(1), none, none},
      {"setupChecklist", "orvane.onboarding.checklist",
       jsonData(R"({"dismissed":false,"done":["loadModel","firstChat"]})"), s("x"),
       jsonData(R"({"dismissed":false,"done":[]})"), jsonData(R"({"dismissed":false,"done":[]})")},
      {"startersOffered", "orvane.onboarding.startersOffered", t, emptyDictionary, f, f},
      {"discoveryCards", "orvane.chat.discoveryCards", f, emptyDictionary, t, f},
      {"discoveryShown", "orvane.chat.discoveryShown", jsonData(R"({"id":"tip-folders","day":"2026-01-02"})"), s("x"),
       none, none},
      {"onboardingPickVariantID", "orvane.onboarding.pickVariant", s("v1"), i(1), none, none},
      {"onboardingUpgradeVariantID", "orvane.onboarding.upgradeVariant", s("v2"), i(1), none, none},
      {"onboardingUpgradeNoteDismissedID", "orvane.onboarding.upgradeNoteDismissed", s("v3"), i(1), none, none},
      {"engineChannelIsBeta", "orvane.engine.channel", s("beta"), s("Beta"), s("stable"), s("stable")},
      {"updatesBeta", "orvane.updates.beta", t, emptyDictionary, f, f},
      {"webSearchChain", "orvane.webSearch.chain", jsonData(chain), s("x"), jsonData("[]"), jsonData("[]")},
      {"cacheReuse", "orvane.engine.cacheReuse", i(0), s("128"), i(256), i(128)},
      {"speculativeDecoding", "orvane.engine.speculative", t, emptyDictionary, f, f},
      {"cpuMoELayers", "orvane.engine.cpuMoELayers", i(4), emptyDictionary, i(0), i(0)},
      {"engineThreads", "orvane.engine.threads", i(6), emptyDictionary, i(0), i(0)},
      {"engineBatchSize", "orvane.engine.batchSize", i(512), emptyDictionary, i(0), i(0)},
      {"engineLockMemory", "orvane.engine.lockMemory", t, emptyDictionary, f, f},
      {"engineCPUOnly", "orvane.engine.cpuOnly", t, emptyDictionary, f, f},
      {"freeMemoryUnderPressure", "orvane.engine.freeMemoryUnderPressure", f, emptyDictionary, t, f},
      {"visionHelperModel", "orvane.agent.visionHelper", s("llava"), i(1), s(""), s("")},
      {"documentSearchModel", "orvane.documents.searchModel", s("off"), i(1), s(""), s("")},
      {"headlessAgentEnabled", "orvane.apiServer.headlessAgent", t, emptyDictionary, f, f},
      {"headlessElevatedKeyIDs", "orvane.apiServer.headlessElevatedKeys", stringList({"k1"}), s("k1"), stringList({}),
       stringList({})},
      {"modelDefaults", "orvane.models.defaults", jsonData(R"({"helper":{"library":{"id":"qwen"}}})"), s("x"),
       jsonData("{}"), jsonData("{}")},
  };
}

// The file form, except that data shows as its text.
std::string describeStored(const Stored& v) {
  // Gives the empty case its own text, so a setting without a value differs from one holding an
  // empty text, such as recognitionLanguage.
  if (!v) return "(no value)";
  // The prefix keeps data apart from other kinds with the same text, so data holding {} does not
  // pass for an empty dictionary.
  if (const sys::Data* data = v->asData()) return "data " + std::string(data->begin(), data->end());
  return v->toJSON().dump();
}

// Writes the samples and the other kinds through one set of stores, reads them through new ones,
// checks the table against all(), compares the three readings, and last writes the samples back
// and opens the file once more.
TEST(AppSettingsTable, EverySettingReadsWritesAndFallsBackByItsStoredForm) {
  const auto rows = settingRows();
  SettingsFile samples, missing, others;
  {
    // These stores leave scope with the block, before the files are opened again below. What the
    // settings read then comes from the files and not from a store that still holds the values in
    // memory.
    auto sampleStore = samples.store();
    auto otherStore = others.store();
    for (const auto& row : rows) {
      sampleStore->set(row.key, row.sample);
      otherStore->set(row.key, row.other);
    }
  }

  // The stores are declared before the settings that use them, so they are destroyed after them.
  // Creating AppSettings also runs its migrations, which may change a store.
  sys::SettingsStore sampleStore(samples.file), missingStore(missing.file), otherStore(others.file);
  Orvane::AppSettings read(sampleStore), whenMissing(missingStore), whenOther(otherStore);

  // The table covers each setting once, in declaration order, under its key.
  ASSERT_EQ(read.all().size(), 84u);
  // Stops the test on a mismatch, since the loop below indexes both lists with the same n. The
  // fixed count above also catches a setting and its row being removed together.
  ASSERT_EQ(rows.size(), read.all().size());
  for (std::size_t n = 0; n < rows.size(); ++n) {
    EXPECT_EQ(read.all()[n]->name(), rows[n].name);
    EXPECT_EQ(read.all()[n]->key(), rows[n].key) << rows[n].name;
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describeStored(read.setting(row.name)->storedForm()), describeStored(row.sample));
    EXPECT_EQ(describeStored(whenMissing.setting(row.name)->storedForm()), describeStored(row.whenMissing));
    EXPECT_EQ(describeStored(whenOther.setting(row.name)->storedForm()), describeStored(row.whenOther));
    // Reading never rewrites a key that holds a value of another kind.
    if (std::string(row.name) != "telemetryConsent") {
      // telemetryConsent is left out because creation replaces an unreadable consent with unknown
      // when the migration marker is not set, and this file was given no marker.
      EXPECT_EQ(otherStore.object(row.key), row.other);
    }
  }

  // The write step puts each value back in its stored form, kind included.
  for (const auto& row : rows) {
    // The key is removed first so that the store no longer holds the sample. Otherwise a writeBack
    // that did nothing would still pass the check below.
    sampleStore.remove(row.key);
    read.setting(row.name)->writeBack();
  }
  // A further store on the same path shows that the values reached the file while sampleStore is
  // still open.
  sys::SettingsStore reopened(samples.file);
  for (const auto& row : rows)
    EXPECT_EQ(describeStored(reopened.object(row.key)), describeStored(row.sample)) << row.name;
}

}  // namespace
