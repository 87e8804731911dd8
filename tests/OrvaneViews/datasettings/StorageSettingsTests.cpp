// The storage page's model over a real app database and model library with
// a temporary models folder: the usage line, the download picker, "Move…"
// following the downloads, the mover's refusals with their texts, and a real
// move of two model files whose records follow them.
#include <Orvane/Views/datasettings/StorageSettingsModel.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include <DownloadKit/DownloadJob.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

#include "../Orvane/ScriptedFilePanel.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneViews::StorageSettingsModel;

// Runs the storage page over an app state whose library service is replaced by the fixture's own,
// so a model registered through addModel() is one the page can read. What the page's background
// work hands back to `main` runs only when a test drains that executor. reload() and
// waitUntilIdle() do so, while an assertion placed right after a call sees the page before any
// result has arrived.
class StoragePageTest : public ViewsTest::FreshHome {
 protected:
  StoragePageTest() {
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(home() / "storage-app"));
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(locations.database()));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    fs::create_directories(home() / "models");
    // The callback hands over `library`, so the library must exist before the state is built, and
    // the page comes last because it takes the state's library and download flows.
    state = makeRootState(defaults, settings, main, clock,
                          [this](Orvane::AppStateServices& services) { services.library = library; });
    page = std::make_unique<StorageSettingsModel>(*state, state->flows().library, state->flows().downloads);
  }
  ~StoragePageTest() override {
    // The page goes first, so work still queued on `main` runs without it but while the state,
    // library and database are alive; the members are destroyed only after this body.
    page.reset();
    main.runUntilIdle();
  }
  QVariantMap v() const { return page->view(); }
  // A model whose one file of `size` bytes lies at `folder`.
  StorageKit::LocalModel addModel(const std::string& id, const fs::path& folder, std::uint64_t size,
                                  StorageKit::LibrarySource source) {
    fs::create_directories(folder);
    // The bytes are really written, so a 450 MB model costs a string and a file of that size. The
    // temporary stream closes at the end of the statement, which leaves the file complete before
    // the model is registered.
    std::ofstream(folder / "model.gguf") << std::string(size, 'x');
    StorageKit::LocalModel model;
    model.id = id;
    model.displayName = id;
    model.rootPath = (folder / "model.gguf").string();
    model.sizeBytes = size;
    model.source = source;
    return library->registerModel(model);
  }
  // The page shown again; waits for its library read to end.
  void reload() {
    page->appear();
    // Gives up after about 5 seconds (1000 rounds of 5 ms) without failing by itself; the caller's
    // next expectation then reports the stale view.
    for (int i = 0; i < 1000 && page->refreshing(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      main.runUntilIdle();
    }
  }
  // Drains the executor before looking at `moving`, so a finished move is noticed in the same
  // round. Returns false after about 10 seconds, which callers turn into a failed assertion.
  bool waitUntilIdle() {
    for (int i = 0; i < 1000; ++i) {
      main.runUntilIdle();
      if (!page->moving()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declaration order matters: `settings` is built on `defaults`, and the state and page are built
  // on the members above them, so reverse destruction takes the users down before what they use.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<StorageSettingsModel> page;
};

}  // namespace

TEST_F(StoragePageTest, TheUsageLineCountsOnlyModelsDownloadedIntoTheFolder) {
  reload();
  EXPECT_EQ(v()["usage"].toString(), QStringLiteral("Using 0 MB for downloaded models"));
  EXPECT_EQ(v()["folder"].toString(), QString::fromStdString((home() / "models").string()));
  // Only the ending is compared, because the amount depends on the disk the test runs on.
  EXPECT_TRUE(v()["free"].toString().endsWith(QStringLiteral(" free")));

  // Imported models, and a download kept outside the folder, count nothing.
  addModel("imported", home() / "elsewhere" / "a", 2'000'000, StorageKit::LibrarySource::importOllama);
  // The source is a download, but the path is not under home()/models, so the folder alone
  // excludes it.
  addModel("outside", home() / "elsewhere" / "b", 3'000'000, StorageKit::LibrarySource::download);
  reload();
  // Shows that the page did read both models, so the 0 MB below comes from leaving them out and
  // not from an unread library.
  EXPECT_EQ(state->models.libraryModels().size(), 2u);
  EXPECT_EQ(v()["usage"].toString(), QStringLiteral("Using 0 MB for downloaded models"));
  // The line uses decimal megabytes: 450,000,000 / 1,000,000 gives 450, where units of 1,048,576
  // bytes would give about 429.
  addModel("downloaded", home() / "models" / "d", 450'000'000, StorageKit::LibrarySource::download);
  reload();
  EXPECT_EQ(v()["usage"].toString(), QStringLiteral("Using 450 MB for downloaded models"));
}

TEST_F(StoragePageTest, ThePickerReadsTheClampedSettingAndStoresTheChoice) {
  EXPECT_EQ(v()["concurrentChoices"].toStringList(),
            (QStringList{QStringLiteral("1 (one after another)"), QStringLiteral("2"), QStringLiteral("3"),
                         QStringLiteral("4")}));
  EXPECT_EQ(v()["concurrentIndex"].toInt(), 0);
  // The index is the setting limited to 1 to 4, less one: 0 becomes 1 and index 0, 9 becomes 4 and
  // index 3, 3 gives index 2. The view follows the setting without a reload.
  for (const auto& [stored, index] : {std::pair{0, 0}, std::pair{9, 3}, std::pair{3, 2}}) {
    settings.concurrentDownloads.set(stored);
    EXPECT_EQ(v()["concurrentIndex"].toInt(), index) << stored;
  }
  // The argument is the index in the list, not the count, so 1 stores two downloads at once.
  page->setConcurrentDownloads(1);
  EXPECT_EQ(settings.concurrentDownloads(), 2);
}

TEST_F(StoragePageTest, MoveIsDisabledWhileADownloadIsQueuedRunningOrVerifying) {
  EXPECT_TRUE(v()["moveEnabled"].toBool());
  EXPECT_EQ(v()["moveHelp"].toString(), QStringLiteral("Copy your models to another folder or drive"));
  using S = DownloadKit::DownloadState;
  for (const S running : {S::queued, S::running, S::verifying}) {
    DownloadKit::DownloadJob job;
    job.id = "A";
    job.state = running;
    // The job list is set directly in the state, so no download has to run; the view must pick the
    // change up by itself.
    state->downloads.downloadJobs.set({job});
    EXPECT_FALSE(v()["moveEnabled"].toBool());
    EXPECT_EQ(v()["moveHelp"].toString(),
              QStringLiteral("Wait for downloads to finish before moving the models folder."));
  }
  DownloadKit::DownloadJob done;
  done.id = "A";
  done.state = S::done;
  // A finished job still stands in the list, so it is the job's state that blocks a move and not a
  // list with entries.
  state->downloads.downloadJobs.set({done});
  EXPECT_TRUE(v()["moveEnabled"].toBool());
}

TEST_F(StoragePageTest, RefusedDestinationsShowTheirTextsAndChangeNothing) {
  addModel("downloaded", home() / "models" / "d", 1000, StorageKit::LibrarySource::download);
  fs::create_directories(home() / "full");
  std::ofstream(home() / "full" / "note.txt") << "kept";
  struct Case {
    fs::path destination;
    const char* text;
  };
  // The models folder holds the registered file, so the first case also shows that the text for
  // the same folder wins over the one for a folder that is not empty.
  const Case cases[] = {
      {home() / "models", "Something went wrong: That\u2019s already the models folder."},
      {home() / "models" / "inner", "Something went wrong: Choose a folder outside the current models folder."},
      {home() / "full", "Something went wrong: Choose an empty folder for your models."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    page->moveTo(c.destination);
    // A refusal is not reported from within moveTo(): the page counts as moving until the executor
    // is drained, and the error appears only then.
    EXPECT_TRUE(v()["moving"].toBool());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(v()["error"].toString(), QString::fromUtf8(c.text));
    EXPECT_FALSE(v()["moving"].toBool());
    EXPECT_EQ(state->modelsRoot().url(), home() / "models");
  }
  EXPECT_TRUE(fs::exists(home() / "models" / "d" / "model.gguf"));
}

TEST_F(StoragePageTest, AMoveShowsAFullBarFirstThenMovesTheFilesAndTheirRecords) {
  addModel("one", home() / "models" / "one", 5000, StorageKit::LibrarySource::download);
  addModel("two", home() / "models" / "two", 7000, StorageKit::LibrarySource::download);
  reload();
  // The test does not create this folder; the move has to cope with a destination that does not
  // exist yet.
  const fs::path destination = home() / "new-models";
  page->moveTo(destination);
  EXPECT_TRUE(v()["moving"].toBool());
  EXPECT_FALSE(v()["moveEnabled"].toBool());
  // The executor has not been drained since moveTo(), so this is the bar's value before any
  // progress report reaches the page.
  EXPECT_DOUBLE_EQ(v()["progress"].toDouble(), 1.0);
  ASSERT_TRUE(waitUntilIdle());
  EXPECT_EQ(v()["error"].toString(), QString());
  EXPECT_EQ(state->modelsRoot().url(), destination);
  EXPECT_TRUE(fs::exists(destination / "one" / "model.gguf"));
  EXPECT_TRUE(fs::exists(destination / "two" / "model.gguf"));
  EXPECT_FALSE(fs::exists(home() / "models" / "one" / "model.gguf"));
  // The library's records are read directly, so this checks the stored paths and not just what the
  // page shows.
  for (const auto& model : library->all())
    EXPECT_TRUE(model.rootPath.starts_with(destination.string())) << model.rootPath;
  EXPECT_EQ(v()["usage"].toString(), QStringLiteral("Using 0 MB for downloaded models"));  // 12 kB
  EXPECT_EQ(v()["folder"].toString(), QString::fromStdString(destination.string()));
}

TEST_F(StoragePageTest, ACancelledMoveKeepsTheOldFolderWithoutAnError) {
  addModel("one", home() / "models" / "one", 5000, StorageKit::LibrarySource::download);
  reload();
  page->moveTo(home() / "cancelled");
  // Called before the executor is drained, while the page still counts as moving. The move then
  // ends through the same wait as any other, but with no error text.
  page->cancelMove();
  ASSERT_TRUE(waitUntilIdle());
  EXPECT_EQ(v()["error"].toString(), QString());
  EXPECT_EQ(state->modelsRoot().url(), home() / "models");
  EXPECT_TRUE(fs::exists(home() / "models" / "one" / "model.gguf"));
  EXPECT_FALSE(fs::exists(home() / "cancelled" / "one" / "model.gguf"));
  EXPECT_TRUE(v()["moveEnabled"].toBool());
}

TEST_F(StoragePageTest, DismissingTheFolderPanelKeepsTheErrorAndAChosenFolderClearsIt) {
  const auto panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  // The panel is swapped after the page was built, so the page must take it from the state when it
  // is asked to choose.
  state->filePanel = panel;
  // Moving to the current folder is a quick way to get a real error text on the page.
  page->moveTo(home() / "models");
  ASSERT_TRUE(waitUntilIdle());
  const auto error = v()["error"].toString();
  // Without a text here, the later check that the error is unchanged would pass on two empty
  // strings.
  ASSERT_FALSE(error.isEmpty());

  // No answer has been queued in the scripted panel, which stands for the user closing it.
  page->chooseMoveDestination();  // dismissed
  ASSERT_EQ(panel->opens.size(), 1u);
  EXPECT_EQ(panel->opens[0].title, "Move Models Folder");
  EXPECT_EQ(panel->opens[0].prompt, "Move Here");
  EXPECT_TRUE(panel->opens[0].canChooseFolders);
  EXPECT_FALSE(panel->opens[0].canChooseFiles);
  EXPECT_FALSE(v()["moving"].toBool());
  EXPECT_EQ(v()["error"].toString(), error);

  fs::create_directories(home() / "new-models");
  panel->openAnswers.push_back({home() / "new-models"});
  page->chooseMoveDestination();
  // Checked before waiting, so the text must go when the move starts and not when it succeeds.
  EXPECT_EQ(v()["error"].toString(), QString()) << "cleared as the move starts";
  ASSERT_TRUE(waitUntilIdle());
  EXPECT_EQ(v()["error"].toString(), QString());
  EXPECT_EQ(state->modelsRoot().url(), home() / "new-models");
}
