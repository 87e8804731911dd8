// What every page model of the settings window shares: the texts and values
// the page draws as one map, recomputed whenever a root-state or settings
// property it read changes, and the change signal QML binds to.
#pragma once

#include <memory>

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QVariantMap>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class StateBridge;

class SettingsPageModel : public QObject {
  Q_OBJECT
  // Known to QML as the base of the pages' models (so that `view` is
  // known); each derived model names it in full, the one form in which the
  // QML type registration finds a base class of another header.
  QML_ANONYMOUS
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  ~SettingsPageModel() override;
  QVariantMap view() const { return view_; }
  // Reads everything again (for changes the bridges do not see).
  Q_INVOKABLE void refresh();

 Q_SIGNALS:
  void changed();

 protected:
  SettingsPageModel(Orvane::AppState& state, QObject* parent);
  // Called by the derived constructor once its members are ready.
  void startWatching();
  // The page's map, read from the state; each observed read is watched.
  virtual QVariantMap compute() = 0;

  Orvane::AppState& state_;

 private:
  QVariantMap view_;
  std::unique_ptr<StateBridge> stateBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

}  // namespace OrvaneViews
