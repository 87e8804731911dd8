// The appearance page's model over a real root state and settings file: the
// steppers' limits and single steps, the resets, the one selected swatch,
// the appearance choice reaching every window's palette, and "Match the
// computer" following the desktop's settings portal.
#include <Orvane/Views/settings/AppearanceSettingsModel.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QVariantList>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <OrvaneCore/desktop/ThemePalette.hpp>

#include "FakeSettingsPortal.hpp"
#include "PrivateSessionBus.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::InterfaceScale;
using OrvaneCore::TextSize;

// Each test gets its own settings file and page, but the appearance model and the application's
// look are shared by the whole process, so the destructor has to undo what a test did to them.
class AppearancePageTest : public ViewsTest::FreshHome {
 protected:
  AppearancePageTest() {
    state = makeRootState(defaults, settings, main, clock);
    page = std::make_unique<OrvaneViews::AppearanceSettingsModel>(*state);
  }
  // The page goes before the state it refers to. The shared choice then returns to "system" and is
  // applied, so that a dark or light choice doesn't carry over into the next test.
  ~AppearancePageTest() override {
    page.reset();
    Orvane::AppearanceModel::shared().setChoice(OrvaneCore::AppearanceChoice::system);
    Orvane::AppearanceModel::shared().applyToApp();
    main.runUntilIdle();
  }
  // The view is asked for again on every call, so a check made after a change sees the new values.
  QVariantMap v() const { return page->view(); }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::AppearanceSettingsModel> page;
};

}  // namespace

TEST_F(AppearancePageTest, TheSteppersStopAtTheirEnds) {
  // Sizes are set directly in the settings, which puts the stepper at its end without pressing it
  // there. The size range ends at 12 and 28.
  settings.textSize.set(TextSize{28});
  EXPECT_FALSE(v()["textSizeCanGrow"].toBool());
  EXPECT_TRUE(v()["textSizeCanShrink"].toBool());
  // The step is called although the view says it can't grow, because the model itself has to hold
  // the limit and not just the disabled button.
  page->stepTextSize(true);
  EXPECT_EQ(settings.textSize().points, 28);
  settings.textSize.set(TextSize{12});
  EXPECT_TRUE(v()["textSizeCanGrow"].toBool());
  EXPECT_FALSE(v()["textSizeCanShrink"].toBool());
  page->stepTextSize(false);
  EXPECT_EQ(settings.textSize().points, 12);

  // The scale follows the same rule between 0.9 and 1.5.
  settings.interfaceScale.set(InterfaceScale{1.5});
  EXPECT_FALSE(v()["scaleCanGrow"].toBool());
  page->stepInterfaceScale(true);
  EXPECT_EQ(settings.interfaceScale().factor, 1.5);
  settings.interfaceScale.set(InterfaceScale{0.9});
  EXPECT_FALSE(v()["scaleCanShrink"].toBool());
  page->stepInterfaceScale(false);
  EXPECT_EQ(settings.interfaceScale().factor, 0.9);
}

TEST_F(AppearancePageTest, OnePressMovesOneStepOfTheFixedList) {
  // The sizes are not evenly spaced: a press goes from 18 to 20 but from 24 to 28. A fixed amount
  // added to each size would fail one of these rows.
  const struct {
    double from;
    bool up;
    const char* label;
  } sizes[] = {{18, true, "20 pt"}, {24, true, "28 pt"}, {20, false, "18 pt"}};
  for (const auto& c : sizes) {
    settings.textSize.set(TextSize{c.from});
    page->stepTextSize(c.up);
    EXPECT_EQ(v()["textSizeLabel"].toString(), QString::fromLatin1(c.label)) << c.from;
  }
  // The scale is uneven too: 1.0 goes to 1.1 but 1.2 goes to 1.35, and one step down from 1.5
  // lands on 1.35 again.
  const struct {
    double from;
    bool up;
    const char* label;
  } scales[] = {{1.0, true, "110%"}, {1.2, true, "135%"}, {1.5, false, "135%"}};
  for (const auto& c : scales) {
    settings.interfaceScale.set(InterfaceScale{c.from});
    page->stepInterfaceScale(c.up);
    EXPECT_EQ(v()["scaleLabel"].toString(), QString::fromLatin1(c.label)) << c.from;
  }
}

TEST_F(AppearancePageTest, ResetIsOffAtTheStandardSizesAndBringsThemBack) {
  EXPECT_FALSE(v()["textSizeResettable"].toBool());
  EXPECT_FALSE(v()["scaleResettable"].toBool());
  EXPECT_EQ(v()["textSizeLabel"].toString(), QStringLiteral("15 pt"));
  EXPECT_EQ(v()["scaleLabel"].toString(), QStringLiteral("100%"));
  // One value goes up and the other down, so a reset has to be offered on either side of the
  // standard.
  page->stepTextSize(true);
  page->stepInterfaceScale(false);
  EXPECT_TRUE(v()["textSizeResettable"].toBool());
  EXPECT_TRUE(v()["scaleResettable"].toBool());
  page->resetTextSize();
  page->resetInterfaceScale();
  EXPECT_EQ(v()["textSizeLabel"].toString(), QStringLiteral("15 pt"));
  EXPECT_EQ(v()["scaleLabel"].toString(), QStringLiteral("100%"));
  // The reset is also checked in the settings store, so it is known to reach further than the
  // page's label.
  EXPECT_EQ(defaults.real("orvane.appearance.textSize"), 15);
}

TEST_F(AppearancePageTest, ExactlyOneSwatchIsSelectedAndChoosingItAgainChangesNothing) {
  // The helper gathers the IDs of all selected swatches instead of stopping at the first, so none
  // or two at once would fail the comparison with a single ID.
  const auto selected = [&] {
    QStringList ids;
    for (const auto& s : v()["swatches"].toList())
      if (s.toMap()["selected"].toBool()) ids << s.toMap()["id"].toString();
    return ids;
  };
  EXPECT_EQ(v()["swatches"].toList().size(), 7);
  EXPECT_EQ(selected(), QStringList{"yellow"});
  page->setAccent(QStringLiteral("teal"));
  EXPECT_EQ(selected(), QStringList{"teal"});
  const auto teal = v()["swatches"].toList().at(5).toMap();
  EXPECT_EQ(teal["accessibleName"].toString(), QStringLiteral("Accent colour Teal"));
  EXPECT_EQ(teal["accessibleValue"].toString(), QStringLiteral("Selected"));
  // A QColor's rgb() carries the opacity in its top byte; the mask removes it so that the bare
  // 24-bit colour can be compared.
  EXPECT_EQ(teal["colour"].value<QColor>().rgb() & 0xFFFFFFu, 0x20A89Bu);

  int announced = 0;
  // Watching starts after teal has been chosen, so the counter sees just the second, equal choice,
  // which must not announce anything.
  const auto token = settings.registrar().observe([&](std::string_view) { ++announced; });
  page->setAccent(QStringLiteral("teal"));
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(selected(), QStringList{"teal"});
}

TEST_F(AppearancePageTest, DarkPaintsEveryWindowAtOnceAndLightPaintsThemBack) {
  // The shared look is set up here, before the page's choice is expected to reach the palette.
  OrvaneViews::registerViewTypes();
  auto& look = OrvaneViews::ApplicationLook::shared();
  // No events are processed between the choice and the checks, so the look and the palette have to
  // change within this call.
  page->setAppearance(QStringLiteral("dark"));
  EXPECT_EQ(settings.appearance(), OrvaneCore::AppearanceChoice::dark);
  EXPECT_TRUE(look.dark());
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFFu,
            OrvaneCore::ThemePalette::standard.background.dark);
  page->setAppearance(QStringLiteral("light"));
  EXPECT_FALSE(look.dark());
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFFu,
            OrvaneCore::ThemePalette::standard.background.light);
  page->setAppearance(QStringLiteral("system"));
  EXPECT_EQ(v()["appearance"].toString(), QStringLiteral("system"));
  // "System" is stored as a value of its own, so the key stays in the file.
  EXPECT_EQ(defaults.string("orvane.appearance"), std::optional<std::string>("system"));
}

TEST_F(AppearancePageTest, MatchTheComputerFollowsTheDesktopsPortal) {
  // A bus of its own keeps the test away from the real desktop's settings, whose answer would
  // otherwise decide the result.
  ViewsTest::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  OrvaneViews::registerViewTypes();
  ViewsTest::FakeSettingsPortal portal;
  const QString scheme = QStringLiteral("color-scheme");
  const QString keys = QStringLiteral("org.freedesktop.appearance");
  portal.values[{keys, scheme}] = QVariant::fromValue(1u);  // prefer dark
  // The portal and the client get separate named connections to the same bus, so that the question
  // and the answer really travel over it. The object is registered before the service name, so it
  // is there once the name can be found.
  auto portalBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("appearance-page-portal"));
  ASSERT_TRUE(portalBus.registerVirtualObject(ViewsTest::fakePortalPath, &portal));
  ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  auto& look = OrvaneViews::ApplicationLook::shared();
  page->setAppearance(QStringLiteral("light"));
  look.watchDesktop(QDBusConnection::connectToBus(bus.address(), QStringLiteral("appearance-page-client")));
  // The portal answers asynchronously. Without this wait the next check could pass simply because
  // the dark answer had not come yet.
  ASSERT_TRUE(processEventsUntil([&] { return look.desktop().hasAnswer(); }));
  EXPECT_FALSE(look.dark()) << "Light wins over the dark desktop";

  page->setAppearance(QStringLiteral("system"));
  // The desktop's dark answer was kept while Light was in force, so no new wait is needed here.
  EXPECT_TRUE(look.dark());
  // The desktop turns light: the window follows.
  portal.values[{keys, scheme}] = QVariant::fromValue(2u);
  // The portal's signal carries the namespace, the key and the new value wrapped in a variant. The
  // stored value was changed first, so a fresh read would agree with the signal.
  auto message = QDBusMessage::createSignal(ViewsTest::fakePortalPath, ViewsTest::fakePortalInterface,
                                            QStringLiteral("SettingChanged"));
  message << keys << scheme << QVariant::fromValue(QDBusVariant(QVariant::fromValue(2u)));
  portalBus.send(message);
  EXPECT_TRUE(processEventsUntil([&] { return !look.dark(); }));

  // The shared look outlives this test, so it is moved to a connection that doesn't exist before
  // the two real ones are closed.
  look.watchDesktop(QDBusConnection(QStringLiteral("no-bus")));
  QDBusConnection::disconnectFromBus(QStringLiteral("appearance-page-client"));
  QDBusConnection::disconnectFromBus(QStringLiteral("appearance-page-portal"));
}
