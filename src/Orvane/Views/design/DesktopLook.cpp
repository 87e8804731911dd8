/*
 * Keeps three desktop settings up to date from two sources: one read of each at the start, and the
 * portal's change signal afterwards. Both paths strip the variants and end in take(), which stores
 * the value and emits changed() only when it differs. The reads do not block, so the getters give
 * their defaults until the event loop delivers the answers.
 */
#include <Orvane/Views/design/DesktopLook.hpp>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPalette>

namespace OrvaneViews {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString gnomeInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");

// The portal wraps values in one or two variants.
QVariant unwrapped(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

DesktopLook::DesktopLook(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // The palette the program started with: later palettes are our own.
  static const bool startedDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  // The first DesktopLook made fixes this value for the whole process, so it must be made before
  // the program sets a palette of its own. Lightness runs from 0 to 255, so 128 is the middle.
  startedDark_ = startedDark;
  // Without a bus nothing is read or watched, and the starting palette goes on deciding dark or
  // light.
  if (!bus_.isConnected()) return;
  // The slot's argument types are looked up by name: QDBusVariant must be
  // known before the first connection.
  qRegisterMetaType<QDBusVariant>("QDBusVariant");
  // Connected before the reads are sent, so that a change made between the two is not missed.
  bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QString, QString, QDBusVariant)));
  read(appearanceGroup, QStringLiteral("color-scheme"));
  read(appearanceGroup, QStringLiteral("contrast"));
  read(gnomeInterfaceGroup, QStringLiteral("enable-animations"));
}

// Sends one Read call with a timeout of 2000 milliseconds. An error, a timeout or an empty reply
// leaves the stored value as it was.
void DesktopLook::read(const QString& group, const QString& key) {
  auto message = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
  message << group << key;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, 2000), this);
  // With this as the watcher's parent and as the connection's context, an answer that comes after
  // the object is gone calls nothing.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key] {
    // The watcher is still emitting its signal here, so it may only be deleted later.
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    take(group, key, unwrapped(reply.arguments().first()));
  });
}

void DesktopLook::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  take(group, key, unwrapped(value.variant()));
}

void DesktopLook::take(const QString& group, const QString& key, const QVariant& value) {
  bool changedAny = false;
  if (group == appearanceGroup && key == QLatin1String("color-scheme")) {
    // Any value but 1 counts as not dark. The first answer always differs from the initial -1, so
    // it emits changed() even when the dark or light result stays the same.
    const int scheme = value.toUInt() == 1 ? 1 : 0;
    changedAny = scheme != colourScheme_;
    colourScheme_ = scheme;
  } else if (group == appearanceGroup && key == QLatin1String("contrast")) {
    const bool high = value.toUInt() == 1;
    changedAny = high != highContrast_;
    highContrast_ = high;
  } else if (group == gnomeInterfaceGroup && key == QLatin1String("enable-animations")) {
    // Only a value that converts to bool and is false reduces motion; one that cannot be converted
    // counts as animations on.
    const bool reduced = value.canConvert<bool>() && !value.toBool();
    changedAny = reduced != reducesMotion_;
    reducesMotion_ = reduced;
  }
  // Emitted after the fields are stored, so listeners already read the new values. Other groups
  // and keys never get here with a change.
  if (changedAny) Q_EMIT changed();
}

}  // namespace OrvaneViews

#include "moc_DesktopLook.cpp"
