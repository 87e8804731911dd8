/*
 * Maps each permission kind to its fixed texts and settings pane, and builds the lists that
 * screens work from. Most lookups are switches over kind; bundleID matters just for automation,
 * where appName turns it into a readable name for the title and the explanation. settingsURL joins
 * a pane prefix with the anchor of the kind. Nothing here asks the system for a permission or
 * reads its current state, so the results depend on the values passed in alone.
 */
#include "OrvaneCore/desktop/AppPermission.hpp"

namespace OrvaneCore {

namespace {

using Kind = AppPermission::Kind;

// Ends in "?" because settingsURL appends the anchor directly after it.
constexpr std::string_view privacyPane = "x-apple.systempreferences:com.apple.preference.security?";
constexpr std::string_view notificationsPane = "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

std::string_view anchor(Kind kind) {
  switch (kind) {
    // Notifications have a pane of their own, and settingsURL returns it before asking for an
    // anchor.
    case Kind::notifications: return {};
    case Kind::microphone: return "Privacy_Microphone";
    case Kind::speech: return "Privacy_SpeechRecognition";
    case Kind::calendar: return "Privacy_Calendars";
    case Kind::reminders: return "Privacy_Reminders";
    case Kind::contacts: return "Privacy_Contacts";
    case Kind::automation: return "Privacy_Automation";
    case Kind::accessibility: return "Privacy_Accessibility";
    case Kind::screenRecording: return "Privacy_ScreenCapture";
    case Kind::fullDisk: return "Privacy_AllFiles";
  }
  return {};
}

}  // namespace

// The known identifiers come first because their last part may differ from the display name:
// "com.apple.mail" would otherwise give "mail" instead of "Mail".
std::string appName(std::string_view bundleID) {
  if (bundleID == "com.apple.Notes") return "Notes";
  if (bundleID == "com.apple.mail") return "Mail";
  if (bundleID == "com.apple.Music") return "Music";
  std::string_view rest = bundleID;
  while (!rest.empty()) {
    auto dot = rest.rfind('.');
    std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    if (!last.empty()) return std::string(last);
    // Drops the trailing dot and tries again: "com.example.Tool." has an empty last part, is cut
    // to "com.example.Tool" and gives "Tool". A dot was certainly found here, since a non-empty
    // rest without one has already returned.
    rest = rest.substr(0, dot);
  }
  // Reached when the identifier is empty or consists of dots alone.
  return std::string(bundleID);
}

std::string AppPermission::title() const {
  switch (kind) {
    case Kind::notifications: return "Notifications";
    case Kind::microphone: return "Microphone";
    case Kind::speech: return "Speech Recognition";
    case Kind::calendar: return "Calendar";
    case Kind::reminders: return "Reminders";
    case Kind::contacts: return "Contacts";
    // An empty bundleID would leave "Control " without a name, so the general title stands in for
    // it.
    case Kind::automation: return bundleID.empty() ? "Automation" : "Control " + appName(bundleID);
    case Kind::accessibility: return "Accessibility";
    case Kind::screenRecording: return "Screen Recording";
    case Kind::fullDisk: return "Full Disk Access";
  }
  // A listed kind never gets here. Leaving out a default label lets the compiler warn when a new
  // kind has no case.
  return {};
}

// The names are SF Symbols identifiers, so they must match that catalogue exactly. They are
// literals, so the returned view stays valid after the permission is gone.
std::string_view AppPermission::symbolName() const {
  switch (kind) {
    case Kind::notifications: return "bell.badge";
    case Kind::microphone: return "mic";
    case Kind::speech: return "waveform";
    case Kind::calendar: return "calendar";
    case Kind::reminders: return "checklist";
    case Kind::contacts: return "person.crop.circle";
    case Kind::automation: return "gearshape.2";
    case Kind::accessibility: return "accessibility";
    case Kind::screenRecording: return "rectangle.dashed.badge.record";
    case Kind::fullDisk: return "internaldrive";
  }
  return {};
}

std::string AppPermission::explanation() const {
  switch (kind) {
    case Kind::notifications:
      return "Tells you when a coding session in the background finishes or needs your approval.";
    case Kind::microphone:
      return "Lets you talk to Orvane instead of typing. Audio is turned into text on this computer.";
    case Kind::speech: return "Turns what you say into text on this computer. Nothing is sent anywhere.";
    case Kind::calendar: return "Lets the assistant read and add calendar events when you ask it to.";
    case Kind::reminders: return "Lets the assistant read and add reminders when you ask it to.";
    case Kind::contacts: return "Lets the assistant look up people in your contacts when you ask it to.";
    case Kind::automation:
      // The explicit std::string gives both branches of the conditional one type and lets the
      // literals be joined with "+".
      return "Lets the assistant work with " + (bundleID.empty() ? std::string("other apps") : appName(bundleID)) +
             " when you ask it to.";
    case Kind::accessibility: return "Lets the assistant click and type in other apps for you.";
    case Kind::screenRecording: return "Lets the assistant see what's on your screen when you ask it to.";
    case Kind::fullDisk:
      return "Lets the agent read files in protected places, like other apps' data, without the system stopping it. "
             "Only turn this on if you need it.";
  }
  return {};
}

std::string AppPermission::settingsURL() const {
  if (kind == Kind::notifications) return std::string(notificationsPane);
  return std::string(privacyPane) + std::string(anchor(kind));
}

// These are Info.plist keys, under which macOS looks for the text of its permission prompt, so
// their spelling must stay exact. The default label means that a newly added kind yields nothing
// until it gets a case here.
std::optional<std::string_view> AppPermission::usageDescriptionKey() const {
  switch (kind) {
    case Kind::microphone: return "NSMicrophoneUsageDescription";
    case Kind::speech: return "NSSpeechRecognitionUsageDescription";
    case Kind::calendar: return "NSCalendarsFullAccessUsageDescription";
    case Kind::reminders: return "NSRemindersFullAccessUsageDescription";
    case Kind::contacts: return "NSContactsUsageDescription";
    case Kind::automation: return "NSAppleEventsUsageDescription";
    default: return std::nullopt;
  }
}

bool AppPermission::isRequestable() const {
  // Written as a list of exceptions, so a newly added kind counts as requestable unless it is
  // named here.
  return kind != Kind::accessibility && kind != Kind::screenRecording && kind != Kind::fullDisk;
}

std::vector<AppPermission> AppPermission::all() {
  // Each bare Kind converts through the implicit constructor; automation goes through its factory,
  // with the empty identifier that stands for apps in general.
  return {Kind::notifications, Kind::microphone, Kind::speech,        Kind::calendar,        Kind::reminders,
          Kind::contacts,      automation(""),   Kind::accessibility, Kind::screenRecording, Kind::fullDisk};
}

std::vector<AppPermission> AppPermission::managed() { return {Kind::notifications, Kind::fullDisk}; }

// Keeps the order of the list and any duplicates. Applied to all() without notifications it leaves
// six of the ten, among them accessibility and screenRecording, for which isRequestable is false.
std::vector<AppPermission> AppPermission::askable(const std::vector<AppPermission>& list, bool includingNotifications) {
  std::vector<AppPermission> out;
  for (const auto& p : list) {
    if (p.kind == Kind::microphone || p.kind == Kind::speech || p.kind == Kind::fullDisk) continue;
    if (p.kind == Kind::notifications && !includingNotifications) continue;
    out.push_back(p);
  }
  return out;
}

std::string_view title(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::notDetermined: return "Not set";
    case PermissionStatus::granted: return "Allowed";
    case PermissionStatus::denied: return "Not allowed";
    case PermissionStatus::restricted: return "Blocked by your organisation";
  }
  return {};
}

}  // namespace OrvaneCore

// Follows operator==: bundleID enters the hash just for automation, because two permissions of
// another kind are equal whatever it holds, and equal values must hash alike. Automation is the
// seventh kind, with value 6, so its hash is 186 plus the hash of the identifier.
std::size_t std::hash<OrvaneCore::AppPermission>::operator()(const OrvaneCore::AppPermission& p) const noexcept {
  std::size_t h = static_cast<std::size_t>(p.kind);
  if (p.kind == OrvaneCore::AppPermission::Kind::automation) h = h * 31 + std::hash<std::string>{}(p.bundleID);
  return h;
}
