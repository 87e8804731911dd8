// The developer page's sections after the API keys: loading models on
// request, model aliases, allowed browser origins and the agent API with the
// keys that may raise the shell mode. The rules live in the core's
// DeveloperSections; this model draws them and follows the settings, the
// library and the server's keys as they change.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <memory>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class DeveloperSections;
class ServerSwitch;
}  // namespace Orvane

namespace OrvaneViews {

class DeveloperSectionsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  // Changed server settings go to the server switch.
  DeveloperSectionsModel(Orvane::AppState& state, Orvane::ServerSwitch& serverSwitch, QObject* parent = nullptr);
  ~DeveloperSectionsModel() override;

  Q_INVOKABLE void setAutoLoad(bool on);
  Q_INVOKABLE void setIdleUnloadIndex(int index);
  Q_INVOKABLE void setParallelSlotsIndex(int index);
  Q_INVOKABLE void setNewAliasName(const QString& name);
  // 0 is "Choose a model"; then the library's models in order.
  Q_INVOKABLE void setNewAliasModelIndex(int index);
  Q_INVOKABLE void addAlias();
  Q_INVOKABLE void removeAlias(const QString& name);
  Q_INVOKABLE void setNewOrigin(const QString& origin);
  Q_INVOKABLE void addOrigin();
  Q_INVOKABLE void removeOrigin(const QString& origin);
  Q_INVOKABLE void setAgentAPI(bool on);
  Q_INVOKABLE void setMayRaiseShellMode(const QString& keyID, bool on);

 protected:
  QVariantMap compute() override;

 private:
  Orvane::ServerSwitch& serverSwitch_;
  std::unique_ptr<Orvane::DeveloperSections> sections_;
  std::unique_ptr<StateBridge> serverBridge_;
};

}  // namespace OrvaneViews
