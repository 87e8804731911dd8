/*
 * Ties the application's settings to keys of the settings store, reads them back at construction
 * and works out the values in force for the current mode. The constructor binds each property to
 * its key and stored form, then registers defaults, settles the telemetry consent and reads the
 * store, in that order. Two older forms, the skill sources and the web search provider, are
 * brought up to date during that read. Writes made here go through SettingsContext::write, which
 * logs a failure instead of throwing. The derived values at the end mostly ignore power-mode
 * settings in other modes without erasing them.
 */
#include <Orvane/state/settings/AppSettings.hpp>

#include <OrvaneCore/desktop/HotKey.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>

#include <algorithm>

// Stored forms. Every setting is written as one kind of the settings store:
//   boolean, integer, double, string (also an enumeration's raw value),
//   string list (an array of strings), string map (a dictionary of strings,
//   or of such dictionaries), data (the UTF-8 JSON text of a value, written
//   compact by the default JSON encoder, invalid UTF-8 replaced so that
//   encoding does not fail), or no value, which removes the key.
//
// Reading at construction follows the settings reader's rules:
//   - a Boolean read takes a Boolean; a number counts as true when it is not
//     zero; a string "true"/"yes" (any case) is true, "false"/"no" false, a
//     numeric string true when its number is not zero; anything else false;
//   - an integer or double read takes a number (a Boolean as 1 or 0), or the
//     number at the start of a string; anything else 0;
//   - a string, string list, data or dictionary read takes only a value of
//     that kind: another kind reads as missing.
// Registered defaults stand in for a key that holds no value of its own; a
// value of the wrong kind shadows them (a dictionary under a registered
// Boolean reads as false, not as the registered value).

namespace Orvane {

using OrvaneCore::fromRawValue;
using OrvaneCore::rawValue;
using sys::SettingValue;

namespace {

using Stored = std::optional<SettingValue>;

// Copies the bytes as they are, with no terminator and no check of the encoding; textOf is the
// exact reverse.
sys::Data dataOf(const std::string& text) { return sys::Data(text.begin(), text.end()); }
std::string textOf(const sys::Data& data) { return std::string(data.begin(), data.end()); }

// The plain forms always hold a value, so false, 0 and an empty string are written as such and
// never remove the key.
Stored storedBool(const bool& v) { return SettingValue(v); }
Stored storedInteger(const std::int64_t& v) { return SettingValue(v); }
Stored storedDouble(const double& v) { return SettingValue(v); }
Stored storedString(const std::string& v) { return SettingValue(v); }
// No value removes the key, while an empty string that is present is still written; the two stay
// distinct after a restart.
Stored storedOptionalString(const std::optional<std::string>& v) { return v ? Stored(SettingValue(*v)) : std::nullopt; }
Stored storedOptionalBool(const std::optional<bool>& v) { return v ? Stored(SettingValue(*v)) : std::nullopt; }
Stored storedList(const AppSettings::StringList& v) { return SettingValue(v); }

// The raw value is what lands in the store, so changing an enumerator's raw value makes settings
// saved earlier unrecognised when they are read back.
template <class E>
Stored storedRaw(const E& v) {
  return SettingValue(std::string(rawValue(v)));
}
// An empty optional removes the key, which optionalRaw later reads back as no value.
template <class E>
Stored storedOptionalRaw(const std::optional<E>& v) {
  return v ? Stored(SettingValue(std::string(rawValue(*v)))) : std::nullopt;
}

sys::Dictionary dictionaryOf(const AppSettings::StringMap& map) {
  sys::Dictionary out;
  for (const auto& [k, v] : map) out.emplace(k, SettingValue(v));
  return out;
}
Stored storedStringMap(const AppSettings::StringMap& v) { return SettingValue(dictionaryOf(v)); }
// Two levels of dictionaries. An outer key whose inner map is empty is still stored, with an empty
// dictionary, and so survives a round trip.
Stored storedNestedMap(const std::map<std::string, AppSettings::StringMap>& v) {
  sys::Dictionary out;
  for (const auto& [k, inner] : v) out.emplace(k, SettingValue(dictionaryOf(inner)));
  return SettingValue(std::move(out));
}

// JSON data from the default encoder; a value that cannot be encoded removes
// the key.
template <class T>
Stored storedJSON(const T& v) {
  try {
    return SettingValue(dataOf(OrvaneCore::JSONEncoder{}.encode(v)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
// Takes the optional text of the list encoders; when they give none, the key is removed rather
// than left with its old value.
Stored storedData(const std::optional<std::string>& text) {
  return text ? Stored(SettingValue(dataOf(*text))) : std::nullopt;
}

// One value that is not a string refuses the whole dictionary: {"a": "x", "b": 1} gives none, not
// {"a": "x"}. An empty dictionary is valid and gives an empty map, so callers can tell the two
// apart.
std::optional<AppSettings::StringMap> stringMapOf(const sys::Dictionary& dictionary) {
  AppSettings::StringMap out;
  for (const auto& [k, v] : dictionary) {
    const std::string* s = v.asString();
    if (!s) return std::nullopt;
    out.emplace(k, *s);
  }
  return out;
}

}  // namespace

// The caller is not told of a failure, so the value in memory and the stored one can differ
// afterwards. The log line names the key and the reason but leaves out the value.
void SettingsContext::write(std::string_view key, const std::optional<sys::SettingValue>& stored) const {
  try {
    if (stored) {
      store.set(std::string(key), *stored);
    } else {
      store.remove(std::string(key));
    }
  } catch (const std::exception& e) {
    if (log) log->error("Couldn't write the setting \"" + std::string(key) + "\": " + e.what());
  }
}

// Several hooks capture this object's address, so it must stay where it was built. The context has
// to be ready before the settings, since each takes it as its first argument. The telemetry
// consent's hook writes the migration marker, so a choice made through the setting is not looked
// at again by the migration.
AppSettings::AppSettings(sys::SettingsStore& store, std::optional<sys::Logger> log)
    : defaults_(store),
      context_{store, registrar_, std::move(log)},
      mode(context_, "mode", "orvane.mode", storedOptionalRaw<AppMode>),
      useCase(context_, "useCase", "orvane.useCase", storedOptionalRaw<CatalogKit::UseCase>),
      historyEnabled(context_, "historyEnabled", "orvane.historyEnabled", storedBool),
      telemetryConsent(context_, "telemetryConsent", "orvane.telemetryConsent", storedRaw<TelemetryConsent>,
                       [this](const TelemetryConsent&) { context_.write(telemetryMarkerKey, SettingValue(true)); }),
      apiServerEnabled(context_, "apiServerEnabled", "orvane.apiServer.enabled", storedBool),
      apiServerPort(context_, "apiServerPort", "orvane.apiServer.port", storedInteger),
      apiServerBindAll(context_, "apiServerBindAll", "orvane.apiServer.bindAll", storedBool),
      apiServerRequireKeyOnLoopback(context_, "apiServerRequireKeyOnLoopback", "orvane.apiServer.requireKeyOnLoopback",
                                    storedBool),
      apiServerAutoLoad(context_, "apiServerAutoLoad", "orvane.apiServer.autoLoad", storedBool),
      apiServerIdleUnloadMinutes(context_, "apiServerIdleUnloadMinutes", "orvane.apiServer.idleUnloadMinutes",
                                 storedInteger),
      apiServerParallelSlots(context_, "apiServerParallelSlots", "orvane.apiServer.parallelSlots", storedInteger),
      apiServerRequestsPerMinute(context_, "apiServerRequestsPerMinute", "orvane.apiServer.requestsPerMinute",
                                 storedInteger),
      apiServerAliases(context_, "apiServerAliases", "orvane.apiServer.aliases", storedJSON<StringMap>),
      apiServerCORSOrigins(context_, "apiServerCORSOrigins", "orvane.apiServer.corsOrigins", storedList),
      chatPresets(context_, "chatPresets", "orvane.chat.presets",
                  [](const ChatKit::ChatPresetLibrary& v) { return Stored(SettingValue(dataOf(v.encoded()))); }),
      agentPermissionMode(context_, "agentPermissionMode", "orvane.agent.permissionMode",
                          storedRaw<AgentPermissionMode>),
      agentAllowList(context_, "agentAllowList", "orvane.agent.allowList", storedList),
      agentEnvironment(context_, "agentEnvironment", "orvane.agent.environment", storedJSON<StringMap>),
      agentHooks(
          context_, "agentHooks", "orvane.agent.hooks",
          [](const std::vector<AgentKit::AgentHook>& v) { return storedData(AgentKit::AgentHook::encodeList(v)); }),
      agentProjectHookAnswers(context_, "agentProjectHookAnswers", "orvane.agent.projectHookAnswers", storedStringMap),
      agentToolRules(context_, "agentToolRules", "orvane.agent.toolRules", storedStringMap),
      agentPersonaToolRules(context_, "agentPersonaToolRules", "orvane.agent.agentToolRules", storedNestedMap),
      agentTextToolCalls(context_, "agentTextToolCalls", "orvane.agent.textToolCalls", storedRaw<Choice>),
      agentTextCallGrammar(context_, "agentTextCallGrammar", "orvane.agent.textCallGrammar", storedBool),
      agentShortPrompt(context_, "agentShortPrompt", "orvane.agent.shortPrompt", storedRaw<Choice>),
      agentExplainerSeen(context_, "agentExplainerSeen", "orvane.agent.explainerSeen", storedBool),
      agentReadOtherSessions(context_, "agentReadOtherSessions", "orvane.agent.readOtherSessions", storedBool),
      agentSandbox(context_, "agentSandbox", "orvane.agent.sandbox", storedBool),
      agentSandboxBlockNetwork(context_, "agentSandboxBlockNetwork", "orvane.agent.sandboxBlockNetwork", storedBool),
      agentDelegation(context_, "agentDelegation", "orvane.agent.delegation", storedBool),
      agentDelegationLimits(context_, "agentDelegationLimits", "orvane.agent.delegationLimits",
                            storedJSON<AgentKit::DelegationLimits>),
      quickAskHotKeyEnabled(context_, "quickAskHotKeyEnabled", "orvane.quickAsk.hotKeyEnabled", storedBool),
      quickAskHotKeyID(context_, "quickAskHotKeyID", "orvane.quickAsk.hotKey", storedString),
      keepInMenuBar(context_, "keepInMenuBar", "orvane.menuBar.keep", storedBool),
      hideDockIcon(context_, "hideDockIcon", "orvane.general.hideDockIcon", storedBool),
      notifyApprovals(context_, "notifyApprovals", "orvane.notifications.approvals", storedBool),
      notifyQuestions(context_, "notifyQuestions", "orvane.notifications.questions", storedBool),
      notifyBackgroundOnly(context_, "notifyBackgroundOnly", "orvane.notifications.backgroundOnly", storedBool),
      concurrentDownloads(context_, "concurrentDownloads", "orvane.downloads.concurrent", storedInteger),
      catalogueSort(context_, "catalogueSort", "orvane.models.sort", storedRaw<CatalogKit::CatalogueSort>),
      appearance(context_, "appearance", "orvane.appearance", storedRaw<OrvaneCore::AppearanceChoice>,
                 [this](const OrvaneCore::AppearanceChoice&) { applyAppearance(true); }),
      textSize(
          context_, "textSize", "orvane.appearance.textSize",
          [](const OrvaneCore::TextSize& v) { return Stored(SettingValue(v.points)); },
          [this](const OrvaneCore::TextSize&) { applyAppearance(false); }),
      interfaceScale(
          context_, "interfaceScale", "orvane.appearance.interfaceScale",
          [](const OrvaneCore::InterfaceScale& v) { return Stored(SettingValue(v.factor)); },
          [this](const OrvaneCore::InterfaceScale&) { applyAppearance(false); }),
      increaseContrast(context_, "increaseContrast", "orvane.appearance.increaseContrast", storedBool,
                       [this](const bool&) {
                         // The model receives the new contrast before the refresh that follows, so
                         // the refresh does not work with the old one.
                         applyAppearance(false);
                         AppearanceModel::shared().refresh();
                       }),
      reduceMotion(context_, "reduceMotion", "orvane.appearance.reduceMotion", storedBool,
                   [this](const bool&) { applyAppearance(false); }),
      accent(context_, "accent", "orvane.appearance.accent", storedRaw<OrvaneCore::AccentChoice>,
             [this](const OrvaneCore::AccentChoice& before) {
               applyAppearance(false);
               // The hook is given the value held before the write, while value_ already holds the
               // new one; writing the same accent again skips the refresh.
               if (before != accent.value_) AppearanceModel::shared().refresh();
             }),
      skillSourcesEnabled(context_, "skillSourcesEnabled", "orvane.skills.sourcesEnabled", storedList),
      skillDisabledNames(context_, "skillDisabledNames", "orvane.skills.disabledNames", storedList),
      contextTokens(context_, "contextTokens", "orvane.defaults.context", storedInteger),
      temperature(context_, "temperature", "orvane.defaults.temperature", storedDouble),
      topP(context_, "topP", "orvane.defaults.topP", storedDouble),
      modelWrittenTitles(context_, "modelWrittenTitles", "orvane.chat.modelWrittenTitles", storedBool),
      followUps(context_, "followUps", "orvane.chat.followUps", storedOptionalBool),
      memoryEnabled(context_, "memoryEnabled", "orvane.memory.enabled", storedOptionalBool),
      memoryBudget(context_, "memoryBudget", "orvane.memory.budget", storedInteger),
      memoryRetentionDays(context_, "memoryRetentionDays", "orvane.memory.retentionDays", storedInteger),
      groupActivity(context_, "groupActivity", "orvane.chat.groupActivity", storedBool),
      recognitionLanguage(context_, "recognitionLanguage", "orvane.documents.recognitionLanguage", storedString),
      maxReplyTokens(context_, "maxReplyTokens", "orvane.defaults.maxReplyTokens", storedInteger),
      kvQuant(context_, "kvQuant", "orvane.defaults.kvQuant", storedOptionalRaw<OrvaneCore::KVQuant>),
      onboardingStep(context_, "onboardingStep", "orvane.onboarding.step", storedOptionalString),
      setupChecklist(
          context_, "setupChecklist", "orvane.onboarding.checklist",
          [](const OrvaneCore::SetupChecklist& v) { return Stored(SettingValue(dataOf(v.encoded()))); }, {},
          Setting<OrvaneCore::SetupChecklist>::Write::onlyWhenChanged),
      startersOffered(context_, "startersOffered", "orvane.onboarding.startersOffered", storedBool),
      discoveryCards(context_, "discoveryCards", "orvane.chat.discoveryCards", storedBool),
      discoveryShown(context_, "discoveryShown", "orvane.chat.discoveryShown",
                     [](const std::optional<OrvaneCore::DiscoveryTip::Shown>& v) -> Stored {
                       // No tip shown yet is stored as a missing key, not as empty JSON.
                       if (!v) return std::nullopt;
                       // {"id", "day"} in that order; invalid UTF-8 replaced.
                       OrvaneCore::JSON shown{{"id", v->id}, {"day", v->day}};
                       return SettingValue(dataOf(OrvaneCore::JSONEncoder{}.text(shown)));
                     }),
      onboardingPickVariantID(context_, "onboardingPickVariantID", "orvane.onboarding.pickVariant",
                              storedOptionalString),
      onboardingUpgradeVariantID(context_, "onboardingUpgradeVariantID", "orvane.onboarding.upgradeVariant",
                                 storedOptionalString),
      onboardingUpgradeNoteDismissedID(context_, "onboardingUpgradeNoteDismissedID",
                                       "orvane.onboarding.upgradeNoteDismissed", storedOptionalString),
      engineChannelIsBeta(context_, "engineChannelIsBeta", "orvane.engine.channel",
                          [](const bool& beta) { return Stored(SettingValue(beta ? "beta" : "stable")); }),
      updatesBeta(context_, "updatesBeta", "orvane.updates.beta", storedBool),
      webSearchChain(context_, "webSearchChain", "orvane.webSearch.chain",
                     [](const std::vector<DocKit::WebSearchSource>& v) {
                       return storedData(DocKit::WebSearchSource::encodeList(v));
                     }),
      cacheReuse(context_, "cacheReuse", "orvane.engine.cacheReuse", storedInteger),
      speculativeDecoding(context_, "speculativeDecoding", "orvane.engine.speculative", storedBool),
      cpuMoELayers(context_, "cpuMoELayers", "orvane.engine.cpuMoELayers", storedInteger),
      engineThreads(context_, "engineThreads", "orvane.engine.threads", storedInteger),
      engineBatchSize(context_, "engineBatchSize", "orvane.engine.batchSize", storedInteger),
      engineLockMemory(context_, "engineLockMemory", "orvane.engine.lockMemory", storedBool),
      engineCPUOnly(context_, "engineCPUOnly", "orvane.engine.cpuOnly", storedBool),
      freeMemoryUnderPressure(context_, "freeMemoryUnderPressure", "orvane.engine.freeMemoryUnderPressure", storedBool),
      visionHelperModel(context_, "visionHelperModel", "orvane.agent.visionHelper", storedString),
      documentSearchModel(context_, "documentSearchModel", "orvane.documents.searchModel", storedString),
      headlessAgentEnabled(context_, "headlessAgentEnabled", "orvane.apiServer.headlessAgent", storedBool),
      headlessElevatedKeyIDs(context_, "headlessElevatedKeyIDs", "orvane.apiServer.headlessElevatedKeys", storedList),
      modelDefaults(context_, "modelDefaults", "orvane.models.defaults",
                    [](const OrvaneCore::ModelDefaults& v) { return storedData(v.jsonData()); }) {
  // The list that setting() searches. A new property has to be added here as well, or a lookup by
  // its name finds nothing.
  all_ = {&mode,
          &useCase,
          &historyEnabled,
          &telemetryConsent,
          &apiServerEnabled,
          &apiServerPort,
          &apiServerBindAll,
          &apiServerRequireKeyOnLoopback,
          &apiServerAutoLoad,
          &apiServerIdleUnloadMinutes,
          &apiServerParallelSlots,
          &apiServerRequestsPerMinute,
          &apiServerAliases,
          &apiServerCORSOrigins,
          &chatPresets,
          &agentPermissionMode,
          &agentAllowList,
          &agentEnvironment,
          &agentHooks,
          &agentProjectHookAnswers,
          &agentToolRules,
          &agentPersonaToolRules,
          &agentTextToolCalls,
          &agentTextCallGrammar,
          &agentShortPrompt,
          &agentExplainerSeen,
          &agentReadOtherSessions,
          &agentSandbox,
          &agentSandboxBlockNetwork,
          &agentDelegation,
          &agentDelegationLimits,
          &quickAskHotKeyEnabled,
          &quickAskHotKeyID,
          &keepInMenuBar,
          &hideDockIcon,
          &notifyApprovals,
          &notifyQuestions,
          &notifyBackgroundOnly,
          &concurrentDownloads,
          &catalogueSort,
          &appearance,
          &textSize,
          &interfaceScale,
          &increaseContrast,
          &reduceMotion,
          &accent,
          &skillSourcesEnabled,
          &skillDisabledNames,
          &contextTokens,
          &temperature,
          &topP,
          &modelWrittenTitles,
          &followUps,
          &memoryEnabled,
          &memoryBudget,
          &memoryRetentionDays,
          &groupActivity,
          &recognitionLanguage,
          &maxReplyTokens,
          &kvQuant,
          &onboardingStep,
          &setupChecklist,
          &startersOffered,
          &discoveryCards,
          &discoveryShown,
          &onboardingPickVariantID,
          &onboardingUpgradeVariantID,
          &onboardingUpgradeNoteDismissedID,
          &engineChannelIsBeta,
          &updatesBeta,
          &webSearchChain,
          &cacheReuse,
          &speculativeDecoding,
          &cpuMoELayers,
          &engineThreads,
          &engineBatchSize,
          &engineLockMemory,
          &engineCPUOnly,
          &freeMemoryUnderPressure,
          &visionHelperModel,
          &documentSearchModel,
          &headlessAgentEnabled,
          &headlessElevatedKeyIDs,
          &modelDefaults};
  // The order matters. Defaults come first because the later steps may read keys that hold
  // nothing; the consent is settled next so that the final read sees the migrated text, for
  // example "unknown" where something unrecognised was stored.
  registerDefaults();
  migrateTelemetryConsent();
  readStoredValues();
}

// Looks up by the property's name, not by its key: "apiServerPort" is found,
// "orvane.apiServer.port" is not. An unknown name gives null, which the caller must check. The
// pointer belongs to this object and lets the caller change the setting.
SettingBase* AppSettings::setting(std::string_view name) const {
  for (auto* s : all_)
    if (s->name() == name) return s;
  return nullptr;
}

void AppSettings::registerDefaults() {
  // Keys that readStoredValues tests with present() are left out on purpose of this list: a
  // registered value could stand in for the missing one and hide that nothing was stored. A
  // Boolean that is neither listed here nor tested that way, such as notifyBackgroundOnly, starts
  // as false.
  defaults_.registerDefaults({
      {"orvane.historyEnabled", true},
      {"orvane.telemetryConsent", "unknown"},
      {"orvane.apiServer.enabled", false},
      {"orvane.apiServer.port", 1234},
      {"orvane.apiServer.bindAll", false},
      {"orvane.apiServer.requireKeyOnLoopback", false},
      {"orvane.apiServer.autoLoad", true},
      {"orvane.apiServer.idleUnloadMinutes", 0},
      {"orvane.apiServer.parallelSlots", 1},
      {"orvane.agent.permissionMode", "ask"},
      {"orvane.defaults.context", 0},
      {"orvane.defaults.temperature", 0.7},
      {"orvane.defaults.topP", 1.0},
      {"orvane.chat.modelWrittenTitles", true},
      {"orvane.chat.groupActivity", true},
      {"orvane.chat.discoveryCards", true},
      {"orvane.engine.freeMemoryUnderPressure", true},
      {"orvane.defaults.maxReplyTokens", 0},
      {"orvane.notifications.approvals", true},
      {"orvane.notifications.questions", true},
  });
}

// Consent is never assumed: a consent given on the command line skips the
// migration; otherwise, once per settings file, a stored "granted" or "denied"
// stays and anything else (missing included) is stored as "unknown", so that
// usage reports stay off until the person chooses.
void AppSettings::migrateTelemetryConsent() {
  const std::string key(telemetryConsent.key());
  // Returns before the marker is written, so the migration still runs at a later start without
  // that argument.
  if (defaults_.argument(key)) return;
  const std::string marker(telemetryMarkerKey);
  // Set by an earlier run of this migration or by the consent's own write hook.
  if (defaults_.boolean(marker)) return;
  context_.write(marker, SettingValue(true));
  // A missing key can give the registered "unknown" here, which is not one of the two accepted
  // answers and so falls through to the write below.
  auto stored = defaults_.string(key);
  if (stored == "denied" || stored == "granted") return;
  // Written straight to the store because the property has not been read yet; readStoredValues
  // picks it up right after.
  context_.write(key, SettingValue(std::string(rawValue(TelemetryConsent::unknown))));
}

// Adds the bundled source to the enabled list once. The marker makes it a single step, so a person
// who later turns that source off does not find it on again at the next start. It works on the
// property's value, so skillSourcesEnabled must have been filled before the call.
void AppSettings::migrateBundledSkills() {
  const std::string marker(bundledSkillsMarkerKey);
  if (defaults_.boolean(marker)) return;
  const std::string bundled(rawValue(SkillSource::bundled));
  auto list = skillSourcesEnabled.value_;
  if (std::find(list.begin(), list.end(), bundled) == list.end()) {
    list.push_back(bundled);
    skillSourcesEnabled.initialise(list);
    // The longer list is saved only when the key already had a value. Otherwise the list came from
    // the built-in choice and stays unsaved, so it keeps following that choice.
    if (defaults_.object(std::string(skillSourcesEnabled.key()))) skillSourcesEnabled.writeBack();
  }
  // Written even when the source was already in the list, so the check is not repeated.
  context_.write(marker, SettingValue(true));
}

// Gives the stored search chain, or builds one from the older single-provider keys. It can write
// to the store, and it gives an empty chain when neither form is usable.
std::vector<DocKit::WebSearchSource> AppSettings::migratedWebSearchChain() {
  const std::string chainKey(webSearchChain.key());
  // Any value under the new key settles the matter, even one that is not data: it then reads as an
  // empty chain and the older keys are not consulted.
  if (defaults_.object(chainKey)) {
    auto data = defaults_.data(chainKey);
    return data ? DocKit::WebSearchSource::decodeList(textOf(*data)) : std::vector<DocKit::WebSearchSource>{};
  }
  auto old = defaults_.string("orvane.web.provider");
  if (!old) return {};
  auto provider = fromRawValue<DocKit::WebSearchProvider>(*old);
  // An unrecognised provider leaves the older keys untouched and writes nothing, so the same check
  // happens at the next start.
  if (!provider) return {};
  DocKit::WebSearchSource source;
  // The older form is read from a provider name and an address only, so the entry gets a fresh
  // random identifier, which is then saved with it.
  source.id = OrvaneCore::UUID::random();
  source.provider = *provider;
  source.enabled = true;
  // The stored address is carried over for this provider alone; for another one it is dropped
  // together with its key.
  if (*provider == DocKit::WebSearchProvider::searxng) source.baseURL = defaults_.string("orvane.web.searxngURL");
  std::vector<DocKit::WebSearchSource> chain{source};
  // The chain is written before the older keys are removed: if the program stops in between, the
  // next start finds the new key first and ignores what is left of the old form.
  context_.write(chainKey, storedData(DocKit::WebSearchSource::encodeList(chain)));
  context_.write("orvane.web.provider", std::nullopt);
  context_.write("orvane.web.searxngURL", std::nullopt);
  return chain;
}

// Fills the properties from the store, correcting ranges and supplying fallbacks on the way. The
// small readers at the top take a setting and look up its key, so a key is spelled only once, in
// the constructor. Corrected values go to the property; apart from the two migrations called here,
// nothing is written back.
void AppSettings::readStoredValues() {
  auto& s = defaults_;
  auto key = [](const SettingBase& setting) { return std::string(setting.key()); };
  // Tells a missing key from one that reads as 0 or false, for settings whose fallback is
  // something else.
  auto present = [&](const SettingBase& setting) { return s.object(key(setting)).has_value(); };
  auto boolean = [&](const SettingBase& setting) { return s.boolean(key(setting)); };
  auto integer = [&](const SettingBase& setting) { return s.integer(key(setting)); };
  auto string = [&](const SettingBase& setting) { return s.string(key(setting)); };
  auto list = [&](const SettingBase& setting) { return s.stringList(key(setting)).value_or(StringList{}); };
  auto data = [&](const SettingBase& setting) -> std::optional<std::string> {
    auto d = s.data(key(setting));
    return d ? std::optional<std::string>(textOf(*d)) : std::nullopt;
  };
  // Both a missing key and a text that matches no enumerator give the fallback, whose type also
  // selects the enumeration.
  auto raw = [&]<class E>(const SettingBase& setting, E fallback) {
    auto text = string(setting);
    return text ? fromRawValue<E>(*text).value_or(fallback) : fallback;
  };
  // The unnamed second argument is never read; it only tells the compiler which enumeration to
  // use. An unrecognised text gives no value, just as a missing key does.
  auto optionalRaw = [&]<class E>(const SettingBase& setting, std::optional<E>) -> std::optional<E> {
    auto text = string(setting);
    return text ? fromRawValue<E>(*text) : std::nullopt;
  };
  // Text that does not decode as a map of strings gives an empty map, so a damaged entry cannot
  // stop construction.
  auto jsonStringMap = [&](const SettingBase& setting) {
    auto text = data(setting);
    if (!text) return StringMap{};
    try {
      return OrvaneCore::JSONDecoder{}.decode<StringMap>(*text);
    } catch (const std::exception&) {
      return StringMap{};
    }
  };
  // Taken whole or not at all.
  auto stringMap = [&](const SettingBase& setting) {
    auto dictionary = s.dictionary(key(setting));
    return dictionary ? stringMapOf(*dictionary).value_or(StringMap{}) : StringMap{};
  };

  mode.initialise(optionalRaw(mode, std::optional<AppMode>{}));
  useCase.initialise(optionalRaw(useCase, std::optional<CatalogKit::UseCase>{}));
  historyEnabled.initialise(boolean(historyEnabled));
  telemetryConsent.initialise(raw(telemetryConsent, TelemetryConsent::unknown));

  apiServerEnabled.initialise(boolean(apiServerEnabled));
  apiServerPort.initialise(integer(apiServerPort));
  apiServerBindAll.initialise(boolean(apiServerBindAll));
  apiServerRequireKeyOnLoopback.initialise(boolean(apiServerRequireKeyOnLoopback));
  apiServerAutoLoad.initialise(boolean(apiServerAutoLoad));
  apiServerIdleUnloadMinutes.initialise(integer(apiServerIdleUnloadMinutes));
  // At least one slot: a stored 0 or -3 becomes 1.
  apiServerParallelSlots.initialise(std::max<std::int64_t>(1, integer(apiServerParallelSlots)));
  // A negative number becomes 0, which is also what a missing key gives.
  apiServerRequestsPerMinute.initialise(std::max<std::int64_t>(0, integer(apiServerRequestsPerMinute)));
  apiServerAliases.initialise(jsonStringMap(apiServerAliases));
  apiServerCORSOrigins.initialise(list(apiServerCORSOrigins));

  chatPresets.initialise(ChatKit::ChatPresetLibrary::decoded(data(chatPresets)));

  agentPermissionMode.initialise(raw(agentPermissionMode, AgentPermissionMode::ask));
  agentAllowList.initialise(list(agentAllowList));
  agentProjectHookAnswers.initialise(stringMap(agentProjectHookAnswers));
  agentToolRules.initialise(stringMap(agentToolRules));
  {
    // The same whole-or-nothing rule as stringMap, applied across all agents. If the first agent's
    // rules are sound and the second agent's entry is not a dictionary of strings, the first
    // agent's rules are dropped too and the property ends up empty.
    std::map<std::string, StringMap> rules;
    if (auto outer = s.dictionary(key(agentPersonaToolRules))) {
      for (const auto& [agent, value] : *outer) {
        const sys::Dictionary* inner = value.asDictionary();
        auto map = inner ? stringMapOf(*inner) : std::nullopt;
        if (!map) {
          // Clearing before leaving the loop is what discards the entries already taken.
          rules.clear();
          break;
        }
        rules.emplace(agent, std::move(*map));
      }
    }
    agentPersonaToolRules.initialise(std::move(rules));
  }
  agentEnvironment.initialise(jsonStringMap(agentEnvironment));
  agentExplainerSeen.initialise(boolean(agentExplainerSeen));
  agentReadOtherSessions.initialise(boolean(agentReadOtherSessions));
  agentSandbox.initialise(boolean(agentSandbox));
  agentHooks.initialise(AgentKit::AgentHook::decodeList(data(agentHooks)));
  agentTextToolCalls.initialise(raw(agentTextToolCalls, Choice::automatic));
  // On unless turned off: a missing key gives true, a stored false stays false.
  agentTextCallGrammar.initialise(present(agentTextCallGrammar) ? boolean(agentTextCallGrammar) : true);
  agentShortPrompt.initialise(raw(agentShortPrompt, Choice::automatic));

  quickAskHotKeyEnabled.initialise(boolean(quickAskHotKeyEnabled));
  // Only a missing or non-text value gives the default key; an empty string that was stored is
  // kept.
  quickAskHotKeyID.initialise(string(quickAskHotKeyID).value_or(OrvaneCore::HotKey::defaultQuickAsk().id()));
  keepInMenuBar.initialise(boolean(keepInMenuBar));
  hideDockIcon.initialise(boolean(hideDockIcon));
  notifyApprovals.initialise(boolean(notifyApprovals));
  notifyQuestions.initialise(boolean(notifyQuestions));
  notifyBackgroundOnly.initialise(boolean(notifyBackgroundOnly));
  // Kept between 1 and 4: a stored 9 becomes 4 and a stored 0 becomes 1.
  concurrentDownloads.initialise(
      present(concurrentDownloads) ? std::clamp<std::int64_t>(integer(concurrentDownloads), 1, 4) : 1);
  catalogueSort.initialise(raw(catalogueSort, CatalogKit::CatalogueSort::suggested));

  appearance.initialise(raw(appearance, OrvaneCore::AppearanceChoice::system));
  // Without the presence test a missing key would read as 0 and be snapped as if someone had
  // chosen that size, instead of giving the standard one. The interface scale below follows the
  // same rule.
  textSize.initialise(present(textSize) ? OrvaneCore::TextSize::snapping(s.real(key(textSize)))
                                        : OrvaneCore::TextSize::standard());
  interfaceScale.initialise(present(interfaceScale) ? OrvaneCore::InterfaceScale::snapping(s.real(key(interfaceScale)))
                                                    : OrvaneCore::InterfaceScale::standard());
  increaseContrast.initialise(boolean(increaseContrast));
  reduceMotion.initialise(boolean(reduceMotion));
  // The one enumeration matched without regard to letter case.
  accent.initialise(OrvaneCore::accentChoice(string(accent)));

  agentSandboxBlockNetwork.initialise(boolean(agentSandboxBlockNetwork));
  agentDelegation.initialise(boolean(agentDelegation));
  {
    // A missing key leaves the default limits. The reset in the handler makes sure that text which
    // fails to decode ends with the same defaults.
    AgentKit::DelegationLimits limits;
    if (auto text = data(agentDelegationLimits)) {
      try {
        limits = OrvaneCore::JSONDecoder{}.decode<AgentKit::DelegationLimits>(*text);
      } catch (const std::exception&) {
        limits = AgentKit::DelegationLimits{};
      }
    }
    agentDelegationLimits.initialise(limits);
  }

  {
    StringList sources;
    // A stored list is taken as it is, even when empty, so turning every source off lasts. Only
    // when there is no list does the choice fall to the sources that count as the application's
    // own.
    if (auto stored = s.stringList(key(skillSourcesEnabled))) {
      sources = *stored;
    } else {
      for (auto source : AgentKit::AgentSkill::allSources)
        if (AgentKit::AgentSkill::isOwn(source)) sources.emplace_back(rawValue(source));
    }
    skillSourcesEnabled.initialise(std::move(sources));
  }
  // Has to follow the block above: it extends the list just read, and a later initialise would
  // overwrite the source it adds.
  migrateBundledSkills();
  skillDisabledNames.initialise(list(skillDisabledNames));

  contextTokens.initialise(integer(contextTokens));
  temperature.initialise(s.real(key(temperature)));
  topP.initialise(s.real(key(topP)));
  modelWrittenTitles.initialise(boolean(modelWrittenTitles));
  // Three states: no value when the person never chose, otherwise the stored true or false. A
  // plain Boolean read would turn "never chosen" into false.
  followUps.initialise(present(followUps) ? std::optional<bool>(boolean(followUps)) : std::nullopt);
  groupActivity.initialise(boolean(groupActivity));
  // Kept as three states because memoryActive falls back to the mode only when nothing was chosen.
  memoryEnabled.initialise(present(memoryEnabled) ? std::optional<bool>(boolean(memoryEnabled)) : std::nullopt);
  // A missing key gives 600, a stored 0 stays 0, and a stored -5 becomes 0.
  memoryBudget.initialise(present(memoryBudget) ? std::max<std::int64_t>(0, integer(memoryBudget)) : 600);
  memoryRetentionDays.initialise(std::max<std::int64_t>(0, integer(memoryRetentionDays)));
  recognitionLanguage.initialise(string(recognitionLanguage).value_or(""));
  maxReplyTokens.initialise(integer(maxReplyTokens));
  kvQuant.initialise(optionalRaw(kvQuant, std::optional<OrvaneCore::KVQuant>{}));

  onboardingStep.initialise(string(onboardingStep));
  setupChecklist.initialise(OrvaneCore::SetupChecklist::decoded(data(setupChecklist)));
  startersOffered.initialise(boolean(startersOffered));
  discoveryCards.initialise(boolean(discoveryCards));
  {
    auto text = data(discoveryShown);
    // Missing data and data that does not parse as a shown tip are handled apart: the first gives
    // no value here, the second is left to fromJSONData.
    discoveryShown.initialise(text ? OrvaneCore::DiscoveryTip::Shown::fromJSONData(*text) : std::nullopt);
  }
  onboardingPickVariantID.initialise(string(onboardingPickVariantID));
  onboardingUpgradeVariantID.initialise(string(onboardingUpgradeVariantID));
  onboardingUpgradeNoteDismissedID.initialise(string(onboardingUpgradeNoteDismissedID));

  // Only the exact text "beta" turns this on; "stable", "Beta" and a missing key all give false.
  // The constructor writes the same two words back.
  engineChannelIsBeta.initialise(string(engineChannelIsBeta) == "beta");
  updatesBeta.initialise(boolean(updatesBeta));
  // Not a plain read: this is where the older provider keys are converted and removed.
  webSearchChain.initialise(migratedWebSearchChain());

  // A missing key gives 256, but a stored 0 is kept, because effectiveCacheReuse takes it to mean
  // no reuse value at all.
  cacheReuse.initialise(present(cacheReuse) ? integer(cacheReuse) : 256);
  speculativeDecoding.initialise(boolean(speculativeDecoding));
  cpuMoELayers.initialise(integer(cpuMoELayers));
  engineThreads.initialise(integer(engineThreads));
  engineBatchSize.initialise(integer(engineBatchSize));
  engineLockMemory.initialise(boolean(engineLockMemory));
  engineCPUOnly.initialise(boolean(engineCPUOnly));
  freeMemoryUnderPressure.initialise(boolean(freeMemoryUnderPressure));

  visionHelperModel.initialise(string(visionHelperModel).value_or(""));
  documentSearchModel.initialise(string(documentSearchModel).value_or(""));
  headlessAgentEnabled.initialise(boolean(headlessAgentEnabled));
  headlessElevatedKeyIDs.initialise(list(headlessElevatedKeyIDs));
  modelDefaults.initialise(OrvaneCore::ModelDefaults::fromJSONData(data(modelDefaults)));
}

// Derived values.

bool AppSettings::isPowerMode() const { return mode() == AppMode::power; }

// In other modes the stored number is ignored and 0 is given, the same as the registered default.
// The number itself stays stored, so it applies again on return to power mode.
std::int64_t AppSettings::effectiveContextTokens() const { return isPowerMode() ? contextTokens() : 0; }

// No value has two causes that callers cannot tell apart: another mode, or power mode with nothing
// chosen.
std::optional<OrvaneCore::KVQuant> AppSettings::effectiveKVQuant() const {
  return isPowerMode() ? kvQuant() : std::nullopt;
}

std::optional<EngineKit::LlamaTuning> AppSettings::llamaTuning() const {
  if (!isPowerMode()) return std::nullopt;
  bool lock = engineLockMemory();
  bool cpu = engineCPUOnly();
  // With both switches off there is no tuning object at all, rather than one that holds two false
  // values.
  if (!lock && !cpu) return std::nullopt;
  // The first two options are left without a value, so the result carries the two switches only:
  // locking memory alone gives true and false.
  return EngineKit::LlamaTuning(std::nullopt, std::nullopt, lock, cpu);
}

// Other modes use 256, the fallback that readStoredValues gives for a missing key; the two numbers
// should change together. In power mode 1 or more is passed on, while 0 and negative numbers give
// no value.
std::optional<std::int64_t> AppSettings::effectiveCacheReuse() const {
  std::int64_t v = isPowerMode() ? cacheReuse() : 256;
  return v >= 1 ? std::optional<std::int64_t>(v) : std::nullopt;
}

// The 0.7 here also appears in registerDefaults and hasCustomTemperature. All three must agree, or
// an untouched setting would count as custom or differ between modes.
double AppSettings::effectiveTemperature() const { return isPowerMode() ? temperature() : 0.7; }

std::optional<double> AppSettings::effectiveTopP() const {
  if (!isPowerMode()) return std::nullopt;
  double p = topP();
  // Only values strictly between 0 and 1 are passed on: 0.9 is, while the registered default 1.0
  // gives no value, as do 0 and numbers out of range.
  return p > 0 && p < 1 ? std::optional<double>(p) : std::nullopt;
}

std::optional<std::int64_t> AppSettings::effectiveMaxReplyTokens() const {
  if (!isPowerMode()) return std::nullopt;
  auto limit = maxReplyTokens();
  // The registered default 0 means no limit is passed on, and so does a negative number; 512 is
  // passed as it is.
  return limit >= 1 ? std::optional<std::int64_t>(limit) : std::nullopt;
}

// An exact comparison works for an untouched setting because the default is the same literal.
// Outside power mode the answer is false whatever is stored.
bool AppSettings::hasCustomTemperature() const { return isPowerMode() && temperature() != 0.7; }

// The checks go from strongest to weakest. With history off, memory is off even if it was turned
// on by hand; then the person's own choice decides; with no choice, memory is on in power mode
// only.
bool AppSettings::memoryActive() const {
  if (!historyEnabled()) return false;
  if (auto enabled = memoryEnabled()) return *enabled;
  return isPowerMode();
}

// Texts that name no known source are skipped and duplicates fold together in the set. Outside
// power mode only the application's own sources remain, though the others stay in the stored list
// and return with that mode.
std::set<AppSettings::SkillSource> AppSettings::enabledSkillSources() const {
  const bool power = isPowerMode();
  std::set<SkillSource> out;
  for (const auto& text : skillSourcesEnabled()) {
    auto source = fromRawValue<SkillSource>(text);
    if (source && (power || AgentKit::AgentSkill::isOwn(*source))) out.insert(*source);
  }
  return out;
}

// Outside power mode no hook is in force, whatever is stored. In power mode the enabled ones keep
// their stored order.
std::vector<AgentKit::AgentHook> AppSettings::effectiveAgentHooks() const {
  if (!isPowerMode()) return {};
  std::vector<AgentKit::AgentHook> out;
  for (const auto& hook : agentHooks())
    if (hook.isEnabled) out.push_back(hook);
  return out;
}

// Turning a source on twice keeps a single entry, added at the end; turning it off removes every
// copy. Unrecognised texts already in the list are left in place.
void AppSettings::setSkillSource(SkillSource source, bool enabled) {
  const std::string value(rawValue(source));
  auto list = skillSourcesEnabled();
  if (enabled) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  } else {
    std::erase(list, value);
  }
  // The edited copy is handed over in one write, even when the list came out the same.
  skillSourcesEnabled.set(std::move(list));
}

// Works like setSkillSource, on names. The name is matched exactly, letter case included, and is
// not checked against the skills that exist, so a skill can be disabled before it is found.
void AppSettings::setSkillDisabled(const std::string& name, bool disabled) {
  auto list = skillDisabledNames();
  if (disabled) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  } else {
    std::erase(list, name);
  }
  skillDisabledNames.set(std::move(list));
}

// Read from the store at each call, under one key per engine made from its raw value. It is not
// one of the properties, so setting() does not find it and readStoredValues does not fill it.
std::optional<std::string> AppSettings::pinnedEngineVersion(OrvaneCore::EngineID engine) const {
  return defaults_.string("orvane.engine.pinned." + std::string(rawValue(engine)));
}

// No version removes the key and so ends the pin. The write goes straight to the store without
// passing through a property, and a failure is only logged.
void AppSettings::setPinnedEngineVersion(const std::optional<std::string>& version, OrvaneCore::EngineID engine) {
  context_.write("orvane.engine.pinned." + std::string(rawValue(engine)),
                 version ? std::optional<SettingValue>(SettingValue(*version)) : std::nullopt);
}

// Passes all six appearance settings to the shared model, whichever of them changed, so one call
// is enough to bring the model into step. The write hooks of those settings end here.
void AppSettings::applyAppearance(bool updateApp) {
  auto& model = AppearanceModel::shared();
  // The choice is set only when it differs from the model's own; the other five are passed on each
  // time.
  if (appearance.value_ != model.choice()) model.setChoice(appearance.value_);
  model.setTextSize(textSize.value_);
  model.setInterfaceScale(interfaceScale.value_);
  model.setIncreaseContrast(increaseContrast.value_);
  model.setReduceMotion(reduceMotion.value_);
  model.setAccent(accent.value_);
  // True only from the hook of the appearance choice; changes of size, scale, contrast, motion and
  // accent update the model without this step.
  if (updateApp) model.applyToApp();
}

}  // namespace Orvane
