// Notifications on the desktop through the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus: whether the service
// answers is asked once, on the first post, and again only when someone asks
// for it (the permission row's "Allow"); a post for a session replaces the
// one shown before for it, and a click on a notification hands back the
// session it was posted for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QObject>

#include <Orvane/state/AppNotifications.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class DesktopNotifications final : public QObject, public Orvane::NotificationPoster {
  Q_OBJECT
 public:
  // `clicked` receives the "sessionID" of a clicked notification.
  DesktopNotifications(QDBusConnection bus, std::function<void(const std::string& sessionID)> clicked);
  ~DesktopNotifications() override;

  // False only once the service was found not to answer.
  bool canPost() const override;
  // Before the first answer posts wait for it (at most 50 of them).
  void post(const Orvane::UserNotification& notification) override;
  // Asks whether the service answers; later posts follow the answer.
  void checkService(std::function<void(bool answers)> answered);

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

 private:
  enum class Service { unknown, checking, answers, absent };
  // What the service shows for one identifier: its id once known, and the
  // post that waits while an earlier one is still on its way.
  struct Shown {
    std::optional<std::uint32_t> id;
    bool sending = false;
    std::optional<Orvane::UserNotification> next;
  };
  void send(const Orvane::UserNotification& notification);
  void sent(const std::string& identifier, const std::string& sessionID, std::optional<std::uint32_t> id);

  QDBusConnection bus_;
  std::function<void(const std::string&)> clicked_;
  Service service_ = Service::unknown;
  bool markup_ = false;
  std::vector<Orvane::UserNotification> waiting_;
  std::map<std::string, Shown> shown_;
  std::map<std::uint32_t, std::string> sessionOf_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Posts the root state's notifications on `bus`, opens a clicked one's
// session, reads the application's active state from Qt and answers the
// notifications permission from the service. Returns the poster.
std::shared_ptr<DesktopNotifications> attachDesktopNotifications(Orvane::AppState& state, QDBusConnection bus);

}  // namespace OrvaneViews
