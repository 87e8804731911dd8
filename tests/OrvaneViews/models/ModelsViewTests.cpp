// The Models and Downloads screens' QML in offscreen windows over a real
// root state: what each mode shows, and a whole download from the
// repository view's button through pause and resume to Load, against the
// local test hub with the real download manager.
#include <functional>

#include <gtest/gtest.h>

#include <QImage>
#include <QPointer>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <DownloadKit/DownloadManager.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>

#include "ModelsFixture.hpp"
#include "ViewsTestEnvironment.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include "support/TestHub.hpp"

namespace {

using DownloadKit::DownloadState;

class ModelsViewTest : public ModelsTest::Fixture {
 protected:
  ModelsViewTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
  }
  ~ModelsViewTest() override {
    window.reset();
    screen.reset();
    downloads.reset();
    pump([] { return false; }, 50);
  }
  void show(const char* qml) {
    engine.rootContext()->setContextProperty("screenModel", screen.get());
    engine.rootContext()->setContextProperty("downloadsModel", downloads.get());
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Orvane.Views.Models\nWindow { width: 1100; height: 700; "
                                 "visible: true\n  ") +
                          qml + " }",
                      QUrl("qrc:/test/ModelsHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    pump([] { return false; }, 50);
  }
  void showModels() {
    screen = std::make_unique<OrvaneViews::ModelsScreenModel>(*state, state->flows().catalogue, state->flows().library,
                                                              state->flows().loading, state->flows().engines,
                                                              state->flows().downloads, state->flows().network);
    show("ModelsView { anchors.fill: parent; model: screenModel }");
  }
  void showDownloads() {
    downloads = std::make_unique<OrvaneViews::DownloadsScreenModel>(*state, state->flows().downloads,
                                                                    state->flows().loading, state->flows().library);
    show("DownloadsView { anchors.fill: parent; model: downloadsModel }");
  }
  QQuickItem* item(const char* name) const {
    auto* found = window ? window->findChild<QQuickItem*>(name) : nullptr;
    return found && found->isVisible() ? found : nullptr;
  }
  bool shows(const char* name) {
    return pump([&] { return item(name) != nullptr; }, 2000);
  }
  bool hides(const char* name) {
    return pump([&] { return item(name) == nullptr; }, 2000);
  }

  QQmlEngine engine;
  std::unique_ptr<OrvaneViews::ModelsScreenModel> screen;
  std::unique_ptr<OrvaneViews::DownloadsScreenModel> downloads;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(ModelsViewTest, BeginnerAndPowerFacesOfTheModelsScreen) {
  make(true);
  setCatalogue({entry(model("a", {variant("a-q4", "llama.cpp", 1'000'000'000)}), FitKit::FitLabel::runsGreat)});
  setPower(false);
  showModels();
  ASSERT_TRUE(shows("catalogueList"));
  EXPECT_FALSE(item("sourcePicker"));
  EXPECT_FALSE(item("fitsToggle"));
  EXPECT_FALSE(item("recommendedToggle"));
  EXPECT_FALSE(item("enginePicker"));
  ASSERT_TRUE(pump([&] { return item("catalogueList")->property("count").toInt() == 1; }));

  // A Hugging Face link in beginner mode: the tab changes, the list stays.
  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::HuggingFace{"owner/x"}));
  pump([] { return false; }, 100);
  EXPECT_EQ(screen->tab().toStdString(), "huggingFace");
  EXPECT_TRUE(item("catalogueList"));
  setPower(true);
  ASSERT_TRUE(shows("hfBrowse"));
  ASSERT_TRUE(shows("sourcePicker"));
  screen->setTab("catalogue");
  ASSERT_TRUE(shows("fitsToggle"));
  EXPECT_TRUE(item("enginePicker"));

  // A model link replaces the whole stack.
  screen->openModel("a");
  screen->openModel("b");
  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::Model{"a", std::nullopt}));
  ASSERT_TRUE(pump([&] { return screen->path() == QStringList{"a"}; }));
  ASSERT_TRUE(shows("modelDetail"));
  ASSERT_TRUE(shows("variantCard"));
  screen->back();
  ASSERT_TRUE(shows("catalogueList"));
  // A linked variant is chosen when the link names this model and one of
  // its variants, on opening and when the link changes.
  auto two =
      model("two", {variant("two-q4", "llama.cpp", 1'000'000'000), variant("two-q8", "llama.cpp", 2'000'000'000)});
  setCatalogue({entry(model("a", {variant("a-q4", "llama.cpp", 1'000'000'000)}), FitKit::FitLabel::runsGreat),
                entry(two, FitKit::FitLabel::runsGreat)});
  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::Model{"two", "two-q8"}));
  ASSERT_TRUE(pump([&] { return screen->detail().value("selectedID").toString() == "two-q8"; }));
  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::Model{"two", "nope"}));
  pump([] { return false; }, 50);
  EXPECT_EQ(screen->detail().value("selectedID").toString(), "two-q8");  // left as it was
  ASSERT_TRUE(shows("variantPicker"));
  screen->back();
  // An unknown model id has its own page.
  screen->openModel("missing");
  ASSERT_TRUE(shows("unknownModel"));
}

// On a narrow screen (the Models screen in the smallest window, beside the
// narrowest sidebar) the catalogue's filters and the Hugging Face search row
// wrap: nothing leaves its row, no text is cut beside free room, and the
// search field keeps the row's width.
TEST_F(ModelsViewTest, TheFilterAndSearchRowsWrapOnANarrowScreen) {
  make(true);
  setCatalogue({entry(model("a", {variant("a-q4", "llama.cpp", 1'000'000'000)}), FitKit::FitLabel::runsGreat)});
  setPower(true);
  showModels();
  window->setWidth(600);
  ASSERT_TRUE(shows("catalogueFilters"));
  pump([] { return false; }, 100);
  const auto check = [&](const char* name) {
    auto* row = item(name);
    ASSERT_TRUE(row) << name;
    EXPECT_LE(row->mapRectToScene(row->boundingRect()).right(), window->width() + 0.5) << name;
    for (const auto& fault : ViewsTest::crowding(row)) ADD_FAILURE() << name << ": " << fault;
  };
  check("catalogueFilters");
  EXPECT_GT(item("catalogueFilters")->height(), item("sortPicker")->height() * 1.5) << "the filters take more lines";

  screen->setTab("huggingFace");
  ASSERT_TRUE(shows("hfSearchBar"));
  pump([] { return false; }, 100);
  check("hfSearchBar");
  check("hfPickers");
  EXPECT_GE(item("hfSearchField")->width(), item("hfSearchBar")->width() - 0.5) << "the field has the row's width";
}

// In the narrowest column the Models screen keeps, the Hugging Face tab
// shows its results alone, a picked repository in their place with a way
// back; wider, both stand side by side.
TEST_F(ModelsViewTest, TheHuggingFaceTabShowsOnePaneAtATimeInTheNarrowestColumn) {
  make(true);
  setCatalogue({entry(model("a", {variant("a-q4", "llama.cpp", 1'000'000'000)}), FitKit::FitLabel::runsGreat)});
  setPower(true);
  showModels();
  window->setWidth(360);
  screen->setTab("huggingFace");
  std::vector<CatalogKit::HFModelSummary> results(2);
  results[0].id = "someone/First-Model-GGUF";
  results[1].id = "someone/Second-Model-GGUF";
  screen->browser()->show(results, "", {}, std::nullopt);
  ASSERT_TRUE(shows("hfResultsPane"));
  pump([] { return false; }, 100);
  const auto insideTheWindow = [&](const char* name) {
    auto* pane = item(name);
    ASSERT_TRUE(pane) << name;
    const QRectF at = pane->mapRectToScene(pane->boundingRect());
    EXPECT_GE(at.left(), -0.5) << name;
    EXPECT_LE(at.right(), window->width() + 0.5) << name << " runs past the window";
    EXPECT_GE(at.width(), window->width() - 1) << name << " has the whole width";
  };
  for (const char* row : {"modelsHeader", "hfSearchBar"})
    for (const auto& fault : ViewsTest::crowding(item(row))) ADD_FAILURE() << row << ": " << fault;
  insideTheWindow("hfResultsPane");
  EXPECT_FALSE(item("hfRepositoryPane"));

  const auto click = [&](QQuickItem* target) {
    ASSERT_TRUE(target);
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier,
                      target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
  };
  click(ViewsTest::itemNamed(window->contentItem(), "hfResultRow"));
  ASSERT_TRUE(shows("hfRepositoryPane"));
  EXPECT_TRUE(hides("hfResultsPane"));
  EXPECT_EQ(screen->browser()->selection().toStdString(), "someone/First-Model-GGUF");
  pump([] { return false; }, 100);
  insideTheWindow("hfRepositoryPane");
  click(item("hfBackToResults"));
  ASSERT_TRUE(shows("hfResultsPane"));
  EXPECT_TRUE(hides("hfRepositoryPane"));

  window->setWidth(900);
  ASSERT_TRUE(shows("hfRepositoryPane"));
  ASSERT_TRUE(shows("hfResultsPane"));
  EXPECT_TRUE(hides("hfBackToResults"));
  EXPECT_LE(item("hfResultsPane")->mapRectToScene(item("hfResultsPane")->boundingRect()).right(),
            item("hfRepositoryPane")->mapRectToScene(item("hfRepositoryPane")->boundingRect()).left() + 0.5);
}

TEST_F(ModelsViewTest, OfflineAndNoMatchStates) {
  make(false);
  setCatalogue({entry(model("a", {variant("a-q4", "llama.cpp", 1)}), FitKit::FitLabel::runsGreat)}, false);
  showModels();
  // Each empty state's tile shows its symbol: ink is drawn inside the
  // symbol's box on the tile's fill (it was a blank tile).
  const auto tileHasInk = [&](const char* state) {
    auto* symbol = item(state)->findChild<QQuickItem*>("tileSymbol");
    if (!symbol) return false;
    const QRect box = symbol->mapRectToScene(QRectF(0, 0, symbol->width(), symbol->height())).toAlignedRect();
    const QImage picture = window->grabWindow();
    int ink = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) ink += qGray(picture.pixel(x, y)) < 80;
    return ink > box.width() * box.height() / 20;
  };
  ASSERT_TRUE(shows("catalogueOffline"));
  EXPECT_TRUE(pump(std::bind_front(tileHasInk, "catalogueOffline"), 2000));
  setCatalogue({}, true);
  ASSERT_TRUE(shows("catalogueNoMatch"));
  EXPECT_TRUE(pump(std::bind_front(tileHasInk, "catalogueNoMatch"), 2000));
}

TEST_F(ModelsViewTest, DownloadsScreenStates) {
  make(false);
  showDownloads();
  ASSERT_TRUE(shows("downloadsUnavailable"));
  EXPECT_TRUE(item("clearFinishedButton"));
  window.reset();
  make(true);
  showDownloads();
  ASSERT_TRUE(shows("downloadsEmpty"));
  state->downloads.downloadJobs.set({job("m", DownloadState::failed)});
  ASSERT_TRUE(shows("downloadsList"));
  EXPECT_TRUE(item("clearFinishedButton")->isEnabled());
}

// Progress of running downloads redraws the cards in place: the list keeps
// where the user scrolled it, each card stays the same item with its buttons,
// and the bars show the new values.
TEST_F(ModelsViewTest, TheDownloadsListKeepsItsPlaceAndItsCardsWhileProgressTicks) {
  make(true);
  std::vector<DownloadKit::DownloadJob> jobs;
  for (int i = 0; i < 20; ++i) {
    jobs.push_back(job("m" + std::to_string(i), DownloadState::running));
    jobs.back().expectedBytes = 6'000'000;
    jobs.back().receivedBytes = 600'000;
  }
  state->downloads.downloadJobs.set(jobs);
  showDownloads();
  ASSERT_TRUE(shows("downloadsList"));
  auto* list = item("downloadsList");
  ASSERT_TRUE(pump([&] { return list->property("contentHeight").toDouble() > list->height() + 400; }, 2000))
      << list->property("contentHeight").toDouble() << " in " << list->height();
  const double bottom = list->property("contentHeight").toDouble() - list->height();
  list->setProperty("contentY", bottom / 2);
  pump([] { return false; }, 50);
  const double scrolled = list->property("contentY").toDouble();
  ASSERT_GT(scrolled, 100);
  // A card shown in the middle of the view, and its Pause button.
  QMetaObject::invokeMethod(list, "forceLayout");
  int middle = -1;
  for (double y = scrolled + list->height() / 2; middle < 0 && y < scrolled + list->height(); y += 4)
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, middle), Q_ARG(double, list->width() / 2),
                              Q_ARG(double, y));
  ASSERT_GT(middle, 0);
  QQuickItem* shown = nullptr;
  ASSERT_TRUE(QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, shown), Q_ARG(int, middle)));
  QPointer<QQuickItem> card = shown;
  ASSERT_TRUE(card);
  QPointer<QQuickItem> pause = ViewsTest::itemNamed(card, "downloadButton_Pause");
  ASSERT_TRUE(pause);
  const auto barValue = [&] {
    for (auto* child : card->findChildren<QQuickItem*>())
      if (child->property("barHeight").isValid()) return child->property("value").toDouble();
    return -1.0;
  };
  EXPECT_NEAR(barValue(), 0.1, 0.01);

  for (int tick = 2; tick <= 5; ++tick) {
    for (auto& j : jobs) j.receivedBytes = 600'000u * tick;
    state->downloads.downloadJobs.set(jobs);
    pump([] { return false; }, 30);
  }
  EXPECT_TRUE(pause) << "the card's buttons were made again by a progress tick";
  ASSERT_TRUE(card) << "the card was made again by a progress tick";
  EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), scrolled) << "the list went back to its top";
  EXPECT_NEAR(barValue(), 0.5, 0.01);
}

std::string tinyGGUF() {
  StorageKitTests::GGUFModel gguf;
  gguf.str("general.architecture", "llama");
  const auto bytes = gguf.bytes(3'000'000);
  return std::string(bytes.begin(), bytes.end());
}

// From the repository view's Download through Pause, Resume and the end of
// the download to Load, all through the view models' buttons.
TEST_F(ModelsViewTest, DownloadPauseResumeFinishAndLoadThroughTheButtons) {
  auto& hub = ModelsTest::hub();
  hub.reset();
  const std::string repo = "owner/Road-8B-GGUF";
  const std::string bytes = tinyGGUF();
  hub.setRepoDetail(repo, R"({"id": ")" + repo + R"(", "siblings": [{"rfilename": "road-Q4_K_M.gguf", "size": )" +
                              std::to_string(bytes.size()) + "}]}");
  hub.setFile(repo, "main", "road-Q4_K_M.gguf", bytes);
  hub.setPace(std::pair{std::size_t{4096}, std::chrono::milliseconds(20)});
  make(true);
  listen();
  setPower(true);
  screen = std::make_unique<OrvaneViews::ModelsScreenModel>(*state, state->flows().catalogue, state->flows().library,
                                                            state->flows().loading, state->flows().engines,
                                                            state->flows().downloads, state->flows().network);
  downloads = std::make_unique<OrvaneViews::DownloadsScreenModel>(*state, state->flows().downloads,
                                                                  state->flows().loading, state->flows().library);
  auto* browser = screen->browser();
  browser->select(QString::fromStdString(repo));
  ASSERT_TRUE(pump([&] { return browser->repoState() == "shown"; }, 30000));
  const auto group = browser->repo().value("groups").toList().value(0).toMap();
  ASSERT_EQ(group.value("action").toMap().value("kind").toString(), "download");
  const QString variantID = group.value("variantID").toString();
  browser->pressGroupAction(variantID);

  // What the root state knows of the job, for a wait that ran out.
  auto describeJob = [&] {
    const auto job = state->flows().downloads.downloadJob(variantID.toStdString());
    if (!job) return std::string("the job is gone");
    return "the job is in state " + std::to_string(static_cast<int>(job->state)) + " with " +
           std::to_string(job->receivedBytes) + " bytes, error \"" + job->error.value_or("") + "\"";
  };
  auto jobState = [&]() -> std::optional<DownloadState> {
    const auto job = state->flows().downloads.downloadJob(variantID.toStdString());
    if (!job) return std::nullopt;
    return job->state;
  };
  ASSERT_TRUE(pump([&] { return jobState() == DownloadState::running; }, 30000));
  // The repository row now shows the download's status.
  ASSERT_TRUE(pump(
      [&] {
        return browser->repo().value("groups").toList().value(0).toMap().value("action").toMap().value("kind") ==
               "status";
      },
      30000));
  auto jobID = QString::fromStdString(state->flows().downloads.downloadJob(variantID.toStdString())->id);
  downloads->act(jobID, "pause");
  ASSERT_TRUE(pump([&] { return jobState() == DownloadState::paused; }, 30000)) << describeJob();
  auto row = downloads->face().value("jobs").toList().value(0).toMap();
  EXPECT_EQ(row.value("buttons").toList().value(0).toMap().value("title").toString(), "Resume");
  hub.setPace(std::nullopt);
  downloads->act(jobID, "resume");
  ASSERT_TRUE(pump([&] { return state->libraryModel(variantID.toStdString()).has_value(); }, 30000)) << describeJob();
  ASSERT_TRUE(pump(
      [&] {
        const auto jobs = downloads->face().value("jobs").toList();
        return !jobs.isEmpty() &&
               jobs[0].toMap().value("buttons").toList().value(0).toMap().value("title").toString() == "Load";
      },
      30000));
  // The button follows the library: Load now; pressing it asks for the load
  // (in power mode the load sheet's pending load, or without an engine an
  // error in the status line).
  EXPECT_EQ(browser->repo().value("groups").toList().value(0).toMap().value("action").toMap().value("kind"), "load");
  state->status.status.set(std::nullopt);
  state->models.pendingLoad.set(std::nullopt);
  downloads->act(jobID, "load");
  ASSERT_TRUE(
      pump([&] { return state->status.status().has_value() || state->models.pendingLoad().has_value(); }, 30000));
}

}  // namespace
