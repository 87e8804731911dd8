/*
 * Turns the stored telemetry consent into the map the privacy page shows and sends the page's
 * edits to the telemetry flow. compute() reads the consent from the state while setSharing()
 * writes through the flow, so the model keeps no copy of the switch. The permission rows sit in a
 * child model outside that map.
 */
#include <Orvane/Views/datasettings/PrivacySettingsModel.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>
#include <Orvane/Views/datasettings/PermissionRowsModel.hpp>

namespace OrvaneViews {

PrivacySettingsModel::PrivacySettingsModel(Orvane::AppState& state, Orvane::TelemetryFlow& telemetry,
                                           std::function<void()> exportDiagnostics, QObject* parent)
    : SettingsPageModel(state, parent), telemetry_(telemetry), exportDiagnostics_(std::move(exportDiagnostics)) {
  // Full Disk Access has no counterpart on this system; only the
  // notifications are asked for.
  permissionRows_ = new PermissionRowsModel(
      state_, [] { return std::vector<OrvaneCore::AppPermission>{OrvaneCore::AppPermission::Kind::notifications}; },
      this);
  // Comes last, once the members above are set. The base constructor could not reach compute(),
  // because a virtual call made there does not get to this class's override.
  startWatching();
}

PermissionRowsModel* PrivacySettingsModel::permissionRows() const { return permissionRows_; }

QString PrivacySettingsModel::privacyPolicyURL() { return QStringLiteral("https://orvane.app/privacy#orvane-app"); }

QVariantMap PrivacySettingsModel::compute() {
  const bool sharing = state_.settings().telemetryConsent() == Orvane::TelemetryConsent::granted;
  return {
      {"sharing", sharing},
      {"sharingCaption",
       sharing
           ? QStringLiteral("Thank you. Turning this off takes effect immediately and stops completely at next launch.")
           : QStringLiteral(
                 "Nothing is sent. Orvane doesn't start its analytics or crash reporting unless you turn this on.")},
      {"privacyPolicyURL", privacyPolicyURL()},
  };
}

void PrivacySettingsModel::setSharing(bool on) {
  telemetry_.setTelemetryConsent(on ? Orvane::TelemetryConsent::granted : Orvane::TelemetryConsent::denied);
}

void PrivacySettingsModel::exportDiagnostics() {
  // An empty std::function tests false, so a model built without the callback uses the flow's own
  // export.
  if (exportDiagnostics_)
    exportDiagnostics_();
  else
    telemetry_.exportDiagnostics();
}

}  // namespace OrvaneViews

#include "moc_PrivacySettingsModel.cpp"
