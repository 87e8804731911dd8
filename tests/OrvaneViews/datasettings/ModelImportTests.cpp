// Importing models and the storage page's model table over a real app
// database and model library in a temporary home: the summary sentence, the
// LM Studio, Ollama and folder importers on tiny fixture files, the table's
// columns and warnings, the row menu, and removal that deletes the files of
// downloads inside the models folder only.
#include <Orvane/Views/datasettings/ModelImports.hpp>
#include <Orvane/Views/datasettings/StorageModelsModel.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <StorageKit/ImportReport.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <StorageKit/OllamaImporter.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/Telemetry.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "StorageKit/LibraryFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneViews::StorageModelsModel;
using StorageKit::LibrarySource;

// A report of `added` new models, `known` models the library had and
// `skipped` unreadable ones; the known ones are named "known-<n>".
StorageKit::ImportReport importReportOf(int added, int known, int skipped) {
  // The report carries no separate count of known models: new and known ones go into the same
  // `imported` list, and only their ids differ.
  StorageKit::ImportReport report;
  // Sets the id and leaves the other fields at their defaults, so the summary has nothing but the
  // id to tell one model from another.
  const auto withID = [](std::string id) {
    StorageKit::LocalModel model;
    model.id = std::move(id);
    return model;
  };
  // The ids `new-<i>` stay out of the set of known ids that the test passes to `scanSummary`, so
  // they count as newly imported.
  for (int i = 0; i < added; ++i) report.imported.push_back(withID("new-" + std::to_string(i)));
  for (int i = 0; i < known; ++i) report.imported.push_back(withID("known-" + std::to_string(i)));
  // Each skipped entry pairs a path with a reason. The expected sentences give the number of
  // entries and quote neither.
  for (int i = 0; i < skipped; ++i) report.skipped.push_back({"/x/" + std::to_string(i) + ".gguf", "unreadable"});
  return report;
}

}  // namespace

TEST(ModelImportSummary, CountsNewKnownAndSkippedModels) {
  // Holds five ids because the largest `known` count below is 5. With a count of 6, `known-5`
  // would be missing here and would be summed up as a new model.
  const std::set<std::string> known{"known-0", "known-1", "known-2", "known-3", "known-4"};
  struct Case {
    int added, known, skipped;
    const char* text;
  };
  // Parts with a zero count are left out, the rest are joined by "; ", and only the first starts
  // with a capital. For {3, 2, 1} the report has five imported entries: `new-0` to `new-2` are not
  // in the known set and give "Imported 3 models", `known-0` and `known-1` are in it and give "2
  // already in your library", and the one skipped file follows in lower case.
  const Case cases[] = {
      {0, 0, 0, "No models found."},
      {1, 0, 0, "Imported 1 model."},
      {2, 0, 0, "Imported 2 models."},
      {0, 2, 0, "2 already in your library."},
      {0, 5, 0, "5 already in your library."},
      {0, 0, 2, "Skipped 2 that couldn\u2019t be read."},
      {0, 0, 1, "Skipped 1 that couldn\u2019t be read."},
      {3, 2, 1, "Imported 3 models; 2 already in your library; skipped 1 that couldn\u2019t be read."},
      {2, 1, 3, "Imported 2 models; 1 already in your library; skipped 3 that couldn\u2019t be read."},
  };
  for (const auto& c : cases) {
    // The three counts are printed on failure, since the loop would otherwise not show which case
    // broke.
    EXPECT_EQ(OrvaneViews::scanSummary(importReportOf(c.added, c.known, c.skipped), known), c.text)
        << c.added << " " << c.known << " " << c.skipped;
  }
}

namespace {

// Stands in for the desktop's file manager: it opens nothing and keeps the paths it was asked to
// show.
struct ModelTableRevealer : Orvane::FolderRevealer {
  std::vector<fs::path> revealed;
  void reveal(const fs::path& path) override { revealed.push_back(path); }
};

// Keeps the events in the order they arrive, so a test can compare the whole sequence and notice
// an extra event as well as a lacking one.
struct ImportRecordingTelemetry : Orvane::Telemetry {
  std::vector<TelemetryKit::TelemetryEvent> reports;
  void report(const TelemetryKit::TelemetryEvent& event) override { reports.push_back(event); }
};

// Builds the page over a real library in a fresh home. `FreshHome` is constructed first, so
// `home()` can already be used in the member initialisers, and the members are destroyed in
// reverse order: page, state, library, then database.
class StorageModelsTest : public ViewsTest::FreshHome {
 protected:
  StorageModelsTest() {
    // The application's own folders are rooted in `models-app`, apart from `home()/models`, which
    // one test expects to stay empty after imports.
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(home() / "models-app"));
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(locations.database()));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    fs::create_directories(home() / "models");
    // The callback fills in the services of the state. A state made without it gets no library,
    // which is how the test for the disabled import row sets itself up.
    state = makeRootState(defaults, settings, main, clock, [this](Orvane::AppStateServices& services) {
      services.library = library;
      services.telemetry = telemetry;
    });
    // The page is given references into `state`, so the state has to outlive it.
    page = std::make_unique<StorageModelsModel>(*state, state->flows().library, state->flows().agent);
  }
  ~StorageModelsTest() override {
    // The page goes first and the executor is drained after it, so work that is still queued runs
    // while state, library and database exist.
    page.reset();
    main.runUntilIdle();
  }
  QVariantMap v() const { return page->view(); }
  // Asks the page for a new view on each call, so a check after a wait sees the current rows and
  // not an earlier snapshot.
  QVariantList rows() const { return v()["rows"].toList(); }
  QVariantMap row(const QString& id) const {
    // An id without a row gives an empty map. The removal tests wait for exactly that as the sign
    // that the row has gone.
    for (const auto& r : rows())
      if (r.toMap()["id"].toString() == id) return r.toMap();
    return {};
  }
  // Pumps the main executor until `done` holds.
  bool waitFor(const std::function<bool()>& done) {
    // Gives up after 1000 rounds with a 5 ms sleep in each, so at least 5 seconds pass before it
    // returns false. The sleep is real time, which lets work outside the main executor get on; the
    // executor is drained before each check so that finished work is visible to `done`.
    for (int i = 0; i < 1000; ++i) {
      main.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool importEnds() {
    // Also true when no import is running, so on its own it doesn't prove that one started. The
    // tests check the caption afterwards.
    return waitFor([this] { return !page->importing(); });
  }
  void refreshLibrary() {
    // `addModel` writes straight to the library. The tests call this afterwards to bring the
    // application state, and with it the page's rows, up to date.
    auto task = conc::spawn(main, state->flows().library.refreshLibrary());
    waitFor([&] { return task.isDone(); });
  }
  // A model of one small file recorded as `size` bytes (none is written
  // on a removable drive's path).
  StorageKit::LocalModel addModel(const std::string& id, const fs::path& file, LibrarySource source,
                                  std::uint64_t size = 4000) {
    // The file has 64 bytes whatever `size` says, so a model recorded with 5 GB takes no room on
    // disk. Sizes shown by the page come from the record.
    if (!file.string().starts_with("/media")) StorageKitTests::writeFile(file, std::string(64, 'x'));
    StorageKit::LocalModel model;
    model.id = id;
    model.displayName = id;
    model.rootPath = file.string();
    model.sizeBytes = size;
    model.source = source;
    // Returns the registered model. A test that needs another engine or capability changes this
    // copy and registers it again under the same id, which updates the record.
    return library->registerModel(model);
  }
  // Ollama's store under the home folder: one manifest naming a GGUF blob.
  void writeOllamaModel(const std::string& name, const std::string& hex) {
    // Uses the importer's own default root, so the fixture lies where the importer looks for this
    // home.
    const auto root = StorageKit::OllamaImporter::defaultRoot(home());
    // The same hash is spelled in two ways: the blob's file name has a dash (`sha256-ab12`), the
    // manifest's digest a colon (`sha256:ab12`). Both must carry the same `hex`, or the manifest
    // would name a blob that isn't there.
    StorageKitTests::writeGGUF(root / "blobs" / ("sha256-" + hex), name);
    nlohmann::json layers = nlohmann::json::array();
    layers.push_back({{"mediaType", "application/vnd.ollama.image.model"}, {"digest", "sha256:" + hex}});
    // The last two parts of the path are the model's name and its tag, so this is the model
    // `name:latest`.
    StorageKitTests::writeFile(root / "manifests" / "registry.ollama.ai" / "library" / name / "latest",
                               nlohmann::json{{"schemaVersion", 2}, {"layers", layers}}.dump());
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  // Built on `defaults`, so it must stay declared after it; the same goes for `library` after
  // `database`.
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<ImportRecordingTelemetry> telemetry = std::make_shared<ImportRecordingTelemetry>();
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<StorageModelsModel> page;
};

}  // namespace

TEST_F(StorageModelsTest, TheApplicationsFoldersInTheHomeAreImportedInPlaceAndCountedOnTheSecondRun) {
  // The two LM Studio models lie under different roots, `.lmstudio` and `.cache/lm-studio`, and in
  // different formats. One import has to find both to reach the count of 2.
  StorageKitTests::writeGGUF(home() / ".lmstudio" / "models" / "someone" / "Tiny-GGUF" / "tiny-q4.gguf", "Tiny");
  StorageKitTests::writeMLXFolder(home() / ".cache" / "lm-studio" / "models" / "mlx-community" / "Small-4bit");
  writeOllamaModel("qwen3", "ab12");
  EXPECT_EQ(v()["importCaption"].toString(),
            QStringLiteral("Imported models stay where they are; removing them here never deletes their files."));

  page->importFromLMStudio();
  // The flag is set before `importFromLMStudio` returns: nothing has pumped the executor yet. The
  // import buttons are disabled for the same time.
  EXPECT_TRUE(v()["importing"].toBool());
  EXPECT_FALSE(v()["importEnabled"].toBool());
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("Imported 2 models."));
  ASSERT_EQ(rows().size(), 2);
  for (const auto& r : rows()) EXPECT_EQ(r.toMap()["location"].toString(), QStringLiteral("LM Studio"));
  EXPECT_TRUE(v()["importEnabled"].toBool());

  // The second run finds the same two models. They are counted as known and, as the row count of 3
  // after the Ollama import shows, not added twice.
  page->importFromLMStudio();
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("2 already in your library."));

  page->importFromOllama();
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("Imported 1 model."));
  ASSERT_EQ(rows().size(), 3);
  // Looks the model up by the path of the blob in Ollama's store, which shows that the library
  // points at the original file.
  const auto ollama =
      library->modelAt((StorageKit::OllamaImporter::defaultRoot(home()) / "blobs" / "sha256-ab12").string());
  ASSERT_TRUE(ollama);
  EXPECT_EQ(row(QString::fromStdString(ollama->id))["location"].toString(), QStringLiteral("Ollama"));

  using TelemetryKit::TelemetryFeature;
  // One event for each run, including the second LM Studio run that brought nothing new.
  const std::vector<TelemetryKit::TelemetryEvent> sent{
      TelemetryKit::TelemetryEvent::FeatureUsed{TelemetryFeature::importLMStudio},
      TelemetryKit::TelemetryEvent::FeatureUsed{TelemetryFeature::importLMStudio},
      TelemetryKit::TelemetryEvent::FeatureUsed{TelemetryFeature::importOllama}};
  EXPECT_EQ(telemetry->reports, sent);
  // Nothing was copied into the models folder.
  EXPECT_TRUE(fs::is_empty(home() / "models"));
}

TEST_F(StorageModelsTest, FolderImportsCountWhatWasThereAndWhatCouldNotBeRead) {
  const fs::path folder = home() / "my-models";
  for (int i = 0; i < 5; ++i)
    StorageKitTests::writeGGUF(folder / ("model-" + std::to_string(i) + ".gguf"), "M" + std::to_string(i), i);
  page->importFolder(folder);
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("Imported 5 models."));
  page->importFolder(folder);
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("5 already in your library."));

  // A folder without model files is not an error: the text file and the empty subfolder are passed
  // over and don't count as skipped.
  fs::create_directories(home() / "nothing-here" / "sub");
  StorageKitTests::writeFile(home() / "nothing-here" / "notes.txt", "no models");
  page->importFolder(home() / "nothing-here");
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("No models found."));

  // Named as a model but without valid content, so this one does count as skipped. The readable
  // file next to it is still imported.
  StorageKitTests::writeFile(home() / "broken" / "broken.gguf", "not a model");
  StorageKitTests::writeGGUF(home() / "broken" / "fine.gguf", "Fine");
  page->importFolder(home() / "broken");
  ASSERT_TRUE(importEnds());
  EXPECT_EQ(v()["importCaption"].toString(), QStringLiteral("Imported 1 model; skipped 1 that couldn\u2019t be read."));
  for (const auto& r : rows()) EXPECT_EQ(r.toMap()["location"].toString(), QStringLiteral("Imported"));
  // Importing a folder reports no use of a feature, unlike the LM Studio and Ollama importers.
  EXPECT_TRUE(telemetry->reports.empty());
}

TEST_F(StorageModelsTest, AnImportGoesOnWhenThePageIsLeftAndTheLibraryIsRefreshed) {
  StorageKitTests::writeGGUF(home() / "left" / "a.gguf", "A");
  StorageKitTests::writeGGUF(home() / "left" / "b.gguf", "B");
  // The page is destroyed before the executor is pumped, so the import can't depend on the page to
  // finish. The wait therefore looks at the application state, where the refreshed library shows
  // up.
  page->importFolder(home() / "left");
  page.reset();
  ASSERT_TRUE(waitFor([this] { return state->models.libraryModels().size() == 2; }));
  // A new page starts with the default caption.
  page = std::make_unique<StorageModelsModel>(*state, state->flows().library, state->flows().agent);
  EXPECT_EQ(rows().size(), 2);
  EXPECT_FALSE(v()["importing"].toBool());
  EXPECT_EQ(v()["importCaption"].toString(),
            QStringLiteral("Imported models stay where they are; removing them here never deletes their files."));
}

TEST_F(StorageModelsTest, WithoutALibraryTheImportRowIsDisabledAndNothingStarts) {
  // Made without the callback for the services, hence without a library. `noLibrary` refers to
  // this state and is declared after it, so it is destroyed first.
  auto bare = makeRootState(defaults, settings, main, clock);
  StorageModelsModel noLibrary(*bare, bare->flows().library, bare->flows().agent);
  EXPECT_FALSE(noLibrary.view()["importEnabled"].toBool());
  StorageKitTests::writeGGUF(home() / "unused" / "a.gguf", "A");
  noLibrary.importFolder(home() / "unused");
  noLibrary.importFromOllama();
  // No pumping is needed before this check, because an import that starts sets the flag at once.
  EXPECT_FALSE(noLibrary.importing());
  EXPECT_TRUE(telemetry->reports.empty());
}

TEST_F(StorageModelsTest, AnEmptyLibraryShowsTheEmptyStateAndADisabledDelete) {
  refreshLibrary();
  EXPECT_TRUE(v()["empty"].toBool());
  EXPECT_TRUE(rows().isEmpty());
  // With nothing selected the button falls back to "Delete…", and `removeSelected` opens no
  // confirmation.
  EXPECT_EQ(v()["removeTitle"].toString(), QStringLiteral("Delete\u2026"));
  EXPECT_FALSE(v()["removeEnabled"].toBool());
  page->removeSelected();
  EXPECT_FALSE(v()["removing"].toBool());
}

TEST_F(StorageModelsTest, RowsShowEngineSizeLastUseLocationAndWhyAModelCannotBeReached) {
  auto downloaded =
      addModel("downloaded", home() / "models" / "d" / "model.gguf", LibrarySource::download, 450'000'000);
  // Three hours before the real time, which the page shows as "3 hours ago". The other models are
  // never marked as used.
  library->markUsed(downloaded.id, std::chrono::system_clock::now() - std::chrono::hours(3));
  auto mlx = addModel("mlx", home() / "elsewhere" / "mlx" / "model.safetensors", LibrarySource::importFolder);
  // Changes the engine on the returned copy; registering it again replaces the stored one.
  mlx.engine = OrvaneCore::EngineID::mlx;
  library->registerModel(mlx);
  addModel("gone", home() / "gone" / "model.gguf", LibrarySource::importFolder);
  // Deleted only after registration, so the library still has a record whose file is gone.
  fs::remove(home() / "gone" / "model.gguf");
  // The part after the user's folder in `/media/someone/USBDISK` is the drive's name. Since that
  // path doesn't exist, the row names the drive as not connected and doesn't call the file moved
  // or deleted.
  addModel("on-drive", "/media/someone/USBDISK/models/model.gguf", LibrarySource::importFolder);
  refreshLibrary();

  const auto d = row("downloaded");
  EXPECT_EQ(d["engine"].toString(), QStringLiteral("llama.cpp"));
  // Sizes use decimal units: 450,000,000 bytes are 450 MB.
  EXPECT_EQ(d["size"].toString(), QStringLiteral("450 MB"));
  EXPECT_EQ(d["lastUsed"].toString(), QStringLiteral("3 hours ago"));
  EXPECT_FALSE(d["neverUsed"].toBool());
  EXPECT_EQ(d["location"].toString(), QStringLiteral("Models folder"));
  EXPECT_EQ(d["missing"].toString(), QString());
  // Used models first.
  EXPECT_EQ(rows().front().toMap()["id"].toString(), QStringLiteral("downloaded"));

  const auto m = row("mlx");
  EXPECT_EQ(m["engine"].toString(), QStringLiteral("MLX"));
  EXPECT_EQ(m["lastUsed"].toString(), QStringLiteral("Never"));
  EXPECT_TRUE(m["neverUsed"].toBool());
  EXPECT_EQ(m["location"].toString(), QStringLiteral("Imported"));

  EXPECT_EQ(row("gone")["missing"].toString(), QStringLiteral("The model file was moved or deleted."));
  EXPECT_EQ(row("on-drive")["missing"].toString(),
            QString::fromUtf8("The drive \u201cUSBDISK\u201d isn\u2019t connected."));

  // A model that cannot be reached can still be removed from the library.
  const auto menu = page->rowMenu("on-drive");
  ASSERT_EQ(menu.size(), 2);
  EXPECT_EQ(menu[1].toMap()["title"].toString(), QStringLiteral("Remove\u2026"));
  // The row action opens the confirmation for the given id without a prior `select`.
  page->rowAction("on-drive", "remove");
  ASSERT_TRUE(v()["removing"].toBool());
  EXPECT_EQ(v()["removal"].toMap()["button"].toString(), QStringLiteral("Remove from Library"));
  page->confirmRemoval();
  // The confirmation closes at once, while the removal itself finishes later on the executor,
  // hence the wait for the row to go.
  EXPECT_FALSE(v()["removing"].toBool());
  ASSERT_TRUE(waitFor([this] { return row("on-drive").isEmpty(); }));
  EXPECT_FALSE(library->model("on-drive"));
}

TEST_F(StorageModelsTest, TheSmallModelWarningLeavesOutEmbeddingAndRerankingModels) {
  settings.mode.set(Orvane::AppMode::power);
  // A coding model of 800 MB gets the warning and the one of 5 GB below doesn't, so the limit lies
  // somewhere between the two.
  auto small = addModel("coder-1b", home() / "m" / "coder-1b.gguf", LibrarySource::importFolder, 800'000'000);
  small.capabilities.coding = true;
  library->registerModel(small);
  auto embed = addModel("embedder", home() / "m" / "embedder.gguf", LibrarySource::importFolder, 100'000'000);
  embed.capabilities.embeddings = true;
  library->registerModel(embed);
  auto rerank = addModel("ranker", home() / "m" / "ranker.gguf", LibrarySource::importFolder, 100'000'000);
  rerank.capabilities.rerank = true;
  library->registerModel(rerank);
  // A chat model named like an embedding model, outside the catalogue.
  auto named = addModel("bge-small-en", home() / "m" / "bge-small-en.gguf", LibrarySource::importFolder, 100'000'000);
  named.capabilities.chat = true;
  library->registerModel(named);
  auto big = addModel("big", home() / "m" / "big.gguf", LibrarySource::importFolder, 5'000'000'000);
  big.capabilities.coding = true;
  library->registerModel(big);
  refreshLibrary();

  EXPECT_EQ(row("coder-1b")["warning"].toString(), QStringLiteral("Small for coding"));
  for (const char* none : {"embedder", "ranker", "bge-small-en", "big"})
    EXPECT_EQ(row(none)["warning"].toString(), QString()) << none;
  // The explanation belongs to the page's view and not to a single row.
  EXPECT_TRUE(v()["smallModelExplanation"].toString().startsWith(QStringLiteral("This model is very small.")));
}

TEST_F(StorageModelsTest, RemovingAnImportKeepsItsFilesAndDeletingADownloadRemovesThem) {
  const fs::path blob = home() / ".ollama" / "models" / "blobs" / "sha256-aa";
  addModel("ollama", blob, LibrarySource::importOllama);
  const fs::path inside = home() / "models" / "owner" / "model.gguf";
  addModel("downloaded", inside, LibrarySource::download);
  const fs::path outside = home() / "downloads-elsewhere" / "model.gguf";
  // Recorded as a download, yet its file lies outside `home()/models`. Both conditions must hold
  // before files are deleted, so this one is treated like an import.
  addModel("outside", outside, LibrarySource::download);
  refreshLibrary();

  struct Case {
    const char* id;
    fs::path file;
    const char* buttonTitle;
    const char* dialogButton;
    bool deletesFiles;
  };
  // The wording and the fate of the files go together: "Remove…" keeps the file and "Delete…"
  // deletes it. Each round takes one model out, which leaves the library empty for the last check.
  const Case cases[] = {
      {"ollama", blob, "Remove\u2026", "Remove from Library", false},
      {"outside", outside, "Remove\u2026", "Remove from Library", false},
      {"downloaded", inside, "Delete\u2026", "Delete", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    page->select(c.id);
    EXPECT_TRUE(v()["removeEnabled"].toBool());
    EXPECT_EQ(v()["removeTitle"].toString(), QString::fromUtf8(c.buttonTitle));
    // Entry 0 of the menu shows the file and entry 1 removes the model; its title has to match the
    // button's.
    EXPECT_EQ(page->rowMenu(c.id)[1].toMap()["title"].toString(), QString::fromUtf8(c.buttonTitle));

    // Dismissing the confirmation removes nothing.
    page->removeSelected();
    page->dismissRemoval();
    EXPECT_FALSE(v()["removing"].toBool());
    EXPECT_TRUE(library->model(c.id));

    // Dismissing closed the confirmation, so it has to be opened again. The selection is still
    // there.
    page->removeSelected();
    const auto removal = v()["removal"].toMap();
    EXPECT_EQ(removal["button"].toString(), QString::fromUtf8(c.dialogButton));
    EXPECT_EQ(removal["deletesFiles"].toBool(), c.deletesFiles);
    page->confirmRemoval();
    ASSERT_TRUE(waitFor([&] { return row(c.id).isEmpty(); }));
    EXPECT_FALSE(library->model(c.id));
    // There is no further wait here, so a download's file must already be deleted by the time its
    // row disappears.
    EXPECT_EQ(fs::exists(c.file), !c.deletesFiles);
    // The selection is gone with the model.
    EXPECT_FALSE(v()["removeEnabled"].toBool());
  }
  EXPECT_TRUE(v()["empty"].toBool());
}

TEST_F(StorageModelsTest, TheRowMenuOfAModelThatLeftTheLibraryIsEmpty) {
  addModel("here", home() / "m" / "here.gguf", LibrarySource::importFolder);
  refreshLibrary();
  const auto menu = page->rowMenu("here");
  ASSERT_EQ(menu.size(), 2);
  EXPECT_EQ(menu[0].toMap()["title"].toString(), QStringLiteral("Show in Files"));
  EXPECT_EQ(menu[0].toMap()["action"].toString(), QStringLiteral("reveal"));
  auto revealer = std::make_shared<ModelTableRevealer>();
  // Set after the page was built, so the page has to look up the revealer when the action runs and
  // can't keep an earlier one.
  state->folderRevealer = revealer;
  page->rowAction("here", "reveal");
  EXPECT_EQ(revealer->revealed, std::vector<fs::path>{home() / "m" / "here.gguf"});
  // Removed behind the page's back, as if the model left the library while its row was still on
  // screen.
  library->remove("here");
  refreshLibrary();
  EXPECT_TRUE(page->rowMenu("here").isEmpty());
  EXPECT_TRUE(page->rowMenu("").isEmpty());
  // An action that arrives late for a model that is gone must not open a confirmation.
  page->rowAction("here", "remove");
  EXPECT_FALSE(v()["removing"].toBool());
}

TEST_F(StorageModelsTest, TheSettingsWindowSelectsARowAndRemovesItThroughTheConfirmation) {
  const fs::path blob = home() / ".ollama" / "models" / "blobs" / "sha256-bb";
  addModel("ollama", blob, LibrarySource::importOllama);
  refreshLibrary();
  // The types, the import path and the markdown views are registered before the component is
  // created, since the QML is resolved against them.
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  OrvaneViews::SettingsWindowModel windowModel(*state, {});
  // Chosen before the window is created, so it opens on the storage page and the row can be found
  // without clicking through tabs.
  state->links.settingsTab.set(OrvaneCore::SettingsSection::storage);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  // `settings` is handed over as an initial property, so it is set before the bindings are first
  // evaluated. The caller owns the created object, hence the `unique_ptr`.
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&windowModel)}})));
  // Null when the QML fails to load or its root isn't a window; the component's error text tells
  // the first case.
  ASSERT_TRUE(window) << component.errorString().toStdString();
  window->show();
  const auto item = [&](const char* name) { return ViewsTest::itemNamed(window->contentItem(), name); };
  // Clicks the middle of the item, translated to scene coordinates, which is what `mouseClick` on
  // the window expects.
  const auto click = [&](QQuickItem* target) {
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
  };
  // Two loops have to turn: `waitFor` drains the application's executor and `processEvents` lets
  // Qt create and update the items.
  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    return item("storageModelRow:ollama") != nullptr;
  }));
  auto* remove = item("removeModelButton");
  ASSERT_TRUE(remove);
  EXPECT_FALSE(remove->isEnabled());
  EXPECT_FALSE(item("storageEmptyState")->isVisible());

  click(item("storageModelRow:ollama"));
  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    return remove->isEnabled();
  }));
  EXPECT_EQ(remove->property("text").toString(), QStringLiteral("Remove\u2026"));
  click(remove);
  QQuickItem* confirm = nullptr;
  // The button is looked up anew in each round, because it may not exist or be visible until the
  // confirmation has opened.
  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    confirm = item("confirmModelRemoval");
    return confirm && confirm->isVisible();
  }));
  EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Remove from Library"));
  click(confirm);
  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    // Waits for both ends: the record has left the library and the window has caught up with it.
    return !library->model("ollama") && item("storageEmptyState")->isVisible();
  }));
  EXPECT_TRUE(fs::exists(blob));
  // The window goes while its engine and model still exist. No event loop runs at this point, so
  // objects queued with `deleteLater` are destroyed by delivering their events by hand.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
