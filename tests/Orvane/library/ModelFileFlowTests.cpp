// Opening a model file of one's own, removing a model and downloading it
// again: the root state over a real library database, the real download
// manager against the local test hub, a scripted file chooser, and (for the
// loaded-model case) the real engine manager over the llama-server stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <CatalogKit/Catalogue.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <DownloadKit/DownloadManager.hpp>
#include <EngineKit/EngineManager.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>
#include <sql/Database.hpp>
#include <sys/SettingsStore.hpp>
#include <tinymodel/TinyModel.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/desktop/ModelFileChooser.hpp>
#include <Orvane/state/ModelFileInfo.hpp>
#include <Orvane/library/ModelRemoval.hpp>
#include <Orvane/state/UserFacingErrors.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"
#include "support/PumpMain.hpp"

// The hub of the downloads tests: downloads read the hub's address once per
// program, so every test here uses the same one.
namespace downloadsflowtest {
testsupport::TestHub& sharedDownloadsHub();
}

namespace modelfiletest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Orvane::StatusItem;
using OrvaneCore::UserFacingError;
using StorageKit::LibrarySource;
using StorageKit::LocalModel;

constexpr std::string_view refusalNotice =
    "This model wasn\u2019t downloaded by Orvane, so it can\u2019t be downloaded again. Choose the file again, or "
    "download it from the Models screen.";

// Stands in for the desktop's file dialog. It records each request and calls `done` before
// `choose` returns, with `answer` as the user's choice. An empty answer is a cancelled dialog, and
// an answer stays in force for later calls until a test changes it.
struct ScriptedChooser : Orvane::ModelFileChooser {
  std::vector<Orvane::ModelFileChooserRequest> asked;
  std::optional<fs::path> answer;
  void choose(const Orvane::ModelFileChooserRequest& request, Completion done) override {
    asked.push_back(request);
    done(answer);
  }
};

// The metadata holds just an architecture and a name, so a file stays tiny. Callers vary its size
// through the padding given to `write` or `bytes`.
StorageKitTests::GGUFModel smallGGUF(const std::string& name) {
  StorageKitTests::GGUFModel m;
  m.str("general.architecture", "llama").str("general.name", name);
  return m;
}

// One complete app state for each test, in its own temporary folder. The library, the download
// manager and the engine are optional, and those left out reach the state as null pointers. Flows
// put their work on `main`, which runs only while the test pumps it, so a test starts an action,
// pumps until the result shows and then checks it.
struct ModelFileFixture {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  // The engine gets a manual clock of its own, apart from the one the state uses, so moving one
  // would not move the other.
  conc::ManualClock engineClock;
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::shared_ptr<DownloadKit::DownloadManager> manager;
  std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
  std::shared_ptr<Orvane::AppState> state;
  std::optional<conc::TaskHandle<void>> engineListener;
  fs::path models = folder.path() / "models";

  explicit ModelFileFixture(bool withLibrary = true, bool withDownloads = false, bool withEngine = false) {
    http::Client warmUp;
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder.path() / "orvane.sqlite"));
    if (withLibrary) library = std::make_shared<StorageKit::ModelLibrary>(*database);
    if (withDownloads) {
      auto config = DownloadKit::DownloadManager::Configuration{};
      config.hubURL = downloadsflowtest::sharedDownloadsHub().baseURL();
      // Reports 1 TiB free whatever the real disk has, so the tests do not depend on the space
      // left on the machine running them.
      config.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
      config.volume = &DownloadKit::DownloadManager::volumeOf;
      // With no retry delays configured, a test never has to sit through a waiting time between
      // attempts.
      config.retryDelays = {};
      // Dereferences `library`, so `withDownloads` may be set only together with `withLibrary`.
      manager = std::make_shared<DownloadKit::DownloadManager>(*database, *library, config);
      manager->start();  // the launch's download listener starts it
    }
    if (withEngine) {
      const fs::path helpers = folder.path() / "helpers";
      fs::create_directories(helpers / "llama-cpp" / "b12451");
      fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, helpers / "llama-cpp" / "b12451" / "llama-server");
      // The limits for starting and loading are generous, so a slow machine does not fail the
      // test. The 20 ms poll and the 300 ms grace period keep a normal run and the shutdown short.
      EngineKit::EngineProcess::Timeouts t;
      t.start = 10s;
      t.load = 30s;
      t.pollInterval = 20ms;
      t.terminateGrace = 300ms;
      engine = EngineKit::EngineManager::make(
          EngineKit::EngineManager::Configuration{
              EngineKit::EngineRegistry(helpers, std::nullopt), folder.path() / "engine-logs", std::nullopt, {}, t, 2},
          engineClock);
    }
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .hardware = std::make_shared<HardwareKit::HardwareSnapshot>(
            HardwareKit::HardwareSnapshot::reference(16, std::nullopt, std::nullopt)),
        .library = library,
        .engine = engine,
        .downloads = manager,
        .modelsRoot = StorageKit::ModelsRoot(models),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
    });
    // The test keeps its own pointer to the chooser, so it can script the answer and read the
    // requests after the state has been built.
    state->modelFileChooser = chooser;
    // The loading flow learns of engine events through this listener. The handle is kept because
    // the destructor has to cancel the task and wait for it.
    if (engine) engineListener = state->flows().loading.listenToEngineEvents(engine->events());
  }

  // Shuts down in order while `main` can still be pumped: the load in progress ends first, then
  // the engine stops, then the tasks that watch it are cancelled, and the downloads are suspended
  // last. Each wait has a limit, so stuck work delays the end of a test but does not hang it.
  ~ModelFileFixture() {
    pumpUntil([&] { return !state->tasks.loadTask(); }, 15s);
    // `get()` blocks this thread, which is also the one that pumps `main`. The stop therefore runs
    // on the global executor, where it can make progress meanwhile.
    if (engine) conc::spawn(conc::globalExecutor(), engine->stopAll()).get();
    if (const auto& poll = state->tasks.metricsTask()) poll->cancel();
    if (engineListener) engineListener->cancel();
    // Cancelling only asks the listener to stop. It is finished once it has resumed and returned,
    // so `main` is pumped until then.
    pumpUntil([&] { return !engineListener || engineListener->isDone(); }, 5s);
    if (manager) manager->suspendForQuit();
    // Work started and left running (a removal's library refresh on the
    // shared pool) holds the state; it must resume on `main` before `main` goes.
    pumpUntil([&] { return state.use_count() == 1; }, 10s);
  }

  // Runs the work queued on `main` from the test's own thread until `done` holds or the limit
  // passes, and returns whether it held. Checks on state that changes through `main` need this
  // first, since nothing queued there runs by itself.
  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 20s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  // The condition is never true, so this pumps for the full 150 ms. Use it before checking that
  // something did not happen, to give unwanted work the time to show itself.
  void settle() {
    pumpUntil([] { return false; }, 150ms);
  }
  // Reloads the state's model list from the database. Rows that a test registers directly with
  // `library` go past the state, so it may not list them until this has run. A failed ASSERT
  // leaves only this helper, not the calling test.
  void refresh() {
    auto handle = conc::spawn(main, state->flows().library.refreshLibrary());
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
  }
  // Opens through the state and waits until the inspector shows `url` or the
  // status shows an error.
  bool openAndWait(const fs::path& url) {
    // True means only that the opening came to an end, well or badly, so callers check `error()`
    // or the inspector next. Either half of the condition can also be met by what an earlier step
    // left behind. Before opening the same file twice, clear the inspector.
    state->flows().library.openModelFile(url);
    return pumpUntil([&] {
      const auto& s = state->status.status();
      return (s && s->isError()) || (state->models.inspected() && state->models.inspected()->info.url == url);
    });
  }
  // Null when there is no status or when the status is not an error. Look it up again after each
  // step instead of keeping the pointer, since the status may have been replaced.
  const UserFacingError* error() const {
    const auto& s = state->status.status();
    return s ? s->errorValue() : nullptr;
  }
  // A GGUF download kept in the models folder, registered under `id`.
  LocalModel downloaded(const std::string& id, const std::string& repo, std::size_t padding = 0) {
    // The repository name becomes the folder path, so "owner/tiny" gives
    // models/owner/tiny/model.gguf. The redownload tests find the hub's copy at this same path.
    const auto file = models / repo / "model.gguf";
    smallGGUF("Tiny").write(file, padding);
    StorageKit::RegistrationContext context;
    // Sets the row's id instead of leaving it to the library. The redownload tests pass the id of
    // a catalogue variant, which is how a file is matched to its download.
    context.id = id;
    context.hfRepo = repo;
    return library->registerGGUF(file, LibrarySource::download, context);
  }
  // Makes removal fail at the database step. The trigger aborts each DELETE on the model table, so
  // the row survives and the caller gets an error, while reading and inserting still work.
  void refuseRowDeletion() {
    database->write([](sql::Connection& c) {
      c.executeScript(
          "CREATE TRIGGER keep_rows BEFORE DELETE ON local_model BEGIN SELECT RAISE(ABORT, 'the row is locked'); "
          "END;");
    });
  }
};

// Sets up both ends of a download: the hub serves the file, and the state's catalogue lists a
// variant that points to it. The catalogue is replaced as a whole, so after each call it holds
// just this one model.
void setCatalogueVariant(Orvane::AppState& state, const std::string& modelID, const std::string& variantID,
                         const std::string& repo) {
  CatalogKit::CatalogueVariant v;
  v.id = variantID;
  v.engine = "llama.cpp";
  v.quant = "Q4_K_M";
  v.hfRepo = repo;
  const auto bytes = smallGGUF("Tiny").bytes(40'000);
  // The listed size is taken from the very bytes given to the hub, so the catalogue and the served
  // file cannot disagree. The padding of 40,000 makes this copy differ in size from the small
  // files written by `downloaded`.
  v.files.push_back({"model.gguf", bytes.size(), std::nullopt});
  downloadsflowtest::sharedDownloadsHub().setFile(repo, "main", "model.gguf", std::string(bytes.begin(), bytes.end()));
  CatalogKit::CatalogueModel m;
  m.id = modelID;
  m.name = "Tiny";
  m.capabilities.chat = true;
  m.variants.push_back(v);
  CatalogKit::Catalogue catalogue;
  catalogue.models.push_back(m);
  CatalogKit::CatalogueState s;
  s.catalogue = catalogue;
  state.downloads.catalogue.set(s);
}

TEST(ModelFileOpening, ChooserFoldersDropsAndErrors) {
  ModelFileFixture f;
  auto& s = *f.state;
  const fs::path mlx = f.folder.path() / "Tiny-mlx";
  tinymodel::writeFolder(mlx, tinymodel::TinyModelOptions{});
  StorageKitTests::writeFile(f.folder.path() / "config-only" / "config.json", "{}");
  // The upper-case extension is deliberate: the drop below must recognise it.
  const fs::path gguf = f.folder.path() / "drop" / "B.GGUF";
  smallGGUF("Dropped").write(gguf);

  // Cancelling the chooser does nothing; choosing an MLX folder reads it as
  // MLX, registers it as an import and shows it.
  s.flows().library.chooseModelFile();
  ASSERT_EQ(f.chooser->asked.size(), 1u);
  EXPECT_EQ(f.chooser->asked[0].title, "Open Model");
  EXPECT_EQ(f.chooser->asked[0].message, "Choose a .gguf model file or an MLX model folder");
  EXPECT_TRUE(f.chooser->asked[0].canChooseFolders && !f.chooser->asked[0].allowsMultipleSelection);
  EXPECT_EQ(f.chooser->asked[0].extensions, std::vector<std::string>{"gguf"});
  // The chooser has already answered with nothing, so waiting is the only way to see that no
  // opening follows.
  f.settle();
  EXPECT_FALSE(s.models.inspected());
  f.chooser->answer = mlx;
  s.flows().library.chooseModelFile();
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.inspected().has_value(); }));
  // A copy, not a reference, because it is compared with the inspector again after the refused
  // folder.
  const auto opened = *s.models.inspected();
  EXPECT_EQ(opened.info.format, OrvaneCore::ModelFormat::mlx);
  ASSERT_TRUE(opened.libraryID);
  // The inspector and the model list are separate values, and the inspector may be filled before
  // the list is reloaded. Hence a second wait.
  ASSERT_TRUE(f.pumpUntil([&] { return s.libraryModel(*opened.libraryID).has_value(); })) << "library refreshed";
  EXPECT_EQ(s.libraryModel(*opened.libraryID)->source, LibrarySource::importFolder);

  // A folder without weights is refused before anything is read; the
  // inspector keeps what it showed.
  ASSERT_TRUE(f.openAndWait(f.folder.path() / "config-only"));
  ASSERT_TRUE(f.error());
  EXPECT_EQ(*f.error(), UserFacingError::modelFileUnreadable(
                            "this folder isn't an MLX model (no config.json with .safetensors weights)."));
  EXPECT_EQ(f.error()->message(),
            "This file can't be used as a model: this folder isn't an MLX model (no config.json with .safetensors "
            "weights).");
  EXPECT_EQ(s.models.inspected(), opened);
  // Only the MLX import has a row. The refused folder left nothing in the library.
  EXPECT_EQ(f.library->all().size(), 1u);

  // A drop opens the first GGUF file, whatever the case of its extension;
  // the error status is cleared by the success.
  EXPECT_FALSE(s.flows().library.openDroppedFiles({mlx}));
  EXPECT_TRUE(s.flows().library.openDroppedFiles({f.folder.path() / "notes.txt", gguf}));
  // The error from the refused folder is still showing at this point, so its disappearance marks
  // the end of the opening.
  ASSERT_TRUE(f.pumpUntil([&] { return !s.status.status(); }));
  EXPECT_EQ(s.models.inspected()->info.url, gguf);
  const auto firstID = s.models.inspected()->libraryID;
  ASSERT_TRUE(firstID);

  // A missing file is reported through the one error conversion; the
  // inspector is unchanged.
  const fs::path missing = f.folder.path() / "missing.gguf";
  // The expected error is made by reading the same missing file directly and converting what is
  // thrown, so the test does not fix its wording. If nothing were thrown, the empty placeholder
  // would remain and the comparison would fail.
  UserFacingError expected = UserFacingError::unknown("");
  try {
    Orvane::ModelFileInfo::read(missing, std::nullopt);
  } catch (...) {
    expected = Orvane::userFacingError(std::current_exception());
  }
  ASSERT_TRUE(f.openAndWait(missing));
  EXPECT_EQ(*f.error(), expected);
  EXPECT_EQ(s.models.inspected()->info.url, gguf);

  // Opening a file again registers it again: the same entry. A load under
  // way keeps its status.
  const auto loading = StatusItem::loading("Other", EngineKit::LoadPhase::starting());
  s.status.status.set(loading);
  // The inspector already shows this file, so without the reset `openAndWait` would return before
  // the second opening had run.
  s.models.inspected.set(std::nullopt);
  ASSERT_TRUE(f.openAndWait(gguf));
  EXPECT_EQ(s.models.inspected()->libraryID, firstID);
  f.settle();
  EXPECT_EQ(s.status.status(), loading);
  // The MLX folder and the dropped file make two. The missing file and the repeated opening added
  // no row.
  EXPECT_EQ(f.library->all().size(), 2u);
}

TEST(ModelFileOpening, ShownWithoutLibraryIDWhenThereIsNoLibraryOrRegistrationFails) {
  // Two causes with the same result: first there is no library at all, then there is one whose
  // inserts are refused by a trigger.
  for (const bool withLibrary : {false, true}) {
    ModelFileFixture f(withLibrary);
    const fs::path gguf = f.folder.path() / "m.gguf";
    smallGGUF("M").write(gguf);
    if (withLibrary) {
      f.database->write([](sql::Connection& c) {
        c.executeScript(
            "CREATE TRIGGER refuse_rows BEFORE INSERT ON local_model BEGIN SELECT RAISE(ABORT, 'refused'); END;");
      });
    }
    // The earlier error gives the wait below something to see cleared. It also shows that a failed
    // registration does not put an error of its own in the status.
    f.state->status.status.set(StatusItem::error(UserFacingError::unknown("earlier")));
    f.state->flows().library.openModelFile(gguf);
    ASSERT_TRUE(f.pumpUntil([&] { return f.state->models.inspected() && !f.state->status.status(); }));
    const auto& inspected = *f.state->models.inspected();
    EXPECT_FALSE(inspected.libraryID) << withLibrary;
    // Without a library id the key is built from the file's path, so the model can still be told
    // apart from others.
    EXPECT_EQ(inspected.modelKey(), "file:" + gguf.string());
    EXPECT_TRUE(f.state->models.libraryModels().empty());
  }
}

TEST(LibraryFitLabel, RootStateUsesItsMachineAndCatalogue) {
  // No library is needed, since the label is worked out from the record passed in, the state's
  // hardware and its catalogue.
  ModelFileFixture f(false);
  LocalModel m;
  m.id = "m";
  m.catalogueModelID = "c";
  // This shape needs 24 x 4 x 64 x 2 values of 2 bytes for each token at f16, which is 24 KiB, or
  // 96 MiB for 4096 tokens. Beside a 300 MB file that is little on this machine.
  m.layers = 24;
  m.kvHeads = 4;
  m.headDim = 64;
  m.sizeBytes = 300'000'000;
  EXPECT_EQ(f.state->flows().library.fitLabel(m), FitKit::FitLabel::runsGreat) << "a small model on the 16 GiB machine";
  setCatalogueVariant(*f.state, "c", "c-q4", "owner/c");
  EXPECT_EQ(f.state->flows().library.fitLabel(m), FitKit::FitLabel::runsGreat) << "with the catalogue's facts";
  // The weights alone are now larger than the machine's 16 GiB, so no choice of context can help.
  m.sizeBytes = 40'000'000'000;
  EXPECT_EQ(f.state->flows().library.fitLabel(m), FitKit::FitLabel::tooBig);
  m.headDim.reset();
  EXPECT_EQ(f.state->flows().library.fitLabel(m), std::nullopt);
}

TEST(ModelRemoval, ConfirmationTexts) {
  TestSupport::TempDirectory dir;
  const fs::path models = dir.path() / "models";
  const StorageKit::ModelsRoot root(models);
  StorageKitTests::writeFile(models / "owner" / "tiny" / "model.gguf", "x");
  StorageKitTests::writeFile(dir.path() / "elsewhere" / "outside.gguf", "x");
  // The link's own path lies in the models folder but its target does not. Being inside by name
  // alone must not be enough for the files to be deleted.
  fs::create_symlink(dir.path() / "elsewhere" / "outside.gguf", models / "link.gguf");

  struct Case {
    std::string name;
    LibrarySource source;
    OrvaneCore::ModelFormat format;
    fs::path rootPath;
    bool deletes;
    std::string message;
  };
  using F = OrvaneCore::ModelFormat;
  const std::string keeps = "Removes it from Orvane\u2019s library. The files stay in ";
  // The folder named in the text depends on the format: an MLX model is a folder and gives its own
  // name, while a GGUF file gives the folder around it. A trailing slash needs its own case
  // because `filename()` of such a path is empty. The imported paths need not exist on disk.
  const std::vector<Case> cases{
      {"owned download", LibrarySource::download, F::gguf, models / "owner" / "tiny" / "model.gguf", true,
       "This deletes its files and frees 4.5 GB. You can download it again later."},
      {"link leading outside", LibrarySource::download, F::gguf, models / "link.gguf", false,
       keeps + "the \u201Cmodels\u201D folder and still use 4.5 GB."},
      {"download outside the folder", LibrarySource::download, F::gguf, dir.path() / "elsewhere" / "outside.gguf",
       false, keeps + "the \u201Celsewhere\u201D folder and still use 4.5 GB."},
      {"Ollama", LibrarySource::importOllama, F::gguf, "/var/ollama/blobs/sha256-1", false,
       keeps + "Ollama and still use 4.5 GB."},
      {"LM Studio", LibrarySource::importLMStudio, F::gguf, "/lms/m.gguf", false,
       keeps + "LM Studio and still use 4.5 GB."},
      {"MLX folder", LibrarySource::importFolder, F::mlx, "/data/qwen-mlx", false,
       keeps + "the \u201Cqwen-mlx\u201D folder and still use 4.5 GB."},
      {"MLX folder with a slash", LibrarySource::importFolder, F::mlx, "/data/qwen-mlx/", false,
       keeps + "the \u201Cqwen-mlx\u201D folder and still use 4.5 GB."},
      {"GGUF file", LibrarySource::importFolder, F::gguf, "/data/Models/q.gguf", false,
       keeps + "the \u201CModels\u201D folder and still use 4.5 GB."},
  };
  for (const auto& c : cases) {
    LocalModel m;
    m.id = "m";
    m.displayName = "Qwen 3";
    m.source = c.source;
    m.format = c.format;
    m.rootPath = c.rootPath.string();
    // Shown as 4.5 GB, so the texts count in decimal units of 1,000,000,000 bytes.
    m.sizeBytes = 4'500'000'000;
    const Orvane::ModelRemoval removal(m, root);
    EXPECT_EQ(removal.deletesFiles, c.deletes) << c.name;
    EXPECT_EQ(removal.message, c.message) << c.name;
    if (c.deletes) {
      EXPECT_EQ(removal.title, "Delete \u201CQwen 3\u201D?") << c.name;
      EXPECT_EQ(removal.button, "Delete") << c.name;
    } else {
      EXPECT_EQ(removal.title, "Remove \u201CQwen 3\u201D from Orvane?") << c.name;
      EXPECT_EQ(removal.button, "Remove from Library") << c.name;
    }
  }
}

TEST(ModelRemoval, DeletesOnlyOwnedFilesAndForgetsWhatWasRemembered) {
  ModelFileFixture f;
  auto& s = *f.state;
  const auto owned = f.downloaded("tiny", "owner/tiny");
  // An unrelated file next to the model's folders. Clearing away emptied folders must stop before
  // the models folder and leave this file alone.
  StorageKitTests::writeFile(f.models / "keep.txt", "other content of the models folder");
  const fs::path outside = f.folder.path() / "elsewhere" / "mine.gguf";
  smallGGUF("Mine").write(outside);
  const auto imported = f.library->registerGGUF(outside, LibrarySource::importFolder, {});
  const fs::path linkTarget = f.folder.path() / "elsewhere" / "target.gguf";
  smallGGUF("Target").write(linkTarget);
  fs::create_symlink(linkTarget, f.models / "linked.gguf");
  StorageKit::RegistrationContext linkContext;
  linkContext.id = "linked";
  // Registered as a download although its file lies elsewhere, so the source of a row cannot by
  // itself decide whether files are deleted.
  const auto linked = f.library->registerGGUF(f.models / "linked.gguf", LibrarySource::download, linkContext);

  // Remembered options and speed results of "tiny" and of another model.
  for (const std::string id : {"tiny", "other"}) {
    // "other" has no row in the library. It is here to show that only the entries of the removed
    // model are dropped.
    s.flows().loading.loadOptionsStore().options[id] = Orvane::LoadOptions{};
    s.models.chosenLoadOptions[OrvaneCore::OrvaneModelID(id)] = Orvane::LoadOptions{};
    EngineKit::SpeedBenchmarkResult result;
    result.modelID = id;
    s.speedBenchmarks.modify([&](auto& store) { store.record(result); });
  }
  // Both stores are saved before the removal, so reading them back from disk later shows whether
  // the removal rewrote the files and not just the values in memory.
  s.flows().loading.loadOptionsStore().save(s.loadOptionsURL());
  s.speedBenchmarks().save(s.speedsURL());
  f.refresh();
  // The owned download, the imported file and the linked one.
  ASSERT_EQ(s.models.libraryModels().size(), 3u);

  s.flows().library.removeModel(owned);
  // Removal runs in the background, and the model leaving the state's list is the sign that it is
  // through. The checks that follow do not wait again, so they rely on the files and the
  // remembered data being dealt with by then.
  ASSERT_TRUE(f.pumpUntil([&] { return !s.libraryModel("tiny"); }));
  EXPECT_FALSE(fs::exists(f.models / "owner")) << "the file and the folders it leaves empty are gone";
  EXPECT_TRUE(fs::exists(f.models / "keep.txt"));
  EXPECT_FALSE(s.models.chosenLoadOptions.contains(OrvaneCore::OrvaneModelID("tiny")));
  EXPECT_TRUE(s.models.chosenLoadOptions.contains(OrvaneCore::OrvaneModelID("other")));
  const auto options = Orvane::LoadOptionsStore::read(s.loadOptionsURL());
  EXPECT_FALSE(options.options.contains("tiny"));
  EXPECT_TRUE(options.options.contains("other"));
  const auto speeds = EngineKit::SpeedBenchmarkStore::load(s.speedsURL());
  EXPECT_FALSE(speeds.result("tiny"));
  EXPECT_TRUE(speeds.result("other"));
  EXPECT_FALSE(s.status.status());

  // Models the folder does not own are forgotten, their files kept.
  s.flows().library.removeModel(imported);
  s.flows().library.removeModel(linked);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.libraryModels().empty(); }));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(linkTarget));
  // The link is kept as well as its target, since for a model that is not owned nothing on disk is
  // touched.
  EXPECT_TRUE(fs::is_symlink(f.models / "linked.gguf"));
}

TEST(ModelRemoval, FailureKeepsTheRowAndWithoutLibraryNothingHappens) {
  {
    ModelFileFixture f;
    auto& s = *f.state;
    const auto owned = f.downloaded("tiny", "owner/tiny");
    s.flows().loading.loadOptionsStore().options["tiny"] = Orvane::LoadOptions{};
    // Set up before the removal starts, so the row's deletion is what fails. The options stored
    // above must then survive, because they are forgotten only for a model that is really gone.
    f.refuseRowDeletion();
    f.refresh();
    s.flows().library.removeModel(owned);
    ASSERT_TRUE(f.pumpUntil([&] { return f.error() != nullptr; }));
    EXPECT_EQ(f.error()->kind(), UserFacingError::Case::unknown);
    EXPECT_TRUE(f.error()->message().starts_with("Something went wrong: ")) << f.error()->message();
    // Gives a late list refresh or clean-up the chance to run, so the two checks below see the
    // final state.
    f.settle();
    EXPECT_TRUE(s.libraryModel("tiny")) << "the row stays listed";
    EXPECT_TRUE(s.flows().loading.loadOptionsStore().options.contains("tiny")) << "remembered options stay";
  }
  {
    ModelFileFixture f(false);
    LocalModel m;
    m.id = "m";
    m.rootPath = (f.models / "m.gguf").string();
    f.state->flows().library.removeModel(m);
    // Checked without pumping: with no library the refusal is set before `removeModel` returns.
    ASSERT_TRUE(f.error());
    EXPECT_EQ(*f.error(), UserFacingError::actionUnavailable(
                              "The model library isn't ready yet. Check Settings \u2192 Storage, then try again."));
  }
}

TEST(ModelRedownload, RefusalsOfferTheChooser) {
  ModelFileFixture f(true, true);
  auto& s = *f.state;
  const auto catalogued = f.downloaded("tiny-q4", "owner/tiny");
  const fs::path outside = f.folder.path() / "elsewhere" / "mine.gguf";
  smallGGUF("Mine").write(outside);
  const auto imported = f.library->registerGGUF(outside, LibrarySource::importFolder, {});
  StorageKit::RegistrationContext browser;
  // This id matches no variant in the catalogue set up below, so there is nothing to tell the app
  // what to download, even though the row's source is a download.
  browser.id = "owner/browsed Q4_K_M";
  const auto browsed = [&] {
    const auto file = f.models / "owner" / "browsed" / "model.gguf";
    smallGGUF("Browsed").write(file);
    return f.library->registerGGUF(file, LibrarySource::download, browser);
  }();
  f.refresh();

  // Only the library id matters to these cases. The path is a dummy that need not exist.
  const auto inspecting = [&](std::optional<std::string> id) {
    Orvane::InspectedModel m;
    m.info.url = "/x.gguf";
    m.libraryID = std::move(id);
    s.models.inspected.set(m);
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The order matters. The third case needs an empty catalogue, and the fourth fills it for itself
  // and for the fifth. From then on a refusal comes from the model and not from a missing
  // catalogue.
  const std::vector<Case> cases{
      {"nothing inspected", [&] { s.models.inspected.set(std::nullopt); }},
      {"no library id", [&] { inspecting(std::nullopt); }},
      {"no catalogue", [&] { inspecting(catalogued.id); }},
      {"an imported model",
       [&] {
         setCatalogueVariant(s, "tiny", "tiny-q4", "owner/tiny");
         inspecting(imported.id);
       }},
      {"a model from the hub browser", [&] { inspecting(browsed.id); }},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    c.arrange();
    // The notice and the status are reset before each case, so a result left by the previous one
    // cannot pass for a new one.
    s.agents.agentNotice.set(std::nullopt);
    s.status.status.set(StatusItem::error(UserFacingError::unknown("earlier")));
    s.flows().downloads.redownloadInspectedModel();
    EXPECT_EQ(s.agents.agentNotice(), std::string(refusalNotice)) << c.name;
    // The count goes up by exactly one for each case. The chooser's answer is empty, so every
    // dialog counts as cancelled and no file is opened.
    EXPECT_EQ(f.chooser->asked.size(), ++asked) << c.name << ": the chooser opens";
    EXPECT_FALSE(s.status.status()) << c.name << ": the error is cleared first";
  }
  f.settle();
  EXPECT_EQ(f.library->all().size(), 3u) << "nothing removed";
  EXPECT_TRUE(f.manager->jobs().empty()) << "nothing downloaded";

  // A load under way keeps its status; a rollback offer is cleared.
  const auto loading = StatusItem::loading("Other", EngineKit::LoadPhase::starting());
  // The browsed model is still the one inspected, so both calls below are refused again and only
  // the handling of the status differs.
  s.status.status.set(loading);
  s.flows().downloads.redownloadInspectedModel();
  EXPECT_EQ(s.status.status(), loading);
  s.status.status.set(StatusItem::rollbackOffer(OrvaneCore::EngineID::mlx, OrvaneCore::EngineVersion{}));
  s.flows().downloads.redownloadInspectedModel();
  EXPECT_FALSE(s.status.status());
}

TEST(ModelRedownload, ReplacesTheFilesFromTheHubAndShowsDownloads) {
  ModelFileFixture f(true, true);
  auto& s = *f.state;
  // The padding of 10 makes the local file much smaller than the hub's copy, so the file size
  // alone shows later which of the two is on disk.
  f.downloaded("tiny-q4", "owner/tiny", 10);
  setCatalogueVariant(s, "tiny", "tiny-q4", "owner/tiny");
  s.flows().loading.loadOptionsStore().options["tiny-q4"] = Orvane::LoadOptions{};
  f.refresh();
  Orvane::InspectedModel inspected;
  inspected.info.url = f.models / "owner" / "tiny" / "model.gguf";
  inspected.libraryID = "tiny-q4";
  s.models.inspected.set(inspected);

  s.flows().downloads.redownloadInspectedModel();
  // Waits for the last step of the chain: the old row and file are removed, the download is
  // queued, and its job reports that it is done.
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto jobs = f.manager->jobs();
    return jobs.size() == 1 && jobs[0].state == DownloadKit::DownloadState::done;
  }));
  EXPECT_EQ(s.chats.screen(), Orvane::SidebarItem::downloads());
  EXPECT_EQ(fs::file_size(f.models / "owner" / "tiny" / "model.gguf"), smallGGUF("Tiny").bytes(40'000).size())
      << "the hub's copy replaced the damaged file";
  EXPECT_TRUE(f.library->model("tiny-q4")) << "registered again under the same id";
  // A plain removal forgets these options. Here the model comes back under the same id, so they
  // have to outlast the removal in between.
  EXPECT_TRUE(s.flows().loading.loadOptionsStore().options.contains("tiny-q4")) << "remembered options are kept";
  EXPECT_FALSE(s.agents.agentNotice());
}

TEST(ModelRedownload, RemovalFailureStartsNoDownload) {
  ModelFileFixture f(true, true);
  auto& s = *f.state;
  f.downloaded("tiny-q4", "owner/tiny");
  setCatalogueVariant(s, "tiny", "tiny-q4", "owner/tiny");
  f.refresh();
  Orvane::InspectedModel inspected;
  // The library id is enough to find the model to download again, so the file details stay empty.
  inspected.libraryID = "tiny-q4";
  s.models.inspected.set(inspected);
  // Everything a redownload needs is in place, so the refused row deletion is the only thing that
  // can stop it.
  f.refuseRowDeletion();
  s.flows().downloads.redownloadInspectedModel();
  ASSERT_TRUE(f.pumpUntil([&] { return f.error() != nullptr; }));
  EXPECT_TRUE(f.error()->message().starts_with("Something went wrong: "));
  f.settle();
  // The download must wait for the removal to succeed. After a failure no job is queued and the
  // screen is not switched to the downloads.
  EXPECT_TRUE(f.manager->jobs().empty());
  EXPECT_FALSE(s.chats.screen());
}

TEST(ModelRedownload, LoadedModelsAreUnloadedFirst) {
  ORVANE_IN_PID_NAMESPACE();
  ModelFileFixture f(true, true, true);
  auto& s = *f.state;
  // Loads through the loading flow and waits until its task is gone. A load that failed ends its
  // task too, so `isLoaded` decides the result.
  const auto loadAndWait = [&](const LocalModel& m) {
    EngineKit::LoadRequest r;
    r.modelID = OrvaneCore::OrvaneModelID(m.id);
    r.modelURL = m.rootPath;
    r.format = OrvaneCore::ModelFormat::gguf;
    r.contextLength = 4096;
    s.flows().loading.load(r, m.displayName, false);
    return f.pumpUntil([&] { return !s.tasks.loadTask(); }) && s.isLoaded(m);
  };

  // Removal: the loaded chat model is unloaded and removed.
  const auto removed = f.downloaded("gone", "owner/gone");
  ASSERT_TRUE(loadAndWait(removed));
  s.flows().library.removeModel(removed);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.isLoaded(removed) && !s.libraryModel("gone"); }));
  // Unloading must also clear the chat's selected model, or the chat would go on pointing to a
  // model that no longer exists.
  EXPECT_FALSE(s.models.chatModelID());
  EXPECT_FALSE(fs::exists(f.models / "owner" / "gone"));

  // Downloading again: unloaded, removed and fetched from the hub.
  const auto model = f.downloaded("tiny-q4", "owner/tiny", 10);
  setCatalogueVariant(s, "tiny", "tiny-q4", "owner/tiny");
  ASSERT_TRUE(loadAndWait(model));
  Orvane::InspectedModel inspected;
  inspected.libraryID = "tiny-q4";
  s.models.inspected.set(inspected);
  s.flows().downloads.redownloadInspectedModel();
  // Three conditions together: the engine has let the model go, there is exactly one job, and that
  // job is done. The removal before it adds no job, so the count is 1.
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto jobs = f.manager->jobs();
    return !s.isLoaded(model) && jobs.size() == 1 && jobs[0].state == DownloadKit::DownloadState::done;
  }));
  EXPECT_EQ(s.chats.screen(), Orvane::SidebarItem::downloads());
  // The local file was written with a padding of 10, so the larger size proves that it was fetched
  // again and not just left in place.
  EXPECT_EQ(fs::file_size(f.models / "owner" / "tiny" / "model.gguf"), smallGGUF("Tiny").bytes(40'000).size());
}

}  // namespace modelfiletest
