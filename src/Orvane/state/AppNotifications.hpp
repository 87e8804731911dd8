// The application's user notifications about coding sessions: which ones the
// settings allow, the log of the last 50 that were due (kept whether or not
// anything could be shown), and the hand-over to the desktop's notification
// service through a poster that the application shell supplies.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <OrvaneCore/ids/UUID.hpp>

namespace Orvane {

// What a notification is about; a finished session has no kind.
enum class NotificationKind { approval, question };

// One entry of the notification log.
struct PostedNotification {
  std::optional<NotificationKind> kind;
  std::string title;
  std::string body;
  bool operator==(const PostedNotification&) const = default;
};

// A notification as the desktop shows it: its identifier replaces an
// earlier one of the same session, and "sessionID" travels with it so that
// clicking it can open the session.
struct UserNotification {
  std::string identifier;  // "orvane-session-" + the session's id
  std::string title;
  std::string body;
  std::string sessionID;  // the session's id, upper case
  bool operator==(const UserNotification&) const = default;
};

// Shows notifications on the desktop (the freedesktop service on the session
// bus); supplied by the application shell.
class NotificationPoster {
 public:
  virtual ~NotificationPoster() = default;
  // Whether the desktop's notification service answers.
  virtual bool canPost() const = 0;
  virtual void post(const UserNotification& notification) = 0;
};

class AppNotifications {
 public:
  static constexpr std::size_t maxPosted = 50;

  // Whether the settings allow notifications of a kind; unset: allowed.
  std::function<bool(NotificationKind)> allows;
  // Whether notifications of a kind wait until the application is in the
  // background; unset: no.
  std::function<bool()> backgroundOnly;
  // Whether the application is the active one; unset: it is not.
  std::function<bool()> isApplicationActive;
  // Without a poster nothing reaches the desktop; the log is kept all the same.
  std::shared_ptr<NotificationPoster> poster;
  // Opens the thread of a clicked notification; unset: a click does nothing.
  std::function<void(const OrvaneCore::UUID& thread)> onOpenSession;

  bool canPost() const { return poster && poster->canPost(); }
  bool applicationIsActive() const { return isApplicationActive && isApplicationActive(); }

  // Nothing for a private session. A kind needs the setting for it and, with
  // background-only on, an application that is not active. Then the entry is
  // logged and, when the desktop answers, shown.
  void notify(const OrvaneCore::UUID& session, std::string title, std::string body,
              std::optional<NotificationKind> kind, bool isPrivate);

  // A click on the notification that carries `sessionID` (as posted): opens
  // its thread; an id that is not a UUID is ignored.
  void clicked(std::string_view sessionID) const;

  // Oldest first, at most 50.
  const std::deque<PostedNotification>& posted() const { return posted_; }

  static std::string identifier(const OrvaneCore::UUID& session) { return "orvane-session-" + session.uuidString(); }

 private:
  std::deque<PostedNotification> posted_;
};

}  // namespace Orvane
