// The privacy page: the switch of anonymous usage and crash reports (on only
// for a granted consent; turning it off stores "denied", never "unknown"),
// its caption, the permission rows of the permissions the application uses
// on this system (Notifications), the diagnostics export and the address of
// the privacy policy.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <functional>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class TelemetryFlow;
}

namespace OrvaneViews {

class PermissionRowsModel;

class PrivacySettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  Q_MOC_INCLUDE("Orvane/Views/datasettings/PermissionRowsModel.hpp")
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // A child of this model; QML reads it through the property and never owns it.
  Q_PROPERTY(OrvaneViews::PermissionRowsModel* permissionRows READ permissionRows CONSTANT)

 public:
  // The consent and the diagnostics export go to the telemetry flow;
  // `exportDiagnostics` replaces its export (its save dialog).
  PrivacySettingsModel(Orvane::AppState& state, Orvane::TelemetryFlow& telemetry,
                       std::function<void()> exportDiagnostics = {}, QObject* parent = nullptr);

  PermissionRowsModel* permissionRows() const;
  Q_INVOKABLE void setSharing(bool on);
  Q_INVOKABLE void exportDiagnostics();

  static QString privacyPolicyURL();

 protected:
  QVariantMap compute() override;

 private:
  Orvane::TelemetryFlow& telemetry_;
  std::function<void()> exportDiagnostics_;
  PermissionRowsModel* permissionRows_ = nullptr;
};

}  // namespace OrvaneViews
