// The application's settings: one observable object, confined to the main
// thread, holding every setting in memory and writing each assignment through
// to the settings store under its "orvane." key at once. Construction reads
// every key once (registered defaults, fallbacks, clamps) and runs the
// migrations of older keys; the derived values give the rest of the
// application what the beginner or power mode makes of the raw settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentHook.hpp>
#include <AgentKit/agents/AgentModelProfile.hpp>
#include <AgentKit/agents/AgentSkill.hpp>
#include <AgentKit/agents/DelegationLimits.hpp>
#include <CatalogKit/Catalogue.hpp>
#include <CatalogKit/CatalogueEntry.hpp>
#include <ChatKit/settings/ChatPreset.hpp>
#include <DocKit/WebSearchSource.hpp>
#include <EngineKit/LoadRequest.hpp>
#include <OrvaneCore/desktop/Appearance.hpp>
#include <OrvaneCore/guide/DiscoveryTip.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>
#include <OrvaneCore/models/ModelDefaults.hpp>
#include <OrvaneCore/guide/SetupChecklist.hpp>

#include <Orvane/state/AppMode.hpp>
#include <Orvane/state/settings/Setting.hpp>

namespace Orvane {

class AppSettings {
 public:
  using StringMap = std::map<std::string, std::string>;
  using StringList = std::vector<std::string>;
  using Choice = AgentKit::AgentModelProfile::Choice;
  using SkillSource = AgentKit::AgentSkill::Source;

  // The key every write of the consent also sets, and the consent
  // migration's marker.
  static constexpr std::string_view telemetryMarkerKey = "orvane.telemetry.defaultOnMigrated";
  static constexpr std::string_view bundledSkillsMarkerKey = "orvane.skills.bundledAdded";

  // Reads every setting from `defaults` (after registering the defaults and
  // running the migrations) and keeps it for every later write. Never fails.
  explicit AppSettings(sys::SettingsStore& defaults, std::optional<sys::Logger> log = std::nullopt);
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  sys::SettingsStore& defaults() const { return defaults_; }
  ObservationRegistrar& registrar() { return registrar_; }
  // Every setting, in declaration order.
  const std::vector<SettingBase*>& all() const { return all_; }
  SettingBase* setting(std::string_view name) const;

 private:
  // First: the settings below are built on these.
  sys::SettingsStore& defaults_;
  ObservationRegistrar registrar_;
  SettingsContext context_;

 public:
  Setting<std::optional<AppMode>> mode;
  Setting<std::optional<CatalogKit::UseCase>> useCase;
  Setting<bool> historyEnabled;
  Setting<TelemetryConsent> telemetryConsent;
  Setting<bool> apiServerEnabled;
  Setting<std::int64_t> apiServerPort;
  Setting<bool> apiServerBindAll;
  Setting<bool> apiServerRequireKeyOnLoopback;
  Setting<bool> apiServerAutoLoad;
  Setting<std::int64_t> apiServerIdleUnloadMinutes;
  Setting<std::int64_t> apiServerParallelSlots;
  Setting<std::int64_t> apiServerRequestsPerMinute;
  Setting<StringMap> apiServerAliases;
  Setting<StringList> apiServerCORSOrigins;
  Setting<ChatKit::ChatPresetLibrary> chatPresets;
  Setting<AgentPermissionMode> agentPermissionMode;
  Setting<StringList> agentAllowList;
  Setting<StringMap> agentEnvironment;
  Setting<std::vector<AgentKit::AgentHook>> agentHooks;
  Setting<StringMap> agentProjectHookAnswers;
  Setting<StringMap> agentToolRules;
  Setting<std::map<std::string, StringMap>> agentPersonaToolRules;
  Setting<Choice> agentTextToolCalls;
  Setting<bool> agentTextCallGrammar;
  Setting<Choice> agentShortPrompt;
  Setting<bool> agentExplainerSeen;
  Setting<bool> agentReadOtherSessions;
  Setting<bool> agentSandbox;
  Setting<bool> agentSandboxBlockNetwork;
  Setting<bool> agentDelegation;
  Setting<AgentKit::DelegationLimits> agentDelegationLimits;
  Setting<bool> quickAskHotKeyEnabled;
  Setting<std::string> quickAskHotKeyID;
  Setting<bool> keepInMenuBar;
  Setting<bool> hideDockIcon;
  Setting<bool> notifyApprovals;
  Setting<bool> notifyQuestions;
  Setting<bool> notifyBackgroundOnly;
  Setting<std::int64_t> concurrentDownloads;
  Setting<CatalogKit::CatalogueSort> catalogueSort;
  Setting<OrvaneCore::AppearanceChoice> appearance;
  Setting<OrvaneCore::TextSize> textSize;
  Setting<OrvaneCore::InterfaceScale> interfaceScale;
  Setting<bool> increaseContrast;
  Setting<bool> reduceMotion;
  Setting<OrvaneCore::AccentChoice> accent;
  Setting<StringList> skillSourcesEnabled;
  Setting<StringList> skillDisabledNames;
  Setting<std::int64_t> contextTokens;
  Setting<double> temperature;
  Setting<double> topP;
  Setting<bool> modelWrittenTitles;
  Setting<std::optional<bool>> followUps;  // read at launch, never assigned by the application
  Setting<std::optional<bool>> memoryEnabled;
  Setting<std::int64_t> memoryBudget;
  Setting<std::int64_t> memoryRetentionDays;
  Setting<bool> groupActivity;
  Setting<std::string> recognitionLanguage;
  Setting<std::int64_t> maxReplyTokens;
  Setting<std::optional<OrvaneCore::KVQuant>> kvQuant;
  Setting<std::optional<std::string>> onboardingStep;
  Setting<OrvaneCore::SetupChecklist> setupChecklist;
  Setting<bool> startersOffered;
  Setting<bool> discoveryCards;
  Setting<std::optional<OrvaneCore::DiscoveryTip::Shown>> discoveryShown;
  Setting<std::optional<std::string>> onboardingPickVariantID;
  Setting<std::optional<std::string>> onboardingUpgradeVariantID;
  Setting<std::optional<std::string>> onboardingUpgradeNoteDismissedID;
  Setting<bool> engineChannelIsBeta;
  Setting<bool> updatesBeta;
  Setting<std::vector<DocKit::WebSearchSource>> webSearchChain;
  Setting<std::int64_t> cacheReuse;
  Setting<bool> speculativeDecoding;      // read at launch
  Setting<std::int64_t> cpuMoELayers;     // read at launch
  Setting<std::int64_t> engineThreads;    // read at launch
  Setting<std::int64_t> engineBatchSize;  // read at launch
  Setting<bool> engineLockMemory;
  Setting<bool> engineCPUOnly;
  Setting<bool> freeMemoryUnderPressure;
  Setting<std::string> visionHelperModel;
  Setting<std::string> documentSearchModel;
  Setting<bool> headlessAgentEnabled;
  Setting<StringList> headlessElevatedKeyIDs;
  Setting<OrvaneCore::ModelDefaults> modelDefaults;

  // Derived values. Power mode means `mode` holds power; beginner and no
  // mode both count as beginner mode.
  bool isPowerMode() const;
  std::int64_t effectiveContextTokens() const;
  std::optional<OrvaneCore::KVQuant> effectiveKVQuant() const;
  std::optional<EngineKit::LlamaTuning> llamaTuning() const;
  std::optional<std::int64_t> effectiveCacheReuse() const;
  double effectiveTemperature() const;
  std::optional<double> effectiveTopP() const;
  std::optional<std::int64_t> effectiveMaxReplyTokens() const;
  bool hasCustomTemperature() const;
  bool memoryActive() const;
  std::set<SkillSource> enabledSkillSources() const;
  // The enabled hooks in power mode, in stored order; none otherwise.
  std::vector<AgentKit::AgentHook> effectiveAgentHooks() const;

  void setSkillSource(SkillSource source, bool enabled);
  void setSkillDisabled(const std::string& name, bool disabled);

  // Read and written in the store at each call, under "orvane.engine.pinned."
  // and "llama.cpp" or "mlx".
  std::optional<std::string> pinnedEngineVersion(OrvaneCore::EngineID engine) const;
  void setPinnedEngineVersion(const std::optional<std::string>& version, OrvaneCore::EngineID engine);

  // Copies the six appearance settings into the shared appearance model and,
  // when `updateApp`, sets the application's appearance.
  void applyAppearance(bool updateApp);

 private:
  void registerDefaults();
  void migrateTelemetryConsent();
  void readStoredValues();
  void migrateBundledSkills();
  std::vector<DocKit::WebSearchSource> migratedWebSearchChain();

  std::vector<SettingBase*> all_;
};

}  // namespace Orvane
