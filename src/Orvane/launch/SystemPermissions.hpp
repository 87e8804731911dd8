// The status of each privacy permission the application was asked about:
// read with checks that never prompt, asked for where the system can ask,
// else handed to the system's settings; and what a permission row shows and
// does. The statuses live for the run of the application only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <OrvaneCore/desktop/PermissionProvider.hpp>
#include <conc/Task.hpp>

#include <Orvane/state/Observed.hpp>

namespace Orvane {

// What the notification service says about showing notifications.
enum class NotificationAuthorisation { notDetermined, denied, authorised, provisional, other };

// How the system answers the checks that need it. An unset check answers as
// a system without it: not determined, not trusted, nothing opened.
struct PermissionChecks {
  std::function<conc::Task<NotificationAuthorisation>()> notifications;
  std::function<conc::Task<void>()> askForNotifications;
  std::function<bool()> accessibilityTrusted;
  std::function<bool()> screenCaptureAllowed;
  std::function<bool()> fullDiskAccess;
  // The automation check's result code for a target: 0 allowed, -1743 refused.
  std::function<int(const std::string& bundleID, bool mayAsk)> automation;
  // Whether the application declares the usage description under `key`;
  // unset: every key is declared.
  std::function<bool(std::string_view key)> declaresUsage;
  std::function<void(const std::string& url)> openURL;
};

class SystemPermissions final : public OrvaneCore::PermissionProvider {
 public:
  using Statuses = std::unordered_map<OrvaneCore::AppPermission, OrvaneCore::PermissionStatus>;
  static constexpr int automationRefused = -1743;

  explicit SystemPermissions(PermissionChecks checks = {}) : checks(std::move(checks)) {}

  ObservationRegistrar& registrar() { return registrar_; }

  // Set by the application shell once it can reach the system.
  PermissionChecks checks;

 private:
  ObservationRegistrar registrar_;

 public:
  // Only grows: entries are replaced, never removed.
  Observed<Statuses> statuses{registrar_, "statuses"};

  // The stored entry, not determined without one.
  OrvaneCore::PermissionStatus shown(const OrvaneCore::AppPermission& permission) const;
  // Every one granted; true for an empty list.
  bool allGranted(const std::vector<OrvaneCore::AppPermission>& permissions) const;

  // Reads the status without storing it.
  conc::Task<OrvaneCore::PermissionStatus> status(OrvaneCore::AppPermission permission) override;
  // Asks where the system can ask, then stores and returns the status; a
  // permission only the settings can change opens them and stores nothing.
  conc::Task<OrvaneCore::PermissionStatus> request(OrvaneCore::AppPermission permission) override;
  void openSettings(const OrvaneCore::AppPermission& permission) override;
  // Reads and stores each status, one after the other.
  conc::Task<void> refresh(std::vector<OrvaneCore::AppPermission> permissions);

  // A row's button for a status, and pressing it.
  enum class Button { none, allow, openSettings };
  static Button button(const OrvaneCore::AppPermission& permission, OrvaneCore::PermissionStatus status);
  conc::Task<void> press(OrvaneCore::AppPermission permission, OrvaneCore::PermissionStatus shownStatus);
};

}  // namespace Orvane
