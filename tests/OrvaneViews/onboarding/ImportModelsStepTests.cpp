// The onboarding's import step over a real library in a temporary home: no
// imports without a library, the summaries of the real importers on tiny
// fixture files, the offline notice kept below a summary in the drawn step,
// and an import that goes on to its end when the step is left.
#include <Orvane/Views/onboarding/ImportModelsStepModel.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <CatalogKit/CatalogueStore.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/Views/onboarding/OnboardingModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "../Orvane/ScriptedFilePanel.hpp"
#include "ModelsFixture.hpp"
#include "StorageKit/LibraryFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneViews::ImportModelsStepModel;

// Each test starts as a power user standing on the import step, with a library under the test's
// home but no download manager. The fixture's own step model is driven directly; only the drawn
// test also builds the whole onboarding flow.
class ImportStepTest : public ModelsTest::Fixture {
 protected:
  ImportStepTest() {
    // make() has to run first, because the step model is built from *state and its flows. The mode
    // and the stored step are set before the step model exists, so it starts out on the settings a
    // real user would have here.
    make(false);
    settings.mode.set(Orvane::AppMode::power);
    settings.onboardingStep.set(std::string("importModels"));
    step = std::make_unique<ImportModelsStepModel>(*state, state->flows().library);
    step->appear();
  }
  ~ImportStepTest() override {
    // The step goes first and the main executor is drained after it, while the base fixture still
    // holds the state. Work that an import left queued then runs against live objects instead of
    // being left over when the members are destroyed.
    step.reset();
    main.runUntilIdle();
  }
  QVariantMap v() const { return step->view(); }
  // Gives false when pump runs out of time. A step that is not importing meets the condition at
  // once, so this alone does not show that an import ran; the tests also read the summary or the
  // library.
  bool importEnds() {
    return pump([this] { return !step->importing(); });
  }
  // A state that holds a catalogue and an offline error together, unlike the start of a test,
  // where there is no catalogue yet. The notice has to show in both cases.
  void offlineCatalogue() {
    CatalogKit::CatalogueState offline;
    offline.catalogue = CatalogKit::Catalogue{};
    offline.lastError = CatalogKit::CatalogueError::offline();
    state->downloads.catalogue.set(offline);
  }

  std::unique_ptr<ImportModelsStepModel> step;
};

}  // namespace

TEST_F(ImportStepTest, WithoutALibraryTheImportsAreDisabledAndNothingRuns) {
  // A second root state over the same settings, executor and clock, made without the library that
  // the fixture's own state has. Both exist side by side, so the last check can compare the two.
  auto bare = makeRootState(defaults, settings, main, clock);
  ImportModelsStepModel noLibrary(*bare, bare->flows().library);
  noLibrary.appear();
  EXPECT_FALSE(noLibrary.view()["importEnabled"].toBool());
  StorageKitTests::writeGGUF(home() / "unused" / "a.gguf", "A");
  // The imports are called directly, past the disabled buttons, so the refusal has to come from
  // the model itself. An import that starts sets importing() before the call returns, so reading
  // it without a pump is enough.
  noLibrary.importFolder(home() / "unused");
  noLibrary.importFromLMStudio();
  EXPECT_FALSE(noLibrary.importing());
  EXPECT_EQ(noLibrary.view()["summary"].toString(), QString());
  // With one the buttons are on.
  EXPECT_TRUE(v()["importEnabled"].toBool());
}

TEST_F(ImportStepTest, SummariesCountKnownAndNewModelsAndTheNoticeFollowsTheCatalogue) {
  EXPECT_TRUE(v()["offline"].toBool()) << "no catalogue yet";
  // An empty catalogue still counts as one: the notice goes although there is no entry to show.
  setCatalogue({});
  EXPECT_FALSE(v()["offline"].toBool());
  offlineCatalogue();
  EXPECT_TRUE(v()["offline"].toBool());

  const fs::path lmStudio = home() / ".lmstudio" / "models" / "someone";
  StorageKitTests::writeGGUF(lmStudio / "A-GGUF" / "a.gguf", "A");
  StorageKitTests::writeGGUF(lmStudio / "B-GGUF" / "b.gguf", "B");
  step->importFromLMStudio();
  // Read straight after the call, with no pump between: the step must be busy and its buttons off
  // before control returns, or a second press could start another import.
  EXPECT_TRUE(v()["importing"].toBool());
  EXPECT_FALSE(v()["importEnabled"].toBool());
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["summary"].toString(), QStringLiteral("Imported 2 models."));
  // The same two files again: 0 new and 2 known, and the summary leaves out the part that is zero.
  // The folder import below adds 1 new model, which gives the singular "1 model" and a library of
  // 2 + 1 = 3.
  step->importFromLMStudio();
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["summary"].toString(), QStringLiteral("2 already in your library."));
  StorageKitTests::writeGGUF(home() / "folder" / "c.gguf", "C");
  step->importFolder(home() / "folder");
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["summary"].toString(), QStringLiteral("Imported 1 model."));
  EXPECT_EQ(state->models.libraryModels().size(), 3u);
  EXPECT_TRUE(v()["offline"].toBool()) << "importing works offline";
}

TEST_F(ImportStepTest, TheFolderQuestionImportsTheChosenFolderAndACancelDoesNothing) {
  auto panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  // The panel is swapped in after the step was built, so the step has to look it up in the state
  // for each question. With no answer queued, the scripted panel acts as a cancel.
  state->filePanel = panel;
  step->chooseImportFolder();
  ASSERT_EQ(panel->opens.size(), 1u);
  const auto& request = panel->opens.front();
  EXPECT_EQ(request.title, "Import Models");
  EXPECT_EQ(request.message, std::optional<std::string>("Choose a folder containing .gguf model files."));
  EXPECT_EQ(request.prompt, std::optional<std::string>("Import"));
  EXPECT_TRUE(request.canChooseFolders);
  EXPECT_FALSE(request.canChooseFiles);
  EXPECT_FALSE(step->importing());

  // The model lies two levels below the chosen folder and is an MLX folder, not a .gguf file. The
  // import has to search downwards and give the model the mlx engine.
  StorageKitTests::writeMLXFolder(home() / "chosen" / "org" / "Small-4bit");
  panel->openAnswers.push_back({home() / "chosen"});
  step->chooseImportFolder();
  EXPECT_TRUE(step->importing());
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["summary"].toString(), QStringLiteral("Imported 1 model."));
  ASSERT_EQ(state->models.libraryModels().size(), 1u);
  EXPECT_EQ(state->models.libraryModels().front().engine, OrvaneCore::EngineID::mlx);
}

TEST_F(ImportStepTest, LeavingOrContinuingDuringAnImportLetsItFinish) {
  for (int i = 0; i < 3; ++i) StorageKitTests::writeGGUF(home() / "many" / ("m" + std::to_string(i) + ".gguf"), "M");
  // Nothing is pumped between starting the import and moving on, so the step is left while the
  // import still runs.
  step->importFolder(home() / "many");
  step->continueToModels();
  EXPECT_EQ(settings.onboardingStep(), std::optional<std::string>("starters"));
  EXPECT_EQ(state->chats.screen(), std::optional(Orvane::SidebarItem::models()));
  // The step shown again later starts afresh and never sees that summary.
  step->appear();
  EXPECT_FALSE(v()["importing"].toBool());
  // The library is watched instead of importing(), since the step shown afresh no longer reports
  // that import. Only once all three models are in does the empty summary on the next line prove
  // anything.
  ASSERT_TRUE(pump([this] { return state->models.libraryModels().size() == 3; }));
  EXPECT_EQ(v()["summary"].toString(), QString());

  // Once starters were offered, continuing ends onboarding.
  settings.onboardingStep.set(std::string("importModels"));
  settings.startersOffered.set(true);
  StorageKitTests::writeGGUF(home() / "more" / "n.gguf", "N");
  step->importFolder(home() / "more");
  step->continueToModels();
  EXPECT_EQ(settings.onboardingStep(), std::optional<std::string>("done"));
  // This time the step model is destroyed during the import, not just shown again. The fourth
  // model must still arrive, so the running import may not depend on the step object.
  step.reset();
  ASSERT_TRUE(pump([this] { return state->models.libraryModels().size() == 4; }));
}

TEST_F(ImportStepTest, TheDrawnStepKeepsTheOfflineNoticeBelowTheSummary) {
  offlineCatalogue();
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  // The whole flow is drawn here, and it opens on the import step because the fixture stored
  // "importModels". The clicks below reach the flow's own step, not the fixture's step member.
  auto flow = std::make_unique<OrvaneViews::OnboardingModel>(*state, state->flows().loading, state->flows().downloads,
                                                             state->flows().catalogue, state->flows().library);
  engine.rootContext()->setContextProperty("flowModel", flow.get());
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Orvane.Views.Onboarding\nWindow { width: 900; height: 700; visible: true\n"
      "  OnboardingView { anchors.fill: parent; model: flowModel } }",
      QUrl("qrc:/test/ImportStepHost.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  const auto item = [&](const char* name) { return ViewsTest::itemNamed(window->contentItem(), name); };
  ASSERT_TRUE(pump([&] { return item("importModelsStep") != nullptr; }, 3000));
  pump([] { return false; }, 100);  // laid out and shown

  StorageKitTests::writeGGUF(home() / ".lmstudio" / "models" / "x" / "y" / "one.gguf", "One");
  auto* button = item("stepImportLMStudio");
  ASSERT_TRUE(button);
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  ASSERT_TRUE(pump([&] {
    auto* summary = item("stepImportSummary");
    return summary && summary->isVisible() && summary->property("text").toString() == "Imported 1 model.";
  }));
  auto* summary = item("stepImportSummary");
  auto* notice = item("stepImportOffline");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isVisible());
  // Scene coordinates grow downwards, so the larger y is the lower item.
  EXPECT_GT(notice->mapToScene({0, 0}).y(), summary->mapToScene({0, 0}).y());

  auto* next = item("continueToModels");
  ASSERT_TRUE(next);
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    next->mapToScene(QPointF(next->width() / 2, next->height() / 2)).toPoint());
  EXPECT_TRUE(pump([&] { return settings.onboardingStep() == std::optional<std::string>("starters"); }, 2000));
  // The window goes before the flow: its QML was given flow.get() as a bare context pointer, and
  // bindings still alive after the flow would read a destroyed object.
  window.reset();
  flow.reset();
}
