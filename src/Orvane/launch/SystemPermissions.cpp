/*
 * Reads each permission through the check for its kind and keeps the latest answers in an observed
 * table. Reading and storing are separate: status only reads, while request and refresh write the
 * table that shown and allGranted look at, so those two lag behind the system until one of the
 * writers runs. A press asks or opens the settings, then refreshes that one entry.
 */
#include <Orvane/launch/SystemPermissions.hpp>

#include <algorithm>

namespace Orvane {

using OrvaneCore::AppPermission;
using OrvaneCore::PermissionStatus;
using PermissionKind = AppPermission::Kind;

PermissionStatus SystemPermissions::shown(const AppPermission& permission) const {
  const auto& table = statuses();
  const auto found = table.find(permission);
  return found == table.end() ? PermissionStatus::notDetermined : found->second;
}

bool SystemPermissions::allGranted(const std::vector<AppPermission>& permissions) const {
  return std::ranges::all_of(permissions,
                             [&](const AppPermission& p) { return shown(p) == PermissionStatus::granted; });
}

conc::Task<PermissionStatus> SystemPermissions::status(AppPermission permission) {
  // A yes/no check cannot tell a refusal from never having been asked, so false gives
  // notDetermined and these kinds never read as denied.
  const auto granted = [](const std::function<bool()>& check) {
    return check && check() ? PermissionStatus::granted : PermissionStatus::notDetermined;
  };
  switch (permission.kind) {
    case PermissionKind::notifications: {
      if (!checks.notifications) co_return PermissionStatus::notDetermined;
      switch (co_await checks.notifications()) {
        case NotificationAuthorisation::denied: co_return PermissionStatus::denied;
        case NotificationAuthorisation::authorised:
        case NotificationAuthorisation::provisional: co_return PermissionStatus::granted;
        default: co_return PermissionStatus::notDetermined;
      }
    }
    case PermissionKind::accessibility: co_return granted(checks.accessibilityTrusted);
    case PermissionKind::screenRecording: co_return granted(checks.screenCaptureAllowed);
    case PermissionKind::fullDisk: co_return granted(checks.fullDiskAccess);
    case PermissionKind::automation: {
      if (permission.bundleID.empty() || !checks.automation) co_return PermissionStatus::notDetermined;
      // False keeps this reading from prompting; request passes true.
      const int result = checks.automation(permission.bundleID, false);
      if (result == 0) co_return PermissionStatus::granted;
      // Codes other than 0 and -1743, such as 1, leave the answer open instead of counting as a
      // refusal.
      co_return result == automationRefused ? PermissionStatus::denied : PermissionStatus::notDetermined;
    }
    default: co_return PermissionStatus::notDetermined;
  }
}

conc::Task<PermissionStatus> SystemPermissions::request(AppPermission permission) {
  const auto key = permission.usageDescriptionKey();
  if (!permission.isRequestable() || (key && checks.declaresUsage && !checks.declaresUsage(*key))) {
    // Nothing is stored on this path; after a press, the refresh that follows stores the status.
    openSettings(permission);
    co_return co_await status(permission);
  }
  if (permission.kind == PermissionKind::notifications && checks.askForNotifications)
    co_await checks.askForNotifications();
  if (permission.kind == PermissionKind::automation && checks.automation && !permission.bundleID.empty())
    checks.automation(permission.bundleID, true);
  // The prompt's own result is ignored and the status read afresh, so asking and refreshing judge
  // an answer by the same rules.
  const auto result = co_await status(permission);
  statuses.modify([&](Statuses& table) { table[permission] = result; });
  co_return result;
}

void SystemPermissions::openSettings(const AppPermission& permission) {
  if (checks.openURL) checks.openURL(permission.settingsURL());
}

// The list is taken by value because the loop refers into it across each suspension.
conc::Task<void> SystemPermissions::refresh(std::vector<AppPermission> permissions) {
  for (const auto& permission : permissions) {
    const auto result = co_await status(permission);
    // shown also gives notDetermined for a missing entry, so without the contains test a first
    // reading of notDetermined would never be stored.
    if (shown(permission) == result && statuses().contains(permission)) continue;
    statuses.modify([&](Statuses& table) { table[permission] = result; });
  }
}

SystemPermissions::Button SystemPermissions::button(const AppPermission& permission, PermissionStatus status) {
  if (status == PermissionStatus::denied) return Button::openSettings;
  if (status != PermissionStatus::notDetermined) return Button::none;
  return permission.isRequestable() ? Button::allow : Button::openSettings;
}

// The choice follows the status the row showed, not the table, which may have changed since.
conc::Task<void> SystemPermissions::press(AppPermission permission, PermissionStatus shownStatus) {
  if (shownStatus != PermissionStatus::notDetermined || !permission.isRequestable())
    openSettings(permission);
  else
    co_await request(permission);
  std::vector<AppPermission> again{permission};
  co_await refresh(std::move(again));
}

}  // namespace Orvane
