// The desktop's look through its settings portal on a private session bus:
// a dbus-daemon started by the test and a small portal that answers the
// colour scheme, the contrast key and GNOME's animations switch, and
// announces changes as the real portal does.
#include <map>
#include <memory>
#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>

#include <OrvaneCore/desktop/ThemePalette.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>

#include "FakeSettingsPortal.hpp"
#include "PrivateSessionBus.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using Orvane::AppearanceModel;
using OrvaneCore::AppearanceChoice;
using OrvaneCore::ThemePalette;

using ViewsTest::fakePortalInterface;
using ViewsTest::fakePortalPath;
using ViewsTest::FakeSettingsPortal;

class DesktopLookTest : public ViewsTest::FreshHome {
 protected:
  DesktopLookTest() {
    OrvaneViews::registerDesignTypes();
    address = bus.address();
  }
  ~DesktopLookTest() override {
    OrvaneViews::ApplicationLook::shared().watchDesktop(QDBusConnection(QStringLiteral("no-bus")));
    AppearanceModel::shared().setChoice(AppearanceChoice::system);
    AppearanceModel::shared().applyToApp();
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop-look-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop-look-portal"));
  }

  // Publishes the portal on the private bus with its first values.
  void publishPortal(std::map<std::pair<QString, QString>, QVariant> values) {
    portal.values = std::move(values);
    auto bus = QDBusConnection::connectToBus(address, QStringLiteral("desktop-look-portal"));
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    ASSERT_TRUE(bus.registerVirtualObject(fakePortalPath, &portal));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  }

  void announce(const QString& group, const QString& key, const QVariant& value) {
    portal.values[{group, key}] = value;
    auto message = QDBusMessage::createSignal(fakePortalPath, fakePortalInterface, QStringLiteral("SettingChanged"));
    message << group << key << QVariant::fromValue(QDBusVariant(value));
    QDBusConnection(QStringLiteral("desktop-look-portal")).send(message);
  }

  ViewsTest::PrivateSessionBus bus;
  QString address;
  FakeSettingsPortal portal;
};

const QString appearanceKeys = QStringLiteral("org.freedesktop.appearance");
const QString gnomeKeys = QStringLiteral("org.gnome.desktop.interface");

TEST_F(DesktopLookTest, SystemFollowsThePortalAndAForcedChoiceWins) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  publishPortal({{{appearanceKeys, QStringLiteral("color-scheme")}, QVariant::fromValue(2u)},
                 {{gnomeKeys, QStringLiteral("enable-animations")}, true}});
  auto& look = OrvaneViews::ApplicationLook::shared();
  auto& model = AppearanceModel::shared();
  model.setChoice(AppearanceChoice::system);
  model.applyToApp();
  look.watchDesktop(QDBusConnection::connectToBus(address, QStringLiteral("desktop-look-client")));
  ASSERT_TRUE(processEventsUntil([&] { return look.desktop().hasAnswer(); }));
  EXPECT_FALSE(look.dark()) << "2 (prefer light) is light";
  EXPECT_FALSE(look.highContrast()) << "no contrast key: only the setting raises contrast";
  EXPECT_FALSE(AppearanceModel::reducesMotion());

  // The desktop turns dark: system follows at once.
  announce(appearanceKeys, QStringLiteral("color-scheme"), QVariant::fromValue(1u));
  ASSERT_TRUE(processEventsUntil([&] { return look.dark(); }));
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFFu,
            ThemePalette::standard.background.dark);

  // Light while the desktop is dark shows light windows, without waiting.
  model.setChoice(AppearanceChoice::light);
  model.applyToApp();
  EXPECT_FALSE(look.dark());
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFFu,
            ThemePalette::standard.background.light);
  model.setChoice(AppearanceChoice::system);
  model.applyToApp();
  EXPECT_TRUE(look.dark());

  // The animations switch and the contrast key.
  announce(gnomeKeys, QStringLiteral("enable-animations"), false);
  ASSERT_TRUE(processEventsUntil([&] { return AppearanceModel::reducesMotion(); }));
  announce(appearanceKeys, QStringLiteral("contrast"), QVariant::fromValue(1u));
  ASSERT_TRUE(processEventsUntil([&] { return look.highContrast(); }));
  EXPECT_EQ(look.appearanceName(), AppearanceModel::highContrastDark);
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::WindowText).rgb() & 0xFFFFFFu,
            ThemePalette::highContrast.foreground.dark);
}

TEST_F(DesktopLookTest, WithoutAPortalTheStartingPaletteDecides) {
  ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
  // A bus without the portal: no answer, the lightness of the palette the
  // program started with decides (light here).
  auto& look = OrvaneViews::ApplicationLook::shared();
  look.watchDesktop(QDBusConnection::connectToBus(address, QStringLiteral("desktop-look-client")));
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(look.desktop().hasAnswer());
  EXPECT_FALSE(look.dark());
  EXPECT_FALSE(look.desktop().reducesMotion());
  EXPECT_FALSE(look.desktop().highContrast());
}

}  // namespace
