/*
 * Asks the desktop portal for an open dialog over D-Bus and brings its answer to a callback. For
 * each request, open makes a PortalResponse, connects it to the Response signal and only then
 * sends the call, without blocking. The answer comes from that signal or from an error reply; both
 * end in give, which calls back and lets the PortalResponse go. The filter structs and their
 * stream operators give file filters their D-Bus form, and the constructor registers them before a
 * request can use them.
 */
#include <Orvane/Views/qt/PortalFileChooser.hpp>

#include <memory>
#include <utility>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QGuiApplication>
#include <QUrl>
#include <QWindow>

namespace {

// One rule of a portal filter: kind 0 a glob pattern, 1 a MIME type.
struct PortalFilterRule {
  std::uint32_t kind = 0;
  QString pattern;
};
struct PortalFilter {
  QString name;
  QList<PortalFilterRule> rules;
};

}  // namespace

// The options map carries filters inside a QVariant, which needs these declarations. The macro
// must stand outside any namespace, so the unnamed one is closed before it and opened again after.
Q_DECLARE_METATYPE(PortalFilterRule)
Q_DECLARE_METATYPE(PortalFilter)

namespace {

// The order of the fields is the wire format: an unsigned 32-bit number, then a string, which
// D-Bus writes as (us).
QDBusArgument& operator<<(QDBusArgument& out, const PortalFilterRule& rule) {
  out.beginStructure();
  out << rule.kind << rule.pattern;
  out.endStructure();
  return out;
}
// Registering a type with QtDBus takes both directions, so the reading operators are needed
// although filters are only sent here.
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFilterRule& rule) {
  in.beginStructure();
  in >> rule.kind >> rule.pattern;
  in.endStructure();
  return in;
}
// A name followed by an array of rules, (sa(us)) in D-Bus terms.
QDBusArgument& operator<<(QDBusArgument& out, const PortalFilter& filter) {
  out.beginStructure();
  out << filter.name << filter.rules;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFilter& filter) {
  in.beginStructure();
  in >> filter.name >> filter.rules;
  in.endStructure();
  return in;
}

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString chooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// The window the dialog belongs to, as the portal names windows: X11's
// window id; elsewhere none.
QString parentWindowName() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  QWindow* window = QGuiApplication::focusWindow();
  if (!window) return {};
  return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

}  // namespace

namespace OrvaneViews {

namespace fs = std::filesystem;

void PortalResponse::give(std::optional<std::vector<fs::path>> paths) {
  // answer_ is emptied before it is called, so a second give cannot call back again. deleteLater
  // is used because this runs inside a slot of this object or a signal of its child watcher, where
  // deleting at once would pull the object from under its caller.
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::move(paths));
  deleteLater();
}

void PortalResponse::response(uint code, const QVariantMap& results) {
  std::vector<fs::path> chosen;
  // 0: chosen; 1: cancelled; 2: ended another way.
  if (code == 0)
    for (const auto& uri : results.value(QStringLiteral("uris")).toStringList()) {
      const QUrl url(uri);
      if (url.isLocalFile()) chosen.emplace_back(url.toLocalFile().toStdString());
    }
  // Any code other than 0 gives an empty list, not nullopt: nullopt would make the caller show its
  // own dialog after the person had cancelled this one.
  give(std::move(chosen));
}

PortalFileChooser::PortalFileChooser(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  qDBusRegisterMetaType<PortalFilterRule>();
  qDBusRegisterMetaType<QList<PortalFilterRule>>();
  qDBusRegisterMetaType<PortalFilter>();
  qDBusRegisterMetaType<QList<PortalFilter>>();
}

bool PortalFileChooser::runs() const {
  if (!bus_.isConnected() || !bus_.interface()) return false;
  return bus_.interface()->isServiceRegistered(portalService).value();
}

void PortalFileChooser::open(const Request& request, Answer answer) {
  // The response object has no parent and owns itself: it lives until give schedules its deletion.
  auto* pending = new PortalResponse(std::move(answer));
  // The request's object path is known before the call: listen to it first,
  // so that a quick answer is never missed.
  const QString token = QStringLiteral("orvane%1").arg(++nextToken_);
  // The portal builds the request path from the caller's unique bus name, without the colon and
  // with dots as underscores. For the name :1.42 and the first request the path ends in
  // 1_42/orvane1.
  QString sender = bus_.baseService();
  sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
  const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  bus_.connect(portalService, handle, requestInterface, QStringLiteral("Response"), pending,
               SLOT(response(uint, QVariantMap)));

  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("modal"), true);
  options.insert(QStringLiteral("multiple"), request.multiple);
  options.insert(QStringLiteral("directory"), request.folders);
  if (!request.acceptLabel.isEmpty()) options.insert(QStringLiteral("accept_label"), request.acceptLabel);
  if (!request.startFolder.empty()) {
    // A NUL-terminated byte string, as the portal takes file names.
    QByteArray folder = QFile::encodeName(QString::fromStdString(request.startFolder.string()));
    folder.append('\0');
    options.insert(QStringLiteral("current_folder"), folder);
  }
  if (!request.patterns.isEmpty()) {
    PortalFilter filter{request.filterName, {}};
    // All patterns go into one filter, so the dialog has a single named choice that matches any of
    // them.
    for (const auto& pattern : request.patterns) filter.rules.push_back({0, pattern});
    options.insert(QStringLiteral("filters"), QVariant::fromValue(QList<PortalFilter>{filter}));
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(portalService, portalPath, chooserInterface, QStringLiteral("OpenFile"));
  call << parentWindowName() << request.title << options;
  // The watcher is a child of the response object, which is also the context of the connection. If
  // the Response signal arrives first and that object is deleted, the handler goes with it and
  // never uses a dead pending pointer.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), pending);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending, [this, pending, handle](auto* done) {
    const QDBusPendingReply<QDBusObjectPath> reply = *done;
    done->deleteLater();
    if (reply.isError()) {
      // No dialog was shown: the caller shows its own.
      bus_.disconnect(portalService, handle, requestInterface, QStringLiteral("Response"), pending,
                      SLOT(response(uint, QVariantMap)));
      pending->give(std::nullopt);
      return;
    }
    // An older portal names its own request object: listen there too.
    const QString given = reply.value().path();
    if (given != handle)
      bus_.connect(portalService, given, requestInterface, QStringLiteral("Response"), pending,
                   SLOT(response(uint, QVariantMap)));
  });
}

}  // namespace OrvaneViews

#include "moc_PortalFileChooser.cpp"
