// The privacy permissions that features of the application need, their
// states, and what the settings screen shows for each: title, symbol,
// explanation, the system settings pane and the usage-description key.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

struct AppPermission {
  // Declaration order, which hashing uses.
  enum class Kind {
    notifications,
    microphone,
    speech,
    calendar,
    reminders,
    contacts,
    automation,
    accessibility,
    screenRecording,
    fullDisk
  };

  Kind kind = Kind::notifications;
  std::string bundleID;  // automation only; empty means other apps in general

  AppPermission() = default;
  AppPermission(Kind k) : kind(k) {}  // a case without payload is its permission
  static AppPermission automation(std::string bundleID) {
    AppPermission p(Kind::automation);
    p.bundleID = std::move(bundleID);
    return p;
  }

  std::string title() const;
  std::string_view symbolName() const;
  std::string explanation() const;
  std::string settingsURL() const;
  std::optional<std::string_view> usageDescriptionKey() const;
  // False for the permissions the user can only switch on in the settings.
  bool isRequestable() const;

  // All ten in declaration order (automation in general), and the two that
  // the privacy settings and onboarding deal with.
  static std::vector<AppPermission> all();
  static std::vector<AppPermission> managed();
  // The permissions of `list` that may be asked for in onboarding: neither
  // microphone, speech nor Full Disk Access, and notifications only when
  // `includingNotifications`.
  static std::vector<AppPermission> askable(const std::vector<AppPermission>& list, bool includingNotifications);

  bool operator==(const AppPermission& other) const {
    return kind == other.kind && (kind != Kind::automation || bundleID == other.bundleID);
  }
};

// The display name of an automation target: a few known identifiers by name,
// else the last non-empty component between dots, else the identifier itself.
std::string appName(std::string_view bundleID);

enum class PermissionStatus { notDetermined, granted, denied, restricted };

template <>
struct RawValues<PermissionStatus> {
  static constexpr std::string_view typeName = "PermissionStatus";
  static constexpr std::array<std::pair<PermissionStatus, std::string_view>, 4> table{{
      {PermissionStatus::notDetermined, "notDetermined"},
      {PermissionStatus::granted, "granted"},
      {PermissionStatus::denied, "denied"},
      {PermissionStatus::restricted, "restricted"},
  }};
};

std::string_view title(PermissionStatus status);

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::AppPermission> {
  std::size_t operator()(const OrvaneCore::AppPermission& p) const noexcept;
};
