#include "OrvaneCore/desktop/PermissionProvider.hpp"

#include "OrvaneCore/UserFacingError.hpp"

namespace OrvaneCore {

conc::Task<void> ensureGranted(PermissionProvider& provider, AppPermission permission) {
  PermissionStatus status = co_await provider.status(permission);
  if (status == PermissionStatus::granted) co_return;
  if (status == PermissionStatus::notDetermined && permission.isRequestable()) {
    if (co_await provider.request(permission) == PermissionStatus::granted) co_return;
  }
  throw UserFacingError::permissionDenied(permission);
}

// None of these permissions has a gate on this system (no privacy prompts for
// notifications, the microphone, contacts, automation, the screen or files
// beyond their own access rights), so each is granted.
PermissionStatus SystemPermissions::read(const AppPermission&) const { return PermissionStatus::granted; }

conc::Task<PermissionStatus> SystemPermissions::status(AppPermission permission) { co_return read(permission); }

conc::Task<PermissionStatus> SystemPermissions::request(AppPermission permission) {
  // Nothing here can show a prompt; what cannot be asked for is only
  // changed in the settings, so its pane is opened instead, unless it is
  // granted already.
  PermissionStatus status = read(permission);
  if (!permission.isRequestable() && status != PermissionStatus::granted) openSettings(permission);
  lastKnown_[{permission.kind, permission.bundleID}] = status;
  co_return status;
}

void SystemPermissions::openSettings(const AppPermission& permission) {
  if (openURL_) openURL_(permission.settingsURL());
}

std::optional<PermissionStatus> SystemPermissions::lastKnownStatus(const AppPermission& permission) const {
  auto it = lastKnown_.find({permission.kind, permission.bundleID});
  if (it == lastKnown_.end()) return std::nullopt;
  return it->second;
}

}  // namespace OrvaneCore
