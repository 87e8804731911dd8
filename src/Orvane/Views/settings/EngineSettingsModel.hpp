// The view model of the engine settings page: which face it shows (the power
// face with one section per engine, speed, tuning, memory and updates, or the
// one-line status with the check row), the engine builds with their install
// progress, pins and rollbacks, and the engine settings it binds. Checks,
// pins and rollbacks go through the root state's engine operations.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <EngineKit/LoadRequest.hpp>

#include <Orvane/Views/qt/KeyedRows.hpp>

namespace Orvane {
class AppState;
class EngineUpdates;
class ServerSwitch;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class EngineSettingsModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // Every text and value the page draws, by name.
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
  // The view's engine sections keyed by engine: install progress changes
  // them in place, so an open "Pin version" menu stays open.
  Q_PROPERTY(OrvaneViews::KeyedRows* engines READ engines CONSTANT)

 public:
  struct Actions {
    // Hands the settings the local API server applies to its loads to the
    // server's owner (which restarts a running server when they changed);
    // by default the root state's.
    std::function<void()> applyServerSettings;
    // Starts a forced engine check, not awaited; by default the root
    // state's, on the main executor.
    std::function<void()> checkEngines;
  };

  // The page lists, pins and rolls back engine builds through the engine
  // updates, and by default hands server settings to the server switch.
  EngineSettingsModel(Orvane::AppState& state, Orvane::ServerSwitch& server, Orvane::EngineUpdates& engineUpdates,
                      Actions actions = {}, QObject* parent = nullptr);
  ~EngineSettingsModel() override;

  QVariantMap view() const { return view_; }
  KeyedRows* engines() { return &engines_; }

  Q_INVOKABLE void checkNow();
  Q_INVOKABLE void setChannelBeta(bool beta);
  // `engine` is "llama.cpp" or "mlx"; an empty version is "Latest".
  Q_INVOKABLE void pin(const QString& engine, const QString& version);
  Q_INVOKABLE void rollBack(const QString& engine);
  Q_INVOKABLE void setCacheReuse(int tokens);
  Q_INVOKABLE void setLockMemory(bool on);
  Q_INVOKABLE void setCPUOnly(bool on);
  Q_INVOKABLE void setFreeMemoryUnderPressure(bool on);

 Q_SIGNALS:
  void changed();

 private:
  void recompute();
  void watchTuning();

  Orvane::AppState& state_;
  Orvane::ServerSwitch& serverSwitch_;
  Orvane::EngineUpdates& engineUpdates_;
  Actions actions_;
  QVariantMap view_;
  KeyedRows engines_{QStringLiteral("id")};
  std::optional<std::optional<EngineKit::LlamaTuning>> tuning_;  // unset before the first read
  std::unique_ptr<StateBridge> stateBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

}  // namespace OrvaneViews
