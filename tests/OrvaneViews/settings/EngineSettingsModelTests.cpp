// The engine settings page's view model over a real root state and settings
// file: its two faces, the status line, the engine sections with their
// install bars, pins and rollbacks, and the settings it writes.
#include <Orvane/Views/settings/EngineSettingsModel.hpp>

#include <QCoreApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QPointer>
#include <QQuickWindow>
#include <QVariantList>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using EngineKit::EngineInstall;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneViews::EngineSettingsModel;

// Builds an install record with a path made from the version. The version text must be one that
// parse() accepts, since the result is used directly.
EngineInstall install(EngineID id, const std::string& version, EngineInstall::Source source) {
  EngineInstall i;
  i.id = id;
  i.version = *EngineVersion::parse(version);
  i.executableURL = "/opt/engines/" + version;
  i.source = source;
  return i;
}

// The page works on real flows and settings, while its two actions just count their calls, so a
// test can tell how often the page asks for settings to be applied or for an update check.
class EngineSettingsTest : public ViewsTest::FreshHome {
 protected:
  EngineSettingsTest() {
    // The tests compare English wording such as relative dates, so the locale is fixed and not
    // taken from the computer. The destructor sets the C locale again, because the default is
    // shared by the whole process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    state = makeRootState(defaults, settings, main, clock);
    page = std::make_unique<EngineSettingsModel>(
        *state, state->flows().server, state->flows().engines,
        EngineSettingsModel::Actions{[this] { ++applied; }, [this] { ++checks; }});
  }
  ~EngineSettingsTest() override {
    // The page holds on to the state and its flows, so it goes first; the executor is then drained
    // while they still exist.
    page.reset();
    main.runUntilIdle();
    QLocale::setDefault(QLocale::c());
  }

  QVariantMap v() const { return page->view(); }
  // Index 0 is llama.cpp and 1 is MLX, whichever of them is installed.
  QVariantMap engine(int index) const { return v()["engines"].toList().at(index).toMap(); }
  QString status() const { return v()["statusLine"].toString(); }
  // The list replaces all installs at once, so an engine left out becomes not installed. If an
  // engine is named twice, the later entry wins.
  void installs(std::vector<EngineInstall> list) {
    Orvane::ModelsState::ByEngine<EngineInstall> map;
    for (auto& i : list) map[i.id] = i;
    state->models.engineInstalls.set(map);
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<EngineSettingsModel> page;
  int applied = 0;
  int checks = 0;
};

}  // namespace

TEST_F(EngineSettingsTest, BeginnerAndNoModeShowTheStatusLineWhosePowerFaceListsBothEnginesLlamaFirst) {
  EXPECT_FALSE(v()["powerMode"].toBool());  // no mode chosen yet
  // With no installs set, the line reports a missing engine.
  EXPECT_EQ(status(), QStringLiteral("The engine is missing. Reinstall Orvane."));
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_FALSE(v()["powerMode"].toBool());

  settings.mode.set(Orvane::AppMode::power);
  EXPECT_TRUE(v()["powerMode"].toBool());
  installs({install(EngineID::llamaCpp, "bundled-b12451", EngineInstall::Source::bundled)});
  EXPECT_EQ(engine(0)["name"].toString(), QStringLiteral("llama.cpp"));
  // The "bundled-" prefix is left out of the shown version, and the source line says where the
  // build comes from instead.
  EXPECT_EQ(engine(0)["version"].toString(), QStringLiteral("b12451"));
  EXPECT_EQ(engine(0)["source"].toString(), QStringLiteral("Built into Orvane"));
  EXPECT_EQ(engine(1)["name"].toString(), QStringLiteral("MLX"));
  EXPECT_EQ(engine(1)["version"].toString(), QStringLiteral("Not installed"));
  EXPECT_EQ(engine(1)["source"].toString(), QString());
  // The key itself is absent, not just empty, when there is nothing to roll back to.
  EXPECT_FALSE(engine(1).contains("rollbackLabel"));
  // No manifest yet: only "Latest" to pin, and it is the selection.
  EXPECT_EQ(engine(0)["pinItems"].toList().size(), 1);
  EXPECT_EQ(engine(0)["pinIndex"].toInt(), 0);
}

TEST_F(EngineSettingsTest, TheStatusLineNamesDownloadedBuildsLlamaFirstAndInstallsInProgress) {
  using Source = EngineInstall::Source;
  installs({install(EngineID::llamaCpp, "bundled-b12451", Source::bundled),
            install(EngineID::mlx, "bundled-0.2.0", Source::bundled)});
  // Built-in versions are not named in the line; the parentheses appear once a downloaded build is
  // in use.
  EXPECT_EQ(status(), QStringLiteral("Engines are up to date"));
  installs({install(EngineID::llamaCpp, "bundled-b12451", Source::bundled),
            install(EngineID::mlx, "0.3.1", Source::installed)});
  EXPECT_EQ(status(), QStringLiteral("Engines are up to date (updated: MLX 0.3.1)"));
  // MLX is listed first on purpose, to show that the order given has no effect on the line.
  installs(
      {install(EngineID::mlx, "0.3.1", Source::installed), install(EngineID::llamaCpp, "b5000", Source::installed)});
  EXPECT_EQ(status(), QStringLiteral("Engines are up to date (updated: llama.cpp b5000, MLX 0.3.1)"));
  // A running install takes the place of the list of updated engines, even though both downloaded
  // builds are still set.
  state->models.engineInstallProgress.set(
      {{EngineID::mlx, Orvane::EngineInstallProgress{EngineID::mlx, *EngineVersion::parse("0.4.0"), 5, 10}}});
  EXPECT_EQ(status(), QStringLiteral("Updating engines\u2026"));
}

TEST_F(EngineSettingsTest, InstallBarsAtAnEmptyAndAnOverflowingTotal) {
  settings.mode.set(Orvane::AppMode::power);
  const auto version = *EngineVersion::parse("b12460");
  // The first install has a total of 0, where a plain division would give no usable fraction, and
  // the bar stays at 0. The second has received 900 of 600, which would be 1.5, and is held at 1.
  state->models.engineInstallProgress.set(
      {{EngineID::llamaCpp, Orvane::EngineInstallProgress{EngineID::llamaCpp, version, 500, 0}},
       {EngineID::mlx, Orvane::EngineInstallProgress{EngineID::mlx, *EngineVersion::parse("0.4.0"), 900, 600}}});
  EXPECT_EQ(engine(0)["installLabel"].toString(), QStringLiteral("Updating to b12460"));
  EXPECT_DOUBLE_EQ(engine(0)["installFraction"].toDouble(), 0.0);
  EXPECT_DOUBLE_EQ(engine(1)["installFraction"].toDouble(), 1.0);
  // Clearing the progress removes the label's key, which tells the section that there is no bar to
  // show.
  state->models.engineInstallProgress.set({});
  EXPECT_FALSE(engine(0).contains("installLabel"));
}

TEST_F(EngineSettingsTest, RollbackOnlyForADownloadedBuildWithATarget) {
  using Source = EngineInstall::Source;
  settings.mode.set(Orvane::AppMode::power);
  installs({install(EngineID::llamaCpp, "bundled-b12451", Source::bundled),
            install(EngineID::mlx, "0.3.1", Source::installed)});
  // llama.cpp has a target but runs the built-in build; MLX has an entry without a version, which
  // stands for going back to the built-in one.
  state->models.engineRollbackTargets.set(
      {{EngineID::llamaCpp, *EngineVersion::parse("b12440")}, {EngineID::mlx, std::nullopt}});
  EXPECT_FALSE(engine(0).contains("rollbackLabel"));  // bundled, whatever the target
  EXPECT_EQ(engine(1)["rollbackLabel"].toString(), QStringLiteral("Roll Back to Built-in"));
  // Now llama.cpp is a downloaded build, so the target set above comes into effect without being
  // set again.
  installs({install(EngineID::llamaCpp, "b12455", Source::installed)});
  EXPECT_EQ(engine(0)["rollbackLabel"].toString(), QStringLiteral("Roll Back to b12440"));
}

TEST_F(EngineSettingsTest, LatestRemovesThePinAndTheChannelChecksOnlyOnARealChange) {
  settings.mode.set(Orvane::AppMode::power);
  settings.setPinnedEngineVersion("b12455", EngineID::llamaCpp);
  // An empty version stands for "Latest". It removes the stored key, so no empty pin stays behind
  // in the file.
  page->pin(QStringLiteral("llama.cpp"), QString());
  EXPECT_EQ(settings.pinnedEngineVersion(EngineID::llamaCpp), std::nullopt);
  EXPECT_FALSE(defaults.contains("orvane.engine.pinned.llama.cpp"));
  EXPECT_EQ(engine(0)["pinIndex"].toInt(), 0);
  page->pin(QStringLiteral("mlx"), QStringLiteral("0.3.1"));
  EXPECT_EQ(settings.pinnedEngineVersion(EngineID::mlx), std::optional<std::string>("0.3.1"));
  // The index must not fall back to 0, as that would show "Latest" while the engine is in fact
  // pinned.
  EXPECT_EQ(engine(1)["pinIndex"].toInt(), -1);  // a pin none of the rows offers

  page->setChannelBeta(false);  // already Stable
  EXPECT_EQ(checks, 0);
  // Moving to Beta asks for one check, and so does moving back to Stable below, so the count goes
  // from 0 to 1 to 2.
  page->setChannelBeta(true);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(v()["channelBeta"].toBool());
  EXPECT_EQ(defaults.string("orvane.engine.channel"), std::optional<std::string>("beta"));
  page->setChannelBeta(false);
  EXPECT_EQ(checks, 2);

  page->checkNow();
  EXPECT_EQ(checks, 3);
  // A network activity count of 1 for engines is what the page reads as a check in progress.
  state->downloads.networkActivity.set({{Orvane::NetworkActivity::engines, 1}});
  EXPECT_TRUE(v()["checking"].toBool());
  page->checkNow();  // the button is disabled while a check uses the network
  EXPECT_EQ(checks, 3);
}

TEST_F(EngineSettingsTest, AFreshInstallsDefaultsAndEachTuningChangeAppliedOnce) {
  EXPECT_TRUE(v()["freeMemoryUnderPressure"].toBool());
  EXPECT_FALSE(v()["channelBeta"].toBool());
  EXPECT_EQ(v()["cacheReuseIndex"].toInt(), 2);  // "256 tokens (default)"
  EXPECT_FALSE(v()["lockMemory"].toBool());
  EXPECT_FALSE(v()["cpuOnly"].toBool());
  EXPECT_EQ(applied, 0);

  settings.mode.set(Orvane::AppMode::power);
  // The count is taken after the switch to power mode and the checks below are relative to it, so
  // they don't depend on whether that switch applies anything.
  const int beforeToggles = applied;
  page->setLockMemory(true);
  EXPECT_EQ(applied, beforeToggles + 1);
  page->setCPUOnly(true);
  EXPECT_EQ(applied, beforeToggles + 2);
  // Setting a value it already has must not ask for the settings to be applied again.
  page->setCPUOnly(true);  // no change
  EXPECT_EQ(applied, beforeToggles + 2);
  page->setCPUOnly(false);
  EXPECT_EQ(applied, beforeToggles + 3);

  page->setCacheReuse(1024);
  EXPECT_EQ(v()["cacheReuseIndex"].toInt(), 3);
  // Showing the nearest row for 128 would claim a setting that isn't in force, so the index is -1.
  settings.cacheReuse.set(128);  // written elsewhere: no row is selected
  EXPECT_EQ(v()["cacheReuseIndex"].toInt(), -1);
  page->setFreeMemoryUnderPressure(false);
  EXPECT_FALSE(settings.freeMemoryUnderPressure());
}

TEST_F(EngineSettingsTest, TheLastCheckedDateIsRelativeInWords) {
  // With no check recorded the text is empty, and no date is made up.
  EXPECT_EQ(v()["lastChecked"].toString(), QString());
  // These times are taken from the system's clock, not from the fixture's manual one. A full day
  // back reads as "yesterday" and not as a number of hours.
  state->models.engineLastChecked.set(std::chrono::system_clock::now() - std::chrono::hours(24));
  EXPECT_EQ(v()["lastChecked"].toString(), QStringLiteral("Last checked yesterday"));
  state->models.engineLastChecked.set(std::chrono::system_clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(v()["lastChecked"].toString(), QStringLiteral("Last checked 5 minutes ago"));
}

// The real settings window is loaded and shown, so this covers what the model tests above can't:
// which items exist in each mode, and whether they survive updates.
TEST_F(EngineSettingsTest, TheSettingsWindowShowsThePageOfItsModelInBothFaces) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  OrvaneViews::SettingsWindowModel windowModel(*state, {});
  // The tab is chosen before the window is created, so it opens directly on the engines page.
  state->links.settingsTab.set(OrvaneCore::SettingsSection::engines);
  // The model is passed as an initial property, so it is in place before the window's bindings are
  // first evaluated. It is declared before the window and therefore outlives it.
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&windowModel)}})));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  OrvaneViews::paintWindow(window.get());
  window->show();
  // Ten short rounds let bindings, layout and newly made items follow one another, as one can
  // depend on events posted by the last.
  const auto settle = [] {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  settle();
  // Through the visual tree: a Repeater's items have no object parent.
  const std::function<QQuickItem*(QQuickItem*, const QString&)> below = [&](QQuickItem* item,
                                                                            const QString& name) -> QQuickItem* {
    // The search goes depth first and returns the first item with the name, or null if there is
    // none. It is kept in a std::function because it has to call itself.
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems())
      if (auto* found = below(child, name)) return found;
    return nullptr;
  };
  const auto find = [&](const char* name) { return below(window->contentItem(), QString::fromLatin1(name)); };
  ASSERT_TRUE(find("engineSettingsPage"));
  EXPECT_TRUE(find("engineStatusLine")->isVisible());
  EXPECT_EQ(find("engineStatusLine")->property("text").toString(),
            QStringLiteral("The engine is missing. Reinstall Orvane."));
  // In this mode the section doesn't exist at all; it is not merely hidden like the status line is
  // later.
  EXPECT_EQ(find("engineSection-llama.cpp"), nullptr);

  settings.mode.set(Orvane::AppMode::power);
  settle();
  EXPECT_FALSE(find("engineStatusLine")->isVisible());
  const auto* llama = find("engineSection-llama.cpp");
  const auto* mlx = find("engineSection-mlx");
  ASSERT_TRUE(llama && mlx);
  EXPECT_LT(llama->y(), mlx->y());

  // An engine update ticking while its "Pin version" menu is open keeps the
  // section and the open menu, and the section shows the progress.
  QPointer<QQuickItem> section = find("engineSection-llama.cpp");
  auto* picker = below(section, QStringLiteral("pinPicker"));
  ASSERT_TRUE(picker);
  QPointer<QObject> popup = picker->property("popup").value<QObject*>();
  ASSERT_TRUE(popup);
  // The popup is opened through its own method, and its visibility is checked before the updates,
  // so that a menu that didn't open can't be mistaken for one that was closed.
  QMetaObject::invokeMethod(popup, "open");
  settle();
  ASSERT_TRUE(popup->property("visible").toBool());
  const auto version = *EngineVersion::parse("b12460");
  // Five updates run from 100 to 500 of 1000, so a section made again at any of these steps is
  // caught below.
  for (std::uint64_t received = 100; received <= 500; received += 100) {
    state->models.engineInstallProgress.set(
        {{EngineID::llamaCpp, Orvane::EngineInstallProgress{EngineID::llamaCpp, version, received, 1000}}});
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // items made again go now
  }
  ASSERT_TRUE(section) << "the section was made again by an update";
  ASSERT_TRUE(popup) << "the picker was made again by an update";
  EXPECT_TRUE(popup->property("visible").toBool()) << "the open menu closed";
  // The start value of -1 can't be a bar's progress, so it shows when no bar was found. The bar is
  // recognised by its barHeight property, and after the last update it stands at 500 / 1000 = 0.5.
  double shown = -1;
  for (auto* child : section->findChildren<QQuickItem*>())
    if (child->property("barHeight").isValid()) shown = child->property("value").toDouble();
  EXPECT_DOUBLE_EQ(shown, 0.5);
  // The window goes while its model and the QML engine still exist, and what it left for deferred
  // deletion is deleted before they go too.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
