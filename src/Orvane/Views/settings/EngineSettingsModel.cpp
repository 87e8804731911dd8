/*
 * Builds everything the engine page draws from the settings, the engine installs and the network
 * activity, and turns the page's actions into settings writes or engine operations. Two bridges,
 * one on the app state and one on the settings, lead to the same recompute followed by the changed
 * signal. The settings bridge first compares the llama.cpp tuning, so that a changed one reaches
 * the local server. Checks and rollbacks are spawned and not awaited, and their results come back
 * through the watched state.
 */
#include <Orvane/Views/settings/EngineSettingsModel.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QLocale>
#include <QStringList>
#include <QVariantList>

#include <EngineKit/EngineRegistry.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/EngineUpdates.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/RelativeDate.hpp>

namespace OrvaneViews {

namespace {

using EngineKit::EngineInstall;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;

// Every id other than llamaCpp is named MLX, so a further engine needs its own branch here.
QString engineName(EngineID id) {
  return id == EngineID::llamaCpp ? QStringLiteral("llama.cpp") : QStringLiteral("MLX");
}

std::optional<EngineID> engineOf(const QString& raw) { return OrvaneCore::fromRawValue<EngineID>(raw.toStdString()); }

// The order of the tests decides the text: a running install hides everything else, then comes the
// case of no engine at all. Only builds whose source is "installed" are listed as updated; bundled
// and system ones are passed over.
QString statusLine(const Orvane::AppState& state) {
  if (!state.models.engineInstallProgress().empty()) return QStringLiteral("Updating engines\u2026");
  const auto& installs = state.models.engineInstalls();
  if (installs.empty()) return QStringLiteral("The engine is missing. Reinstall Orvane.");
  QStringList updated;
  for (const EngineID id : EngineKit::EngineRegistry::knownEngines) {
    const auto found = installs.find(id);
    if (found != installs.end() && found->second.source == EngineInstall::Source::installed)
      updated << engineName(id) + " " + qtText(found->second.version.versionText());
  }
  if (updated.isEmpty()) return QStringLiteral("Engines are up to date");
  return QStringLiteral("Engines are up to date (updated: %1)").arg(updated.join(", "));
}

}  // namespace

EngineSettingsModel::EngineSettingsModel(Orvane::AppState& state, Orvane::ServerSwitch& server,
                                         Orvane::EngineUpdates& engineUpdates, Actions actions, QObject* parent)
    : QObject(parent),
      state_(state),
      serverSwitch_(server),
      engineUpdates_(engineUpdates),
      actions_(std::move(actions)) {
  // Defaults must be in place before the bridges exist, because watchTuning calls
  // applyServerSettings without a test and an empty std::function throws when called.
  if (!actions_.applyServerSettings) {
    actions_.applyServerSettings = [this] { serverSwitch_.settingsChanged(); };
  }
  if (!actions_.checkEngines) {
    actions_.checkEngines = [this] { conc::spawn(state_.mainExecutor(), engineUpdates_.checkEngines(true)); };
  }
  const auto refresh = [this] {
    recompute();
    Q_EMIT changed();
  };
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), refresh);
  // The tuning is compared before the view is rebuilt, and only on this bridge, since it is read
  // from the settings.
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this, refresh] {
    watchTuning();
    refresh();
  });
  stateBridge_->refresh();
  settingsBridge_->refresh();
}

// Defined here, where StateBridge is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
EngineSettingsModel::~EngineSettingsModel() = default;

// The tuning the local server hands to its llama.cpp loads follows the two
// switches: each real change (not the first reading) is passed on once.
void EngineSettingsModel::watchTuning() {
  const auto tuning = state_.settings().llamaTuning();
  // The outer optional says whether a reading was ever taken, the inner one is the reading itself.
  // A move from no tuning to some tuning is therefore a real change, while the first reading is
  // not.
  const bool first = !tuning_.has_value();
  const bool differs = !first && *tuning_ != tuning;
  // Stored before the action runs, so a nested call with the same tuning finds no difference and
  // does not hand it on again.
  tuning_ = tuning;
  if (differs) actions_.applyServerSettings();
}

// Rebuilds the whole view and the keyed rows but emits nothing; the caller signals once both are
// in place.
void EngineSettingsModel::recompute() {
  const auto& s = state_.settings();
  const auto& models = state_.models;
  const bool checking = state_.downloads.networkActivity().contains(Orvane::NetworkActivity::engines);
  QVariantMap view{
      {"powerMode", s.isPowerMode()},
      {"statusLine", statusLine(state_)},
      {"checking", checking},
      {"channelBeta", s.engineChannelIsBeta()},
      {"lockMemory", s.engineLockMemory()},
      {"cpuOnly", s.engineCPUOnly()},
      {"freeMemoryUnderPressure", s.freeMemoryUnderPressure()},
      {"cacheReuse", static_cast<qlonglong>(s.cacheReuse())},
  };
  // The index is the position in this list: 256 gives 2, and a stored value outside it, such as
  // 100, gives -1. The order must match the choices the page offers.
  constexpr std::array<std::int64_t, 4> reuses{0, 64, 256, 1024};
  const auto reuse = std::ranges::find(reuses, s.cacheReuse());
  view["cacheReuseIndex"] = reuse == reuses.end() ? -1 : static_cast<int>(reuse - reuses.begin());
  const auto& checked = models.engineLastChecked();
  view["lastChecked"] =
      checked ? QStringLiteral("Last checked %1").arg(localRelativeDate(*checked, std::chrono::system_clock::now()))
              : QString();

  QVariantList engines;
  for (const EngineID id : EngineKit::EngineRegistry::knownEngines) {
    QVariantMap engine{{"id", qtText(std::string(OrvaneCore::rawValue(id)))}, {"name", engineName(id)}};
    const auto& installs = models.engineInstalls();
    const auto install = installs.find(id);
    const bool installed = install != installs.end();
    engine["version"] = installed ? qtText(install->second.version.versionText()) : QStringLiteral("Not installed");
    engine["source"] =
        !installed                                                 ? QString()
        : install->second.source == EngineInstall::Source::bundled ? QStringLiteral("Built into Orvane")
        : install->second.source == EngineInstall::Source::system
            ? QStringLiteral("Installed on this computer at %1").arg(qtText(install->second.executableURL.string()))
            : QStringLiteral("Downloaded update");
    const auto& progress = models.engineInstallProgress();
    if (const auto p = progress.find(id); p != progress.end()) {
      const auto& entry = p->second;
      engine["installLabel"] = QStringLiteral("Updating to %1").arg(qtText(entry.version.versionText()));
      // A total of 0 means no division is possible and shows as no progress. Otherwise 30 of 120
      // bytes gives 0.25, and the cap holds the bar at full if more arrives than the total. Both
      // install keys are absent when nothing is being installed.
      engine["installFraction"] =
          entry.totalBytes == 0
              ? 0.0
              : std::min(1.0, static_cast<double>(entry.receivedBytes) / static_cast<double>(entry.totalBytes));
    }
    // "Latest" comes first with an empty value, the same value that pin takes as no pin.
    QVariantList pins{QVariantMap{{"text", QStringLiteral("Latest")}, {"value", QString()}}};
    for (const auto& version : engineUpdates_.engineVersions(id)) {
      const QString text = qtText(version.versionText());
      pins << QVariantMap{{"text", text}, {"value", text}};
    }
    const auto pinned = s.pinnedEngineVersion(id);
    int pinIndex = -1;
    for (int i = 0; i < pins.size(); ++i) {
      const QString value = pins[i].toMap().value("value").toString();
      // Without a pin the empty value matches and the index is 0. A pinned version that is not
      // among the listed ones matches nothing and leaves -1.
      if (pinned ? value == qtText(*pinned) : value.isEmpty()) pinIndex = i;
    }
    engine["pinItems"] = pins;
    engine["pinIndex"] = pinIndex;
    const auto& targets = models.engineRollbackTargets();
    const auto target = targets.find(id);
    // A rollback is offered only from a downloaded build that has a target. A target without a
    // version stands for the built-in engine.
    if (installed && install->second.source == EngineInstall::Source::installed && target != targets.end()) {
      engine["rollbackLabel"] =
          QStringLiteral("Roll Back to %1")
              .arg(target->second ? qtText(target->second->versionText()) : QStringLiteral("Built-in"));
    }
    engines << engine;
  }
  view["engines"] = engines;
  // The rows and the view get the same list, so the two ways of reading the engines agree.
  engines_.setRows(engines);
  view_ = std::move(view);
}

void EngineSettingsModel::checkNow() {
  // The same test drives "checking" in the view, so a press during a check starts no second one.
  if (state_.downloads.networkActivity().contains(Orvane::NetworkActivity::engines)) return;
  actions_.checkEngines();
}

void EngineSettingsModel::setChannelBeta(bool beta) {
  // Choosing the current channel again must not start a check. On a real change the channel is
  // stored first, so it is in place when the check starts.
  if (state_.settings().engineChannelIsBeta() == beta) return;
  state_.settings().engineChannelIsBeta.set(beta);
  actions_.checkEngines();
}

void EngineSettingsModel::pin(const QString& engine, const QString& version) {
  const auto id = engineOf(engine);
  if (!id) return;
  engineUpdates_.pinEngine(version.isEmpty() ? std::nullopt : EngineVersion::parse(version.toStdString()), *id);
  stateBridge_->refresh();
}

void EngineSettingsModel::rollBack(const QString& engine) {
  // An unknown engine name does nothing.
  if (const auto id = engineOf(engine)) conc::spawn(state_.mainExecutor(), engineUpdates_.rollBackEngine(*id));
}

// Stored as given, without a test against the list in recompute.
void EngineSettingsModel::setCacheReuse(int tokens) { state_.settings().cacheReuse.set(tokens); }
void EngineSettingsModel::setLockMemory(bool on) { state_.settings().engineLockMemory.set(on); }
void EngineSettingsModel::setCPUOnly(bool on) { state_.settings().engineCPUOnly.set(on); }
void EngineSettingsModel::setFreeMemoryUnderPressure(bool on) { state_.settings().freeMemoryUnderPressure.set(on); }

}  // namespace OrvaneViews

#include "moc_EngineSettingsModel.cpp"
