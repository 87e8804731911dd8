// The settings window over a real root state and settings file: the sections
// of each mode, the selection that lives in the root state, the mode change
// that leaves a power-only page, the window's sizes, the automatic helper
// label, and the QML window showing the selected page.
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include <QCoreApplication>
#include <QFont>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <CatalogKit/CatalogueStore.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/settings/GeneralSettingsModel.hpp>
#include <Orvane/Views/settings/SettingsSections.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::SettingsSection;
using OrvaneViews::SettingsWindowModel;
namespace Sections = OrvaneViews::SettingsSections;

// The tests change the window from three sides: the settings, the root state's settingsTab and the
// model's own select(). The fixture keeps no copy of the selection, so each check reads it from
// the root state or through the window model.
class SettingsWindowTest : public ViewsTest::FreshHome {
 protected:
  // The state has to exist before the window model, which is built over it.
  SettingsWindowTest() {
    state = makeRootState(defaults, settings, main, clock);
    // The shared appearance model starts from this test's settings.
    settings.applyAppearance(false);
    window = std::make_unique<SettingsWindowModel>(*state, SettingsWindowModel::Pages{});
  }
  // Releases the window model while its state is still alive, then lets the executor finish queued
  // work before the members go.
  ~SettingsWindowTest() override {
    window.reset();
    main.runUntilIdle();
  }

  // Titles in row order, so comparing the whole list checks both which sections are offered and
  // where they stand.
  QStringList rowTitles() const {
    QStringList titles;
    for (const auto& row : window->rows()) titles << row.toMap()["title"].toString();
    return titles;
  }

  // Declared in order of dependence: settings is built on defaults, and the window, declared last,
  // is also destroyed first.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<SettingsWindowModel> window;
};

// The power-mode list without Models, Coding and Developer, in the same relative order.
const QStringList beginnerSectionTitles{"General",      "Chat",   "Appearance", "Engines",    "Storage",
                                        "Hugging Face", "Skills", "Memory",     "Web Search", "Privacy"};

}  // namespace

TEST_F(SettingsWindowTest, TenSectionsWithoutAModeOrAsBeginnerAndThirteenInPowerMode) {
  // The settings file is fresh and no mode has been written yet; the result must equal the one for
  // an explicit beginner mode below.
  EXPECT_EQ(rowTitles(), beginnerSectionTitles);
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(rowTitles(), beginnerSectionTitles);

  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(rowTitles(), (QStringList{"General", "Chat", "Appearance", "Models", "Engines", "Storage", "Hugging Face",
                                      "Skills", "Memory", "Coding", "Web Search", "Developer", "Privacy"}));
  // This section is called agent in ids and Coding on screen, so its id and its title are checked
  // separately.
  EXPECT_EQ(Sections::title(SettingsSection::agent), "Coding");
  EXPECT_EQ(Sections::symbol(SettingsSection::agent), "chevron.left.forwardslash.chevron.right");
  // Rows count from zero: General is 0, Models 3, Memory 8 and Coding 9.
  const auto coding = window->rows().at(9).toMap();
  EXPECT_EQ(coding["id"].toString(), QStringLiteral("agent"));
  EXPECT_EQ(coding["symbol"].toString(), QStringLiteral("chevron.left.forwardslash.chevron.right"));
  // The sidebar's own order: Web Search before Developer, unlike the declaration.
  EXPECT_EQ(Sections::sidebarOrder().at(10), SettingsSection::webSearch);
  EXPECT_EQ(Sections::sidebarOrder().at(11), SettingsSection::developer);
}

TEST_F(SettingsWindowTest, APowerOnlyPageChosenInBeginnerModeIsShownWithoutAHighlightedRow) {
  EXPECT_EQ(window->selected(), QStringLiteral("general"));
  EXPECT_EQ(window->highlightedRow(), 0);
  // Writes the root state directly instead of going through select(). The page and title follow
  // even though beginner mode has no row for this section.
  state->links.settingsTab.set(SettingsSection::developer);  // a link or another caller
  EXPECT_EQ(window->selected(), QStringLiteral("developer"));
  EXPECT_EQ(window->title(), QStringLiteral("Developer"));
  // -1 stands for a selection that matches no listed row.
  EXPECT_EQ(window->highlightedRow(), -1);
  settings.mode.set(Orvane::AppMode::power);  // now listed: the row lights up where it sits
  // Developer is the twelfth of the thirteen power-mode rows, hence 11 from zero. The selection
  // itself did not change, only the list around it.
  EXPECT_EQ(window->highlightedRow(), 11);
  EXPECT_EQ(window->selected(), QStringLiteral("developer"));
}

TEST_F(SettingsWindowTest, LeavingPowerModeOnAPowerOnlyPageMovesToGeneralAndOtherPagesStay) {
  // The first column is the page selected in power mode, the second the one expected after the
  // switch to beginner mode. The first three sections are listed in power mode only; the other
  // three are samples of those listed in both modes.
  const struct {
    SettingsSection shown;
    SettingsSection after;
  } cases[] = {
      {SettingsSection::models, SettingsSection::general},
      {SettingsSection::agent, SettingsSection::general},
      {SettingsSection::developer, SettingsSection::general},
      {SettingsSection::chat, SettingsSection::chat},
      {SettingsSection::huggingFace, SettingsSection::huggingFace},
      {SettingsSection::privacy, SettingsSection::privacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(OrvaneCore::rawValue(c.shown)));
    // The case before ended in beginner mode, so power mode is set again before the page is
    // selected.
    settings.mode.set(Orvane::AppMode::power);
    window->select(QString::fromStdString(std::string(OrvaneCore::rawValue(c.shown))));
    EXPECT_EQ(state->links.settingsTab(), c.shown);
    // The write to the mode has to move the selection by itself: no event loop or executor runs
    // before the check.
    settings.mode.set(Orvane::AppMode::beginner);
    EXPECT_EQ(state->links.settingsTab(), c.after);
  }
}

TEST_F(SettingsWindowTest, TheSelectionCannotBeClearedAndAnEqualOneWritesNothing) {
  // Starts from a page other than the default, so that a fall back to General on bad input would
  // show up.
  window->select(QStringLiteral("chat"));
  EXPECT_EQ(state->links.settingsTab(), SettingsSection::chat);
  int announced = 0;
  // Observing begins after the first select(), so that change is not counted. The callback holds
  // announced by reference; the token is declared after the counter and therefore destroyed before
  // it.
  const auto token = state->registrar().observe([&](std::string_view) { ++announced; });
  // Three inputs that must change nothing: an empty id, an id that names no section, and the
  // section already selected. The count of 0 shows that the equal one is not even announced.
  window->select(QString());
  window->select(QStringLiteral("no-such-section"));
  window->select(QStringLiteral("chat"));
  EXPECT_EQ(state->links.settingsTab(), SettingsSection::chat);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(window->selected(), QStringLiteral("chat"));
}

TEST_F(SettingsWindowTest, TheWidthsFollowTheInterfaceScaleAndTheHeightsDoNot) {
  EXPECT_EQ(window->sizes()["minimumWidth"].toDouble(), 760);
  EXPECT_EQ(window->sizes()["idealWidth"].toDouble(), 920);
  settings.interfaceScale.set(OrvaneCore::InterfaceScale{1.5});
  // 760 × 1.5 = 1140, and 920 × 1.5 = 1380 for the ideal width. The heights below are read at the
  // same scale and stay at 520 and 680.
  EXPECT_EQ(window->sizes()["minimumWidth"].toDouble(), 1140);
  EXPECT_EQ(window->sizes()["idealWidth"].toDouble(), 1380);
  EXPECT_EQ(window->sizes()["minimumHeight"].toDouble(), 520);
  EXPECT_EQ(window->sizes()["idealHeight"].toDouble(), 680);
}

// The on-device model is scripted here: this platform has none.
TEST_F(SettingsWindowTest, TheHelperJobsAutomaticLabelNamesTheOnDeviceModelOnlyWhileItIsTheDefaultHelper) {
  using OrvaneCore::ModelJob;
  // The caller supplies this text, and automaticLabel returns it unchanged whenever it has no
  // on-device model to name.
  const std::string fallback = "Same as chat";
  const auto& helpers = state->flows().helperModels;
  EXPECT_EQ(Sections::automaticLabel(helpers, ModelJob::helper, fallback), fallback);  // no on-device model

  bool available = true;
  // The function captures available by reference, so clearing the flag further down makes the same
  // function report the model as not ready. The null engine pointer still counts as available.
  state->appleModel = [&]() -> Orvane::AppState::AppleModelResult {
    if (available) return std::shared_ptr<EngineKit::ChatEngine>();
    return EngineKit::AppleOnDeviceModel::Unavailable::modelNotReady;
  };
  EXPECT_EQ(Sections::automaticLabel(helpers, ModelJob::helper, fallback),
            "Automatic (Apple Intelligence (on device))");
  // The on-device name is for the helper job: compaction gets the caller's text back although the
  // model is available at this point.
  EXPECT_EQ(Sections::automaticLabel(helpers, ModelJob::compaction, "Same as titles"), "Same as titles");

  // A library model from a catalogue model with the helper role takes over.
  CatalogKit::CatalogueModel helper;
  helper.id = "tiny-helper";
  helper.roles = std::vector<std::string>{"helper"};
  CatalogKit::CatalogueState catalogue;
  // The inner catalogue is given a value first, because the next line reaches its models through
  // the arrow.
  catalogue.catalogue = CatalogKit::Catalogue{};
  catalogue.catalogue->models = {helper};
  state->downloads.catalogue.set(catalogue);
  StorageKit::LocalModel local;
  local.id = "tiny-helper-q4";
  // This field makes the link to the catalogue model with the helper role. The model's own id,
  // tiny-helper-q4, differs from the catalogue's tiny-helper.
  local.catalogueModelID = "tiny-helper";
  EXPECT_TRUE(Sections::isHelperModel(local, Sections::helperCatalogueIDs(*state)));
  state->models.libraryModels.set({local});
  // The on-device model is still available here, so the library's helper model is what brings the
  // fallback text back.
  EXPECT_EQ(Sections::automaticLabel(helpers, ModelJob::helper, fallback), fallback);

  // With the library empty again the on-device model would be named once more, so the last check
  // depends on the flag alone.
  state->models.libraryModels.set({});
  available = false;
  EXPECT_EQ(Sections::automaticLabel(helpers, ModelJob::helper, fallback), fallback);
}

namespace {

// Searches depth first along the visual tree, the item itself before its children, and returns the
// first match or null. It follows childItems() and not QObject parents, so it also reaches items
// that have no object parent.
QQuickItem* settingsItemNamed(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems())
    if (auto* found = settingsItemNamed(child, name)) return found;
  return nullptr;
}

// Runs ten passes of up to 10 ms each, because handling one event can post others, as when a page
// loads and is then laid out. It waits for no condition, so callers check the result themselves.
void settleSettingsWindow() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST_F(SettingsWindowTest, TheWindowShowsTheSelectedPageAndFollowsTheSelectionWhileOpen) {
  // The types, the import path and the markdown views are registered before the component is
  // loaded, since the QML is resolved against them.
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  // Passing the model as an initial property sets it before the bindings are first evaluated. The
  // fixture still owns the model, while this pointer owns the window. The cast gives null for a
  // root object that is not a window, which the ASSERT below catches.
  std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(window.get())}})));
  ASSERT_TRUE(shown) << component.errorString().toStdString();
  shown->show();
  settleSettingsWindow();
  // The window opens at the model's ideal size, 920 by 680 with no interface scale set.
  EXPECT_EQ(shown->width(), 920);
  EXPECT_EQ(shown->height(), 680);
  // Searches the tree anew on each call, so no item pointer is held across a change of page.
  const auto find = [&](const char* name) {
    return settingsItemNamed(shown->contentItem(), QString::fromLatin1(name));
  };
  ASSERT_TRUE(find("generalSettingsPage"));
  EXPECT_EQ(shown->title(), QStringLiteral("General"));

  settings.mode.set(Orvane::AppMode::power);
  const struct {
    SettingsSection section;
    const char* page;
  } pages[] = {
      {SettingsSection::chat, "chatSettingsPage"},
      {SettingsSection::appearance, "appearanceSettingsPage"},
      {SettingsSection::models, "modelSettingsPage"},
      {SettingsSection::engines, "engineSettingsPage"},
      {SettingsSection::huggingFace, "huggingFaceSettingsPage"},
      {SettingsSection::agent, "agentSettingsPage"},
      {SettingsSection::skills, "skillsSettingsPage"},
      {SettingsSection::developer, "developerSettingsPage"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    state->links.settingsTab.set(p.section);  // opening the open window on a tab
    settleSettingsWindow();
    EXPECT_TRUE(find(p.page));
    EXPECT_EQ(shown->title().toStdString(), Sections::title(p.section));
  }
  // The window is destroyed before the engine that created it and before the fixture's model that
  // it shows. Sending the DeferredDelete events then carries out pending deleteLater() calls while
  // the engine still exists.
  shown.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(SettingsWindowTest, BeginnerChosenOnTheGeneralPageMovesTheWindowOffModelsAtOnce) {
  auto* general = qobject_cast<OrvaneViews::GeneralSettingsModel*>(window->general());
  ASSERT_TRUE(general);
  // Sets the mode through the General page's own model instead of writing settings.mode, so this
  // covers the path of a choice made on that page.
  general->setMode(QStringLiteral("power"));
  EXPECT_EQ(window->rows().size(), 13);
  window->select(QStringLiteral("models"));
  general->setMode(QStringLiteral("beginner"));
  EXPECT_EQ(window->rows().size(), 10);
  // Models is no longer among the ten rows, so the selection falls back to General at row 0, with
  // no event loop run in between.
  EXPECT_EQ(window->selected(), QStringLiteral("general"));
  EXPECT_EQ(window->highlightedRow(), 0);
}

TEST_F(SettingsWindowTest, ThePreviewFollowsTheChatTextSizeWhileCaptionsFollowTheWindowTextSize) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  // Set before the window is created, so it opens on the appearance page, where the preview and
  // the caption are looked up.
  state->links.settingsTab.set(SettingsSection::appearance);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(window.get())}})));
  ASSERT_TRUE(shown) << component.errorString().toStdString();
  shown->show();
  settleSettingsWindow();
  auto* preview = settingsItemNamed(shown->contentItem(), QStringLiteral("textSizePreview"));
  auto* caption = settingsItemNamed(shown->contentItem(), QStringLiteral("textSizeCaption"));
  ASSERT_TRUE(preview && caption);
  // The two sizes are read from different places: the preview's from its style object, the
  // caption's from its own font.
  const auto previewSize = [&] {
    return preview->property("style").value<QObject*>()->property("textSize").toDouble();
  };
  const auto captionSize = [&] { return caption->property("font").value<QFont>().pointSizeF(); };
  // The caption is only compared with its own starting size, so the test needs no fixed number for
  // it.
  const double captionBefore = captionSize();
  EXPECT_EQ(previewSize(), 15);

  settings.textSize.set(OrvaneCore::TextSize{22});
  settleSettingsWindow();
  EXPECT_EQ(previewSize(), 22);
  EXPECT_EQ(captionSize(), captionBefore);

  settings.interfaceScale.set(OrvaneCore::InterfaceScale{1.35});
  settleSettingsWindow();
  // The preview stays at 22 and does not become 22 × 1.35 = 29.7: the interface scale reaches the
  // caption but not the chat text.
  EXPECT_EQ(previewSize(), 22);
  EXPECT_GT(captionSize(), captionBefore);
  // Puts both sizes back while the window still exists, so the shared appearance model is not left
  // at 22 and 1.35 for a later test.
  settings.textSize.set(OrvaneCore::TextSize::standard());
  settings.interfaceScale.set(OrvaneCore::InterfaceScale::standard());
  shown.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
