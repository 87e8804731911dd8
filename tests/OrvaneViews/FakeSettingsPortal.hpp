// A stand-in for the desktop's settings portal on a test's own bus: it
// answers Read from a table of values, wrapped as version 1 of the portal
// does.
#pragma once

#include <map>
#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariant>

namespace ViewsTest {

inline const QString fakePortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString fakePortalInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The Settings interface of the portal, answering Read from a table.
class FakeSettingsPortal final : public QDBusVirtualObject {
 public:
  std::map<std::pair<QString, QString>, QVariant> values;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != fakePortalInterface || message.member() != QLatin1String("Read")) return false;
    const auto arguments = message.arguments();
    const auto found = values.find({arguments.value(0).toString(), arguments.value(1).toString()});
    if (found == values.end()) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
      return true;
    }
    // Version 1 of the portal wraps the value in a second variant.
    const QVariant inner = QVariant::fromValue(QDBusVariant(found->second));
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
};

}  // namespace ViewsTest
