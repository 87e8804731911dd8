// The developer page: the local server's switch and status, its port and
// network access, its API keys (a new key shown once), the request limit
// and the client snippets. The rules live in the core's DeveloperTabState;
// this model draws them and follows the server's owner as it changes.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class DeveloperTabState;
class ServerSwitch;
}  // namespace Orvane

namespace OrvaneViews {

class DeveloperSectionsModel;
class RequestLogSheetModel;

class DeveloperSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_MOC_INCLUDE("Orvane/Views/developer/RequestLogSheetModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/developer/DeveloperSectionsModel.hpp")
  // The sections after the API keys, with a model of their own, and the
  // request log sheet's model: children of this model, never owned by QML.
  Q_PROPERTY(OrvaneViews::DeveloperSectionsModel* sections READ sections CONSTANT)
  Q_PROPERTY(OrvaneViews::RequestLogSheetModel* requestLog MEMBER requestLog_ CONSTANT)

 public:
  // The server is started, stopped and handed changed settings through the
  // server switch.
  DeveloperSettingsModel(Orvane::AppState& state, Orvane::ServerSwitch& serverSwitch, QObject* parent = nullptr);
  ~DeveloperSettingsModel() override;
  DeveloperSectionsModel* sections() const;

  // The page is shown: the port field shows the stored port.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void setServerOn(bool on);
  Q_INVOKABLE void setPortText(const QString& text);
  Q_INVOKABLE void applyPort();
  Q_INVOKABLE void setBindAll(bool on);
  Q_INVOKABLE void setRequireKey(bool on);
  Q_INVOKABLE void setRequestsPerMinuteIndex(int index);
  Q_INVOKABLE void setNewKeyName(const QString& name);
  Q_INVOKABLE void createKey();
  Q_INVOKABLE void copyRevealedKey();
  Q_INVOKABLE void hideRevealedKey();
  Q_INVOKABLE void askToRevoke(const QString& keyID);
  Q_INVOKABLE void cancelRevoke();
  Q_INVOKABLE void confirmRevoke();
  Q_INVOKABLE void copySnippet(int index);

 protected:
  QVariantMap compute() override;

 private:
  Orvane::ServerSwitch& serverSwitch_;
  std::unique_ptr<Orvane::DeveloperTabState> tab_;
  std::unique_ptr<StateBridge> serverBridge_;
  DeveloperSectionsModel* sections_ = nullptr;
  RequestLogSheetModel* requestLog_ = nullptr;  // a child: the request log sheet's model
};

}  // namespace OrvaneViews
