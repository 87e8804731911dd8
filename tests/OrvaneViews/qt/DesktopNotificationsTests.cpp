// Notifications of coding sessions through the desktop's notification
// service on a private session bus: a dbus-daemon started by the test and a
// small service that records what it is asked, answers as the freedesktop
// service does and can report a click. Then the permission rows over it.
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/Views/qt/DesktopNotifications.hpp>

#include "PrivateSessionBus.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using Orvane::NotificationKind;
using Orvane::PostedNotification;
using OrvaneCore::AppPermission;
using OrvaneCore::PermissionStatus;
using OrvaneCore::UUID;

// The service object is registered at this path, and the tests' own signals leave from the same
// path and interface, so calls and signals both match what a client of the desktop's service
// expects.
const QString recordingPath = QStringLiteral("/org/freedesktop/Notifications");
const QString recordingInterface = QStringLiteral("org.freedesktop.Notifications");

// The notification service: Notify answers a new id, or the id it replaces.
class RecordingNotificationService final : public QDBusVirtualObject {
 public:
  // One recorded Notify call. The icon (argument 2) and the timeout (argument 7) are not kept;
  // `id` is the number the service answered with, not something the caller sent.
  struct Notify {
    QString appName;
    uint replaces = 0;
    QString summary, body;
    QStringList actions;
    QVariantMap hints;
    uint id = 0;
  };
  // In order of arrival, replacements included: a replacing call adds an entry and leaves the
  // earlier one as it was.
  std::vector<Notify> notifies;
  int capabilityCalls = 0;
  // Must not start at 0, because a `replaces` of 0 means a new notification. Posts for two
  // sessions get 7 and 8; a replacement of 7 answers 7 again and leaves the counter at 9.
  uint nextID = 7;
  // Set this before the client asks for the capabilities: it asks once and is not told of a later
  // change.
  bool readsMarkup = false;

  QString introspect(const QString&) const override { return {}; }
  // Answers the two methods the client needs. Returning false tells Qt the message was not
  // handled, so the caller gets an error reply instead of silence.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != recordingInterface) return false;
    const auto a = message.arguments();
    if (message.member() == QLatin1String("GetCapabilities")) {
      ++capabilityCalls;
      QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
      if (readsMarkup) capabilities << QStringLiteral("body-markup");
      connection.send(message.createReply(capabilities));
      return true;
    }
    if (message.member() != QLatin1String("Notify") || a.size() != 8) return false;
    Notify n{a[0].toString(), a[1].toUInt(), a[3].toString(), a[4].toString(), a[5].toStringList(), {}, 0};
    // A map inside a D-Bus message arrives still marshalled as a QDBusArgument, so it needs the
    // cast; the strings and numbers above convert directly.
    n.hints = qdbus_cast<QVariantMap>(a[6]);
    // A replacement keeps its id, so a later click or close with that id still means the same
    // session.
    n.id = n.replaces != 0 ? n.replaces : nextID++;
    notifies.push_back(n);
    connection.send(message.createReply(n.id));
    return true;
  }
};

// Joins three parties on one private bus: the root state, the poster attached to it and the
// recording service. Nothing is published or attached by the constructor, so each test chooses
// whether the service exists before the poster looks for it. Progress needs both the Qt loop,
// which carries D-Bus traffic, and `main`, which runs the state's tasks; pumpUntil drives the two
// together.
class DesktopNotificationsTest : public ViewsTest::FreshHome {
 protected:
  DesktopNotificationsTest() {
    state = makeRootState(defaults, settings, main, clock);
    state->notifications.onOpenSession = [this](const UUID& id) { opened.push_back(id); };
    state->notifications.isApplicationActive = [this] { return active; };
  }
  ~DesktopNotificationsTest() override {
    // The poster was attached to the state, so the fixture lets go of it first. Qt keeps named
    // connections for the whole process: without the disconnects, the next test would get this
    // test's connection back under the same name, tied to a bus that is gone.
    poster.reset();
    state.reset();
    for (const char* name : {"notifications-client", "notifications-service"})
      QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
  }

  // The object is registered before the name is claimed, so a client that sees the name finds
  // something answering behind it. A failed ASSERT only leaves this helper, which is why callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void publishService() {
    auto bus = QDBusConnection::connectToBus(address, QStringLiteral("notifications-service"));
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    ASSERT_TRUE(bus.registerVirtualObject(recordingPath, &service));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }
  void attach() {
    poster = OrvaneViews::attachDesktopNotifications(
        *state, QDBusConnection::connectToBus(address, QStringLiteral("notifications-client")));
    // The shell's reading of Qt's state is replaced by the test's.
    state->notifications.isApplicationActive = [this] { return active; };
  }
  // Plays a person clicking the notification: the service reports the id with the action key
  // "default", the key the poster put first in its actions. It looks the connection up by name, so
  // publishService must have run.
  void click(uint id) {
    auto signal = QDBusMessage::createSignal(recordingPath, recordingInterface, QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    QDBusConnection(QStringLiteral("notifications-service")).send(signal);
  }
  // Runs the Qt loop and the root state's executor for a while.
  bool pumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    // The executor runs inside the condition, so each check sees the effects of the jobs that were
    // ready just before it.
    return processEventsUntil(
        [&] {
          main.runUntilIdle();
          return done();
        },
        milliseconds);
  }
  // Waits out the full 150 ms, since its condition is never true. Meant for steps where nothing
  // should happen and there is no event to wait for.
  void settle() {
    pumpUntil([] { return false; }, 150);
  }
  void post(const UUID& session, std::optional<NotificationKind> kind, const std::string& title,
            bool isPrivate = false) {
    state->notifications.notify(session, title, "body of " + title, kind, isPrivate);
  }

  // Declaration order matters: `address` is read from `bus`, and `settings` is built over
  // `defaults`. Destruction runs the other way, so the bus outlives everything that talks over it.
  ViewsTest::PrivateSessionBus bus;
  const QString address = bus.address();
  RecordingNotificationService service;
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<OrvaneViews::DesktopNotifications> poster;
  std::vector<UUID> opened;
  // Read through the lambda at the moment the state asks, so a test can change it between posts
  // without attaching again.
  bool active = false;
};

TEST_F(DesktopNotificationsTest, RulesDecideWhatReachesTheService) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  ASSERT_NO_FATAL_FAILURE(publishService());
  attach();
  auto& notifications = state->notifications;
  bool questions = true, backgroundOnly = false;
  // Only questions can be switched off here; the other kinds are allowed whatever `questions`
  // says.
  notifications.allows = [&](NotificationKind kind) { return kind != NotificationKind::question || questions; };
  notifications.backgroundOnly = [&] { return backgroundOnly; };

  struct Case {
    const char* name;
    std::optional<NotificationKind> kind;
    bool isPrivate, questionsOn, backgroundOnly, active;
    bool delivered;
  };
  // Each row isolates one rule. A private post is dropped even with everything else in its favour;
  // the question switch does not touch a post without a kind; background only holds back an
  // approval while the application is active, yet lets a finished session through.
  const std::vector<Case> cases = {
      {"private approval", NotificationKind::approval, true, true, false, false, false},
      {"question switched off", NotificationKind::question, false, false, false, false, false},
      {"finished while questions are off", std::nullopt, false, false, false, false, true},
      {"approval, background only, active", NotificationKind::approval, false, true, true, true, false},
      {"approval, background only, inactive", NotificationKind::approval, false, true, true, false, true},
      {"finished, background only, active", std::nullopt, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    questions = c.questionsOn;
    backgroundOnly = c.backgroundOnly;
    active = c.active;
    // Records and calls pile up over the loop, so each case is checked by its growth: plus one
    // when delivered, unchanged when dropped.
    const auto before = notifications.posted().size();
    const auto sent = service.notifies.size();
    post(UUID::random(), c.kind, c.name, c.isPrivate);
    settle();
    EXPECT_EQ(notifications.posted().size(), before + (c.delivered ? 1 : 0)) << c.name << ": a drop leaves no record";
    // An ASSERT, because back() below would be undefined on an empty list.
    ASSERT_EQ(service.notifies.size(), sent + (c.delivered ? 1 : 0)) << c.name;
    if (c.delivered) {
      EXPECT_EQ(service.notifies.back().summary.toStdString(), c.name);
    }
  }
  // Three of the six cases were delivered, and still the capabilities were asked for once.
  EXPECT_EQ(service.capabilityCalls, 1);
  const auto& last = service.notifies.back();
  EXPECT_EQ(last.appName, "Orvane");
  EXPECT_EQ(last.body.toStdString(), "body of finished, background only, active");
  // Actions are a flat list of key and label pairs, so entry 0 is the key that comes back in
  // ActionInvoked.
  EXPECT_EQ(last.actions.value(0), "default");
  EXPECT_EQ(last.hints.value("desktop-entry").toString(), "orvane");
}

TEST_F(DesktopNotificationsTest, OneCheckForQuickPostsReplacingByIDAndClicks) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  ASSERT_NO_FATAL_FAILURE(publishService());
  attach();
  const auto first = UUID::random(), second = UUID::random();
  // Three posts before the service has answered anything: one check, and
  // the second post for `first` replaces its earlier one.
  post(first, NotificationKind::approval, "one");
  post(second, NotificationKind::question, "two");
  post(first, std::nullopt, "three");
  // The posts were made without running any loop in between, so all three were waiting when the
  // check began. Their ids come out as 7, 8 and 7.
  ASSERT_TRUE(pumpUntil([&] { return service.notifies.size() == 3; }));
  EXPECT_EQ(service.capabilityCalls, 1) << "the service is looked for once";
  EXPECT_EQ(service.notifies[0].replaces, 0u);
  EXPECT_EQ(service.notifies[1].replaces, 0u);
  EXPECT_EQ(service.notifies[2].summary, "three");
  EXPECT_EQ(service.notifies[2].replaces, service.notifies[0].id) << "one session, one notification";
  EXPECT_EQ(Orvane::AppNotifications::identifier(first), "orvane-session-" + first.uuidString());

  // Id 8 belongs to `second`, so the click must be traced from the service's number back to that
  // session.
  click(service.notifies[1].id);
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<UUID>{second});
  click(999);  // not one of ours
  settle();
  // Goes straight to the state, past the bus, to reach the parsing of the session id itself.
  state->notifications.clicked("not-a-uuid");
  EXPECT_EQ(opened.size(), 1u) << "an unknown id and a malformed session id open nothing";

  // A closed notification is forgotten: the next post shows a new one.
  auto closed = QDBusMessage::createSignal(recordingPath, recordingInterface, QStringLiteral("NotificationClosed"));
  // `2u` and not `2`: the signal carries two unsigned integers, and a plain int would give it
  // another D-Bus signature.
  closed << service.notifies[2].id << 2u;
  QDBusConnection(QStringLiteral("notifications-service")).send(closed);
  // The close has no visible effect to wait for, but it must be handled before the next post;
  // otherwise "four" could still go out as a replacement of id 7.
  settle();
  post(first, std::nullopt, "four");
  ASSERT_TRUE(pumpUntil([&] { return service.notifies.size() == 4; }));
  EXPECT_EQ(service.notifies[3].replaces, 0u);
}

TEST_F(DesktopNotificationsTest, ABodyIsEscapedForAServiceThatReadsMarkup) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  service.readsMarkup = true;
  ASSERT_NO_FATAL_FAILURE(publishService());
  attach();
  state->notifications.notify(UUID::random(), "Coding session needs your approval", "Run: echo <b>&</b>",
                              NotificationKind::approval, false);
  ASSERT_TRUE(pumpUntil([&] { return service.notifies.size() == 1; }));
  // The ampersand of the text becomes &amp; exactly once: those brought in by &lt; and &gt; are
  // not escaped again.
  EXPECT_EQ(service.notifies[0].body, "Run: echo &lt;b&gt;&amp;&lt;/b&gt;") << "a command is shown, not read as markup";
  EXPECT_EQ(state->notifications.posted()[0].body, "Run: echo <b>&</b>") << "the record keeps the text";
}

TEST_F(DesktopNotificationsTest, WithoutAServiceDecisionsAndRecordsStillHappen) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  attach();
  // Titles run from "0" to "50". With room for 50 records the oldest, "0", falls out, so the front
  // is "1".
  for (int i = 0; i < 51; ++i) post(UUID::random(), std::nullopt, std::to_string(i));
  settle();
  ASSERT_EQ(state->notifications.posted().size(), 50u) << "51 posts keep 50";
  EXPECT_EQ(state->notifications.posted().front(), (PostedNotification{std::nullopt, "1", "body of 1"}));
  EXPECT_FALSE(poster->canPost());
  post(UUID::random(), NotificationKind::approval, "later");
  EXPECT_EQ(state->notifications.posted().back().title, "later");
}

TEST_F(DesktopNotificationsTest, NotificationsRowFollowsTheService) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  attach();
  auto& permissions = state->permissions();
  EXPECT_TRUE(permissions.statuses().empty()) << "a fresh table";
  const AppPermission notifications(AppPermission::Kind::notifications);
  EXPECT_EQ(permissions.shown(notifications), PermissionStatus::notDetermined);
  // The refresh is a task on `main` and gets nowhere until pumpUntil runs that executor.
  auto refreshed = conc::spawn(main, permissions.refresh({notifications}));
  ASSERT_TRUE(pumpUntil([&] { return refreshed.isDone(); }));
  EXPECT_EQ(permissions.shown(notifications), PermissionStatus::notDetermined) << "no service: Not set";
  EXPECT_EQ(Orvane::SystemPermissions::button(notifications, PermissionStatus::notDetermined),
            Orvane::SystemPermissions::Button::allow);

  // The service appears; "Allow" looks again and posts go through.
  ASSERT_NO_FATAL_FAILURE(publishService());
  // The earlier look found no service, so this covers recovery: pressing must search again rather
  // than rely on the first result. The poster is the one attached before the service existed.
  auto pressed = conc::spawn(main, permissions.press(notifications, PermissionStatus::notDetermined));
  ASSERT_TRUE(pumpUntil([&] { return pressed.isDone(); })) << "asked, then read again";
  EXPECT_EQ(permissions.shown(notifications), PermissionStatus::granted);
  EXPECT_TRUE(poster->canPost());
  post(UUID::random(), std::nullopt, "after Allow");
  EXPECT_TRUE(pumpUntil([&] { return service.notifies.size() == 1; }));
}

}  // namespace
