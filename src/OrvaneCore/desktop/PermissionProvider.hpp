// How the application asks for a privacy permission: the provider interface
// (status, request, open the settings pane), the shared `ensureGranted`
// routine on top of it, and the provider of this system, which gates none of
// these permissions and so reports every one as granted.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <conc/Task.hpp>

#include "OrvaneCore/desktop/AppPermission.hpp"

namespace OrvaneCore {

class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  virtual conc::Task<PermissionStatus> status(AppPermission permission) = 0;
  // The status after asking.
  virtual conc::Task<PermissionStatus> request(AppPermission permission) = 0;
  virtual void openSettings(const AppPermission& permission) = 0;
};

// Completes when `permission` is granted, asking once when it is not set yet
// and may be asked for; otherwise fails with the permissionDenied
// UserFacingError. Spawn it on the main executor: it continues there after
// each answer of the provider.
conc::Task<void> ensureGranted(PermissionProvider& provider, AppPermission permission);

// The provider of the application on this system. Nothing here gates these
// permissions, so every status is granted and asking changes nothing.
// Opening a pane hands its address to `openURL` when one is given.
class SystemPermissions final : public PermissionProvider {
 public:
  explicit SystemPermissions(std::function<void(const std::string& url)> openURL = {}) : openURL_(std::move(openURL)) {}

  conc::Task<PermissionStatus> status(AppPermission permission) override;
  conc::Task<PermissionStatus> request(AppPermission permission) override;
  void openSettings(const AppPermission& permission) override;

  std::optional<PermissionStatus> lastKnownStatus(const AppPermission& permission) const;

 private:
  PermissionStatus read(const AppPermission& permission) const;

  std::function<void(const std::string&)> openURL_;
  std::map<std::pair<AppPermission::Kind, std::string>, PermissionStatus> lastKnown_;
};

}  // namespace OrvaneCore
