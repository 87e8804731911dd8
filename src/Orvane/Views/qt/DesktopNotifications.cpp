/*
 * Shows the application's notifications through the desktop's notification service on D-Bus and
 * reports a click with the session it belongs to. A first post, or an explicit check, asks whether
 * the service answers; posts wait in waiting_ until then and are sent or dropped by the result.
 * shown_ keeps one entry per identifier, so that a newer post replaces the older one, and
 * sessionOf_ leads from the service's id back to the session. The attach function at the end
 * connects all this to the application state.
 */
#include <Orvane/Views/qt/DesktopNotifications.hpp>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

#include <conc/Continuation.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/server/NetworkChangeWatcher.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationsInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int notificationsTimeoutMs = 5000;

QDBusMessage notificationsCall(const char* method) {
  return QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsInterface,
                                        QString::fromLatin1(method));
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, std::function<void(const std::string&)> clicked)
    : bus_(std::move(bus)), clicked_(std::move(clicked)) {
  if (!bus_.isConnected()) return;
  // Signals only from the owner of the service's name: another program on
  // the bus cannot make a notification look clicked.
  bus_.connect(notificationsService, notificationsPath, notificationsInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(uint, QString)));
  // SLOT matches by text at run time, so a changed slot name or parameter type compiles but no
  // longer connects.
  bus_.connect(notificationsService, notificationsPath, notificationsInterface, QStringLiteral("NotificationClosed"),
               this, SLOT(notificationClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() { *alive_ = false; }

// Also true before the service has been checked, since the first post is what starts the check.
bool DesktopNotifications::canPost() const { return service_ != Service::absent; }

void DesktopNotifications::checkService(std::function<void(bool)> answered) {
  if (!bus_.isConnected()) {
    service_ = Service::absent;
    waiting_.clear();
    if (answered) answered(false);
    return;
  }
  // Only the unknown state changes here. A repeated check keeps the earlier result until the new
  // answer arrives, so a service known to answer still gets posts meanwhile.
  if (service_ == Service::unknown) service_ = Service::checking;
  // The capabilities also say whether the body is read as markup.
  auto* watcher =
      new QDBusPendingCallWatcher(bus_.asyncCall(notificationsCall("GetCapabilities"), notificationsTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, answered = std::move(answered)] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    const bool answers = reply.type() == QDBusMessage::ReplyMessage;
    if (answers && !reply.arguments().isEmpty())
      markup_ = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    service_ = answers ? Service::answers : Service::absent;
    // The list is emptied before sending; when the service is absent, the waiting notifications
    // are dropped with it.
    auto due = std::exchange(waiting_, {});
    if (answers)
      for (const auto& notification : due) send(notification);
    if (answered) answered(answers);
  });
}

void DesktopNotifications::post(const Orvane::UserNotification& notification) {
  switch (service_) {
    case Service::absent: return;
    case Service::answers: send(notification); return;
    case Service::unknown:
      // Queued before the check, because without a bus connection checkService finishes at once
      // and has to clear this one too.
      waiting_.push_back(notification);
      checkService({});
      return;
    case Service::checking:
      // Drops the oldest at the limit, so the list does not grow while the answer is awaited.
      if (waiting_.size() >= Orvane::AppNotifications::maxPosted) waiting_.erase(waiting_.begin());
      waiting_.push_back(notification);
      return;
  }
}

void DesktopNotifications::send(const Orvane::UserNotification& notification) {
  auto& shown = shown_[notification.identifier];
  // The service's id comes back with the answer; a second post for the
  // session waits for it so that it replaces the first.
  if (shown.sending) {
    // Only the latest is kept: if B and C arrive while A is being sent, C overwrites B and then
    // replaces A on screen.
    shown.next = notification;
    return;
  }
  shown.sending = true;
  auto message = notificationsCall("Notify");
  QString body = qtText(notification.body);
  // Where the body is read as markup, "a < b" has to go out as "a &lt; b"; elsewhere the escapes
  // would show as text.
  if (markup_) body = body.toHtmlEscaped();
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("orvane")},
                          {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
  // The types must match the D-Bus signature, hence the cast to uint. Id 0 asks for a new
  // notification, an earlier id replaces that one, and -1 leaves the display time to the service.
  message << QStringLiteral("Orvane") << static_cast<uint>(shown.id.value_or(0)) << QStringLiteral("orvane")
          << qtText(notification.title) << body << QStringList{QStringLiteral("default"), QStringLiteral("Open")}
          << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, notificationsTimeoutMs), this);
  // Identifier and session are copied, because the notification is a reference that may be gone
  // when the answer comes.
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, identifier = notification.identifier, sessionID = notification.sessionID] {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            std::optional<std::uint32_t> id;
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
              id = reply.arguments().first().toUInt();
            sent(identifier, sessionID, id);
          });
}

void DesktopNotifications::sent(const std::string& identifier, const std::string& sessionID,
                                std::optional<std::uint32_t> id) {
  auto& shown = shown_[identifier];
  // Cleared on failure too, or later posts for this identifier would wait forever. A failed call
  // keeps the earlier id.
  shown.sending = false;
  if (id && *id != 0) {
    // If the service answers 9 where 7 was to be replaced, 7 no longer leads to a session.
    if (shown.id && *shown.id != *id) sessionOf_.erase(*shown.id);
    shown.id = id;
    sessionOf_[*id] = sessionID;
  }
  if (auto next = std::exchange(shown.next, std::nullopt)) send(*next);
}

void DesktopNotifications::actionInvoked(uint id, const QString&) {
  // Any action opens the session; a notification of another program, or
  // one already closed, is not ours.
  const auto found = sessionOf_.find(id);
  if (found == sessionOf_.end() || !clicked_) return;
  // Copied because the callback may lead to the map entry being removed while the id is still in
  // use.
  const std::string sessionID = found->second;
  clicked_(sessionID);
}

void DesktopNotifications::notificationClosed(uint id, uint) {
  const auto found = sessionOf_.find(id);
  if (found == sessionOf_.end()) return;
  sessionOf_.erase(found);
  // An entry with a call under way stays, because it holds the sending mark and perhaps a next
  // post that sent() needs. The loop ends right after the erase, which invalidates the iterator.
  for (auto it = shown_.begin(); it != shown_.end(); ++it)
    if (it->second.id == id && !it->second.sending) {
      shown_.erase(it);
      break;
    }
}

namespace {

// Holds the poster only while asking: a poster that goes away before the
// answer ends the wait with "not determined".
conc::Task<Orvane::NotificationAuthorisation> serviceAnswers(std::weak_ptr<DesktopNotifications> weak) {
  bool answers = false;
  try {
    answers = co_await conc::withContinuation<bool>([&](conc::Resumer<bool> resume) {
      if (const auto poster = weak.lock())
        poster->checkService([resume](bool a) { resume.resume(a); });
      else
        resume.resume(false);
    });
  } catch (const conc::BrokenContinuation&) {
    answers = false;
  }
  co_return answers ? Orvane::NotificationAuthorisation::authorised : Orvane::NotificationAuthorisation::notDetermined;
}

}  // namespace

std::shared_ptr<DesktopNotifications> attachDesktopNotifications(Orvane::AppState& state, QDBusConnection bus) {
  std::weak_ptr<Orvane::AppState> weak = state.weak_from_this();
  // Holds the state weakly, so the poster does not keep it alive, and a click after its end does
  // nothing.
  auto poster = std::make_shared<DesktopNotifications>(std::move(bus), [weak](const std::string& sessionID) {
    if (const auto s = weak.lock()) s->notifications.clicked(sessionID);
  });
  state.notifications.poster = poster;
  if (const auto& watcher = state.networkWatcher()) watcher->poster = poster;
  state.notifications.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  std::weak_ptr<DesktopNotifications> weakPoster = poster;
  // Nothing to ask for here: "Allow" looks for the service again.
  state.permissions().checks.notifications = [weakPoster] { return serviceAnswers(weakPoster); };
  return poster;
}

}  // namespace OrvaneViews

#include "moc_DesktopNotifications.cpp"
