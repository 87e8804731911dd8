// Downloads in the application: the real download manager on the app's
// SQLite file against the local test hub, the root state on a manual main
// executor and clock, no engine (a load that starts ends in an error in the status).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFClient.hpp>
#include <DownloadKit/DownloadManager.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>
#include <http/Session.hpp>
#include <sql/Database.hpp>
#include <sys/Sha256.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/downloads/BackgroundDownloadRetry.hpp>

#include "StorageKit/ModelFixtures.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"
#include "support/PumpMain.hpp"

namespace downloadsflowtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using DownloadKit::DownloadEvent;
using DownloadKit::DownloadJob;
using DownloadKit::DownloadState;
using Orvane::NetworkActivity;
using OrvaneCore::UserFacingError;

// One hub for the whole program: the hub address of downloads is read from
// HF_ENDPOINT once.
testsupport::TestHub& sharedDownloadsHub() {
  // The first caller builds the hub and later ones get the same object. It is never deleted, so it
  // stays up until the process ends.
  static testsupport::TestHub* hub = [] {
    // The address goes into the environment before the hub is handed out, so code that asks for
    // the hub first can't start a download against another address.
    auto* made = new testsupport::TestHub();
    ::setenv("HF_ENDPOINT", made->baseURL().c_str(), 1);
    return made;
  }();
  return *hub;
}

std::string tinyGGUFBytes() {
  StorageKitTests::GGUFModel model;
  model.str("general.architecture", "llama");
  const auto bytes = model.bytes(50'000);
  return std::string(bytes.begin(), bytes.end());
}

// Events are kept in the order they arrive, so events.back() is the one sent last.
struct RecordedTelemetry : Orvane::Telemetry {
  std::vector<Orvane::TelemetryEvent> events;
  void send(const Orvane::TelemetryEvent& e) override { events.push_back(e); }
  int count(Orvane::TelemetryEvent::Kind kind) const {
    return static_cast<int>(std::ranges::count(events, kind, &Orvane::TelemetryEvent::kind));
  }
};

// Members are built from top to bottom and destroyed in reverse. The folder comes first so that it
// outlives the database in it, and the state comes after the settings, executor and clock it is
// given. Keep that order when adding members.
struct DownloadsFixture {
  TestSupport::TempDirectory folder;
  // Files, repository details and faults set by one test stay on the shared hub for the next, so
  // tests use repository names of their own or call reset().
  testsupport::TestHub& hub = sharedDownloadsHub();
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<DownloadKit::DownloadManager> manager;
  std::shared_ptr<RecordedTelemetry> telemetry = std::make_shared<RecordedTelemetry>();
  std::shared_ptr<Orvane::AppState> state;
  std::optional<conc::TaskHandle<void>> listener;
  int idleCalls = 0;

  // Without a manager the state gets a null download service. Tests of the event rules use that
  // form and pass events in by hand through handle().
  explicit DownloadsFixture(bool withManager = true, std::shared_ptr<CatalogKit::HFClient> client = nullptr,
                            std::shared_ptr<CatalogKit::CatalogueStore> catalogue = nullptr) {
    http::Client warmUp;
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder.path() / "orvane.sqlite"));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    if (withManager) {
      auto config = DownloadKit::DownloadManager::Configuration{};
      config.hubURL = hub.baseURL();
      // A fixed answer of 2^40 bytes (1 TiB) keeps the real disk of the machine from deciding
      // whether a download may start.
      config.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
      config.volume = &DownloadKit::DownloadManager::volumeOf;
      // With no pauses listed here the manager has none of its own to wait through, so a fault on
      // the hub soon shows as a failed job. The longer pauses tested below belong to
      // BackgroundDownloadRetry.
      config.retryDelays = {};
      config.maxConcurrent = 2;
      manager = std::make_shared<DownloadKit::DownloadManager>(*database, *library, config);
    }
    // Every app folder is placed under the temporary one, so a test leaves the user's own files
    // alone.
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .library = library,
        .catalogueStore = std::move(catalogue),
        .hfClient = std::move(client),
        .downloads = manager,
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = telemetry,
    });
    // The callback holds this, so the fixture must not be copied or moved.
    state->onDownloadsIdle = [this] { ++idleCalls; };
  }

  // The listener ends first, then the manager, then what is left on the main executor, all while
  // the members are still alive. Cancelling is only a request: the task has to be pumped before it
  // can finish, and the 5 second limit keeps a stuck one from hanging the program.
  ~DownloadsFixture() {
    if (listener) listener->cancel();
    pumpUntil([&] { return !listener || listener->isDone(); }, 5s);
    if (manager) manager->suspendForQuit();
    main.runUntilIdle();
  }

  // Needed when a test wants the manager's own events to reach the state. Running the executor at
  // once gives the listener its start before the test causes the first event.
  void listen() {
    listener = state->flows().downloads.listenToDownloadEvents();
    main.runUntilIdle();
  }

  // Nothing runs on the main executor unless it is pumped, so a test has to wait through this
  // function and not by sleeping. Check the result: false means that the limit passed first.
  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 20s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  // Lets the tasks already started finish their round trips.
  void settle() {
    // The condition is never met, so this takes the full 150 ms of real time. It is meant for
    // checks that something did not happen, and it leaves the manual clock where it is.
    pumpUntil([] { return false; }, 150ms);
  }

  // The size comes from the same bytes that are served, so the two agree unless a test changes
  // one. With serve false only the description is made. Calling it again puts the file back on the
  // hub after a reset.
  CatalogKit::CatalogueVariant variant(const std::string& id, const std::string& repo, bool serve = true) {
    CatalogKit::CatalogueVariant v;
    v.id = id;
    v.engine = "llama.cpp";
    v.quant = "Q4_K_M";
    v.hfRepo = repo;
    const std::string bytes = tinyGGUFBytes();
    v.files.push_back({"model.gguf", bytes.size(), std::nullopt});
    if (serve) hub.setFile(repo, "main", "model.gguf", bytes);
    return v;
  }

  // The model either chats or makes embeddings, never both, which lets the tests tell apart the
  // two paths after a download.
  CatalogKit::CatalogueModel catalogueModel(const std::string& id, bool chat = true) {
    CatalogKit::CatalogueModel m;
    m.id = id;
    m.name = "Tiny " + id;
    m.capabilities.chat = chat;
    m.capabilities.embeddings = !chat;
    m.licence = CatalogKit::Licence{"MIT", "https://example.org/mit"};
    return m;
  }

  // Finds the first job for the model in any state, finished ones included. The flow's own
  // downloadJob() passes over finished jobs, so the two can differ for the same model.
  std::optional<DownloadJob> jobOf(const std::string& localModelID) const {
    for (const auto& job : state->downloads.downloadJobs())
      if (job.localModelID == localModelID) return job;
    return std::nullopt;
  }
  // Without an engine a load ends in an error in the status; nothing else
  // here writes the status after a completed download.
  bool loadAttempted() const { return state->status.status().has_value(); }
  // Runs one event through the flow to its end, so the caller can check the state right after. The
  // ASSERT leaves only this function: after a timeout the test itself goes on.
  void handle(DownloadEvent event) {
    auto handle = conc::spawn(main, state->flows().downloads.handleDownloadEvent(std::move(event)));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    // Passes on an exception thrown by the handler, which would otherwise go unnoticed.
    handle.get();
  }
};

// A job for tests that pass events by hand. Its one file is 10 bytes by declaration, which is the
// size the failure telemetry reports later.
DownloadJob plainJob(const std::string& id, const std::string& model, DownloadState s, std::string name = "Tiny") {
  DownloadKit::DownloadRequest request(
      model, std::move(name), std::nullopt,
      {DownloadKit::DownloadFile{"http://127.0.0.1:1/x", "x.gguf", 10, std::nullopt, false}}, "/tmp/x", {});
  DownloadJob job(std::move(request), std::chrono::system_clock::now());
  // The ID is replaced by a fixed one, so tests can name the job in later events and checks.
  job.id = id;
  job.state = s;
  return job;
}

StorageKit::LocalModel downloadedModel(const std::string& id, bool chat = true) {
  StorageKit::LocalModel m;
  m.id = id;
  m.displayName = id;
  // No file is expected at this path: the completion rules look at the ID and the capabilities,
  // and a load only has to be attempted.
  m.rootPath = "/nowhere/" + id + ".gguf";
  m.capabilities.chat = chat;
  m.capabilities.embeddings = !chat;
  return m;
}

TEST(DownloadsFlow, CatalogueVariantDownloadsEndToEndAndLoadsFirstChatModel) {
  DownloadsFixture f;
  f.listen();
  const auto v = f.variant("tiny-q4", "owner/tiny");
  // The whole path in one test: the flow asks the manager, the manager fetches from the hub, and
  // its events come back through the listener to the job list, the library and the loader.
  f.state->flows().downloads.startDownload(v, f.catalogueModel("tiny"));
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->libraryModel("tiny-q4").has_value(); }));
  // The load is waited for separately, because the model can be in the library before the load has
  // ended in its error.
  ASSERT_TRUE(f.pumpUntil([&] { return f.loadAttempted(); })) << "the finished chat model is loaded at once";
  const auto model = *f.state->libraryModel("tiny-q4");
  // The name is the catalogue model's name, "Tiny tiny", followed by the variant's quant.
  EXPECT_EQ(model.displayName, "Tiny tiny Q4_K_M");
  EXPECT_TRUE(fs::exists(f.folder.path() / "models" / "owner" / "tiny" / "model.gguf"));
  EXPECT_EQ(f.jobOf("tiny-q4")->state, DownloadState::done);
  EXPECT_TRUE(f.state->downloads.downloadProgress().empty());
  EXPECT_EQ(f.idleCalls, 1);
  EXPECT_EQ(f.telemetry->count(Orvane::TelemetryEvent::Kind::modelDownloadStart), 1);
  EXPECT_EQ(f.telemetry->count(Orvane::TelemetryEvent::Kind::modelDownloadComplete), 1);
  EXPECT_FALSE(f.state->flows().downloads.downloadJob("tiny-q4")) << "only finished jobs: none unfinished";
}

TEST(DownloadsFlow, RequestShapeAndStartsThatDoNothing) {
  DownloadsFixture f;
  // Nothing is served for this variant, since building a request needs no download.
  auto v = f.variant("vis-q4", "owner/vis", false);
  v.mmproj = CatalogKit::CatalogueFile{"mmproj.gguf", 10, std::nullopt};
  const auto request = f.state->flows().downloads.downloadRequest(v, std::nullopt);
  ASSERT_TRUE(request);
  // The projector is added after the model's own file and marked, so the list holds two files with
  // the projector last.
  ASSERT_EQ(request->files.size(), 2u);
  EXPECT_TRUE(request->files.back().isProjector);
  EXPECT_EQ(request->files.back().relativePath, "mmproj.gguf");
  EXPECT_NE(request->files.front().url.find("/owner/vis/resolve/main/model.gguf"), std::string::npos);
  // Without a catalogue model the name falls back to the repository and the quant, and the
  // registration carries neither a model ID nor a licence.
  EXPECT_EQ(request->displayName, "owner/vis Q4_K_M");
  EXPECT_FALSE(request->registration.catalogueModelID);
  EXPECT_FALSE(request->registration.licenceName);

  // A variant without files gives nothing to fetch: no job, no error in the status and no
  // telemetry.
  CatalogKit::CatalogueVariant empty;
  empty.id = "empty";
  empty.hfRepo = "owner/empty";
  f.state->flows().downloads.startDownload(empty, std::nullopt);
  // There is no event to wait for when nothing should happen, so the checks follow a fixed wait.
  f.settle();
  EXPECT_TRUE(f.manager->jobs().empty());
  EXPECT_FALSE(f.state->status.status());
  EXPECT_TRUE(f.telemetry->events.empty());

  DownloadsFixture none(false);
  // The missing manager is reported within the call itself, so the status is read without pumping.
  none.state->flows().downloads.startDownload(v, std::nullopt);
  const auto* error = none.state->status.status()->errorValue();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), UserFacingError::Case::downloadFailed);
  EXPECT_NE(error->message().find("the models folder isn't ready yet. Check Settings → Storage, then try again."),
            std::string::npos);
}

// A catalogue download takes its files, sizes and digests from the hub's
// listing: shipped figures that are wrong (an estimated size, an MLX folder
// sketched as one weights file) do not fail it, and the listing's digest is
// the one the files are checked against.
TEST(DownloadsFlow, CatalogueDownloadsFollowTheHubsListing) {
  auto& hub = sharedDownloadsHub();
  auto client = std::make_shared<CatalogKit::HFClient>(
      hub.baseURL(), http::Session::standard(), [] { return std::optional<std::string>(); },
      [] { return std::chrono::system_clock::now(); }, 600);
  struct Served {
    std::string path, bytes;
    bool large;
  };
  // The last two entries are there to be left out: a readme and a file in a subfolder. The large
  // flag marks the files whose digest appears in the listing.
  const std::vector<Served> served = {{"config.json", R"({"model_type":"qwen2"})", false},
                                      {"model-00001-of-00002.safetensors", std::string(3000, 'a'), true},
                                      {"model-00002-of-00002.safetensors", std::string(2000, 'b'), true},
                                      {"tokenizer.json", "{}", false},
                                      {"README.md", "# readme", false},
                                      {"extra/notes.json", "{}", false}};
  // Serves the files and the listing that describes them. With wrongDigest the large files get a
  // digest of 64 zeros while their sizes stay right, so only the digest check can turn them down.
  const auto listing = [&](const std::string& repo, bool wrongDigest) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& file : served) {
      nlohmann::json entry{{"rfilename", file.path}, {"size", file.bytes.size()}};
      if (file.large) {
        entry["lfs"] = {{"sha256", wrongDigest ? std::string(64, '0') : sys::Sha256::of(file.bytes)},
                        {"size", file.bytes.size()}};
      }
      siblings.push_back(entry);
      hub.setFile(repo, "main", file.path, file.bytes);
    }
    hub.setRepoDetail(repo, nlohmann::json{{"id", repo}, {"siblings", siblings}}.dump());
  };
  // The shipped description differs from the hub on purpose: config.json is given as 2048 bytes
  // but has 22, and the hub has no model.safetensors, only two numbered parts.
  const auto mlxVariant = [](const std::string& id, const std::string& repo) {
    CatalogKit::CatalogueVariant v;
    v.id = id;
    v.engine = "mlx";
    v.format = "mlx";
    v.hfRepo = repo;
    v.files = {{"config.json", 2048, std::nullopt}, {"model.safetensors", 999'999, std::string()}};
    return v;
  };

  DownloadsFixture f(true, client);
  f.listen();
  listing("owner/listed-mlx", false);
  f.state->flows().downloads.startDownload(mlxVariant("listed-mlx-4bit", "owner/listed-mlx"), std::nullopt);
  // Failure ends the wait too, so a broken download shows at once in the checks below and not
  // after the 20 second limit.
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto job = f.jobOf("listed-mlx-4bit");
    return job && (job->state == DownloadState::done || job->state == DownloadState::failed);
  }));
  const auto job = *f.jobOf("listed-mlx-4bit");
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& file : job.request.files) files.emplace_back(file.relativePath, file.sizeBytes);
  // Sizes are those of the served bytes: {"model_type":"qwen2"} is 22 characters long and {} is 2.
  // The order is that of the listing.
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{{"config.json", 22},
                                                                       {"model-00001-of-00002.safetensors", 3000},
                                                                       {"model-00002-of-00002.safetensors", 2000},
                                                                       {"tokenizer.json", 2}}));
  // Position 1 is the first weights file in both lists, because config.json comes first in each.
  EXPECT_EQ(job.request.files[1].sha256, sys::Sha256::of(served[1].bytes));
  const fs::path folder = f.folder.path() / "models" / "owner" / "listed-mlx";
  EXPECT_TRUE(fs::exists(folder / "model-00002-of-00002.safetensors"));
  EXPECT_FALSE(fs::exists(folder / "model.safetensors"));

  // A GGUF file whose shipped size is wrong downloads at the listed size.
  auto gguf = f.variant("listed-gguf", "owner/listed-gguf");
  const auto ggufBytes = tinyGGUFBytes();
  // The shipped size is now 12345 bytes more than the hub serves. The listing below gives the real
  // size, and the download can only finish by following it.
  gguf.files[0].sizeBytes += 12345;
  hub.setRepoDetail("owner/listed-gguf",
                    nlohmann::json{{"id", "owner/listed-gguf"},
                                   {"siblings", {{{"rfilename", "model.gguf"}, {"size", ggufBytes.size()}}}}}
                        .dump());
  f.state->flows().downloads.startDownload(gguf, std::nullopt);
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->libraryModel("listed-gguf").has_value(); }));

  // The listing's digest is checked: a file that does not match it fails.
  listing("owner/wrong-digest", true);
  f.state->flows().downloads.startDownload(mlxVariant("wrong-digest-4bit", "owner/wrong-digest"), std::nullopt);
  // Only the failed state ends this wait. The check after it makes sure that files with a wrong
  // digest don't register a model.
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto failed = f.jobOf("wrong-digest-4bit");
    return failed && failed->state == DownloadState::failed;
  }));
  EXPECT_FALSE(f.state->libraryModel("wrong-digest-4bit"));
}

TEST(DownloadsFlow, ConcurrencyIsClampedAndReachesTheManager) {
  DownloadsFixture f;
  // The range is 1 to 4: 0 is raised to 1, 9 is lowered to 4, and 3 is stored as asked. The
  // manager has to end up with the stored number, not the one asked for.
  for (const auto& [asked, stored] : std::vector<std::pair<int, int>>{{0, 1}, {9, 4}, {3, 3}}) {
    f.state->flows().downloads.setConcurrentDownloads(asked);
    f.settle();
    EXPECT_EQ(f.settings.concurrentDownloads(), stored);
    EXPECT_EQ(f.manager->maxConcurrent(), stored);
  }
}

TEST(DownloadsFlow, JobListFollowsEvents) {
  DownloadsFixture f(false);
  // The same object is sent again below with another state; its ID "A" is what ties the events to
  // one row.
  auto running = plainJob("A", "m1", DownloadState::running);
  f.handle({DownloadEvent::Changed{running}});
  f.handle({DownloadEvent::Changed{plainJob("B", "m2", DownloadState::queued)}});
  // Progress is kept in a map by job ID, apart from the job list, so it has to be cleared when a
  // job stops.
  f.handle({DownloadEvent::Progress{{"A", 5, 10, std::nullopt, std::nullopt}}});
  ASSERT_EQ(f.state->downloads.downloadJobs().size(), 2u);
  EXPECT_EQ(f.state->downloads.downloadProgress().count("A"), 1u);

  running.state = DownloadState::verifying;
  f.handle({DownloadEvent::Changed{running}});
  EXPECT_EQ(f.state->downloads.downloadProgress().count("A"), 1u) << "verifying keeps the progress";
  EXPECT_EQ(f.state->downloads.downloadJobs()[0].state, DownloadState::verifying);
  running.state = DownloadState::paused;
  f.handle({DownloadEvent::Changed{running}});
  // Pausing drops the progress, while verifying above kept it.
  EXPECT_EQ(f.state->downloads.downloadProgress().count("A"), 0u);
  EXPECT_EQ(f.state->downloads.downloadJobs()[0].id, "A") << "replaced in place";

  f.handle({DownloadEvent::Removed{"A"}});
  ASSERT_EQ(f.state->downloads.downloadJobs().size(), 1u);
  EXPECT_EQ(f.state->downloads.downloadJobs()[0].id, "B");
  // Removing an unknown ID changes nothing and raises no error.
  f.handle({DownloadEvent::Removed{"nothing"}});
  EXPECT_EQ(f.state->downloads.downloadJobs().size(), 1u);
  EXPECT_EQ(f.idleCalls, 0) << "B stays queued";
}

TEST(DownloadsFlow, JobLookupAndRetryOfTheLastFailure) {
  DownloadsFixture f(false);
  auto old = plainJob("1", "m", DownloadState::done);
  auto failed = plainJob("2", "m", DownloadState::failed);
  auto paused = plainJob("3", "p", DownloadState::paused);
  f.state->downloads.downloadJobs.set({old, failed, paused});
  // Model "m" has a finished job and a failed one. The finished one comes first in the list and is
  // passed over.
  EXPECT_EQ(f.state->flows().downloads.downloadJob("m")->id, "2");
  f.state->downloads.downloadJobs.set({old, paused});
  EXPECT_FALSE(f.state->flows().downloads.downloadJob("m"));

  // Three cases follow: no recorded failure, a recorded job that is only paused, and one that has
  // failed. Only the last is retried.
  EXPECT_FALSE(f.state->flows().downloads.retryLastFailedDownload());
  f.state->downloads.lastFailedDownloadID.set("3");
  EXPECT_FALSE(f.state->flows().downloads.retryLastFailedDownload());
  // A refused retry keeps the recorded ID; a retry that goes ahead clears it.
  EXPECT_EQ(f.state->downloads.lastFailedDownloadID(), "3");
  f.state->downloads.downloadJobs.set({failed});
  f.state->downloads.lastFailedDownloadID.set("2");
  EXPECT_TRUE(f.state->flows().downloads.retryLastFailedDownload());
  EXPECT_FALSE(f.state->downloads.lastFailedDownloadID());
}

TEST(DownloadsFlow, CompletionRules) {
  {  // An embedding model is never loaded this way.
    DownloadsFixture f(false);
    // The event is handled in full and then given time, so a load started on the side would have
    // shown in the status.
    f.handle({DownloadEvent::Completed{plainJob("E", "emb", DownloadState::done), downloadedModel("emb", false)}});
    f.settle();
    EXPECT_FALSE(f.state->status.status());
    EXPECT_FALSE(f.state->models.readyUpgrade());
  }
  {  // A load under way: the upgrade model is offered, another is not.
    DownloadsFixture f(false);
    // The status is set by hand to look like a load in progress, which keeps the finished model
    // from being loaded at once.
    f.state->status.status.set(Orvane::StatusItem::loading("Other", EngineKit::LoadPhase::starting()));
    f.handle({DownloadEvent::Completed{plainJob("X", "plain", DownloadState::done), downloadedModel("plain")}});
    EXPECT_FALSE(f.state->models.readyUpgrade());
    // "plain" was not the awaited upgrade and was passed over. From here "better" is, so the same
    // kind of event now leads to an offer.
    f.settings.onboardingUpgradeVariantID.set("better");
    f.settings.onboardingUpgradeNoteDismissedID.set("better");
    f.handle({DownloadEvent::Completed{plainJob("U", "better", DownloadState::done), downloadedModel("better")}});
    ASSERT_TRUE(f.state->models.readyUpgrade());
    EXPECT_EQ(f.state->models.readyUpgrade()->id, "better");
    // The offer uses up the upgrade: both its ID and the note of its dismissal are cleared.
    EXPECT_FALSE(f.settings.onboardingUpgradeVariantID());
    EXPECT_FALSE(f.settings.onboardingUpgradeNoteDismissedID());
  }
  {  // The on-device model serves: every chat model is offered.
    DownloadsFixture f(false);
    EngineKit::LoadedModel apple;
    apple.isAppleFoundation = true;
    apple.request.modelID = OrvaneCore::OrvaneModelID("apple");
    // The model is added as loaded and then chosen for chat under the same ID, "apple". The check
    // on loadedChatModel() makes sure the case is really set up before the event is sent.
    f.state->flows().loading.addLoadedModel(apple);
    f.state->models.chatModelID.set(OrvaneCore::OrvaneModelID("apple"));
    ASSERT_TRUE(f.state->loadedChatModel());
    f.settings.onboardingUpgradeVariantID.set("other");
    f.handle({DownloadEvent::Completed{plainJob("C", "chat", DownloadState::done), downloadedModel("chat")}});
    ASSERT_TRUE(f.state->models.readyUpgrade());
    EXPECT_FALSE(f.settings.onboardingUpgradeVariantID()) << "cleared even for another model";
  }
}

TEST(DownloadsFlow, FailuresShowOrGoToTheRetry) {
  DownloadsFixture f(false);
  auto job = plainJob("F", "plain", DownloadState::failed);
  // A plain download's failure is shown to the user: its ID is recorded for the retry and the
  // error goes into the status.
  f.handle({DownloadEvent::Failed{job, UserFacingError::downloadFailed("boom")}});
  EXPECT_EQ(f.state->downloads.lastFailedDownloadID(), "F");
  ASSERT_TRUE(f.state->status.status()->errorValue());
  EXPECT_EQ(f.telemetry->events.back().download.errorClass, Orvane::DownloadErrorClass::network);
  EXPECT_EQ(f.telemetry->events.back().download.sizeBytes, 10) << "the expected size";

  // The status is emptied so that the next check sees only what the second failure writes.
  f.state->status.status.set(std::nullopt);
  f.settings.onboardingUpgradeVariantID.set("better");
  f.handle({DownloadEvent::Failed{plainJob("U", "better", DownloadState::failed),
                                  UserFacingError::downloadFailed("cancelled by hand")}});
  // The upgrade's failure stays quiet: no status, and "F" is still the recorded failure. It is
  // counted by the background retry instead.
  EXPECT_FALSE(f.state->status.status());
  EXPECT_EQ(f.state->downloads.lastFailedDownloadID(), "F");
  EXPECT_EQ(f.state->upgradeRetry().attempts(), 1);
  // The class follows the message: both errors are of the same kind, but "boom" counts as network
  // and "cancelled by hand" as cancelled.
  EXPECT_EQ(f.telemetry->events.back().download.errorClass, Orvane::DownloadErrorClass::cancelled);

  // A row set aside as unreadable is told; the others are not touched.
  f.handle({DownloadEvent::SetAside{"X", "column \"state\": unknown download state"}});
  // The user gets a plain sentence; the column name from the event is not part of it.
  ASSERT_TRUE(f.state->status.status()->errorValue());
  EXPECT_EQ(f.state->status.status()->errorValue()->message(),
            "The download failed: its saved record couldn't be read, so Orvane set it aside. The other downloads go "
            "on.");
  EXPECT_EQ(f.state->downloads.lastFailedDownloadID(), "F");
}

TEST(BackgroundRetry, PausesGrowThenGiveUp) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  auto retry = std::make_shared<Orvane::BackgroundDownloadRetry>(main, clock);
  int fired = 0;
  const auto failure = UserFacingError::downloadFailed("the server answered 500.");
  // Each failure without a reset between takes the next pause in the row. For each one the clock
  // stops a second short, where nothing may fire, and then moves on that last second.
  for (const auto pause : {10s, 30s, 120s, 300s, 600s}) {
    retry->handleFailure(failure, [&] { ++fired; });
    // Kept from before the clock moves, so the check is about this pause alone and not the earlier
    // ones.
    const int before = fired;
    clock.advance(pause - 1s);
    main.runUntilIdle();
    EXPECT_EQ(fired, before) << pause.count();
    clock.advance(1s);
    main.runUntilIdle();
    EXPECT_EQ(fired, before + 1) << pause.count();
  }
  // The five pauses are used up, so the sixth failure ends the retries and leaves no timer behind.
  retry->handleFailure(failure, [&] { ++fired; });
  EXPECT_TRUE(retry->gaveUp());
  EXPECT_FALSE(retry->hasPendingRetry());

  retry->reset();
  EXPECT_FALSE(retry->gaveUp());
  EXPECT_EQ(retry->attempts(), 0);
  // The attempts are back at 0 and the error is of the same kind as before, so it is the message
  // alone that makes it give up on the first failure.
  retry->handleFailure(UserFacingError::downloadFailed("the file isn’t on Hugging Face any more."), [] {});
  EXPECT_TRUE(retry->gaveUp()) << "a file gone from the hub is not retried";
  retry->reset();
  retry->handleFailure(failure, [&] { ++fired; });
  retry->reset();
  // 20 seconds is past the first pause of 10, so a timer that had survived the reset would have
  // fired and made the count 6.
  clock.advance(20s);
  main.runUntilIdle();
  EXPECT_EQ(fired, 5) << "a reset cancels the pending retry";
}

TEST(BackgroundRetry, MonitorReadingsAreHandedToTheMainExecutor) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  int made = 0;
  sys::NetworkPathMonitor::Handler report;
  // The factory keeps the handler and returns no monitor, so the test can send readings itself,
  // from whichever thread it likes.
  auto retry = std::make_shared<Orvane::BackgroundDownloadRetry>(main, clock, [&](sys::NetworkPathMonitor::Handler h) {
    ++made;
    report = std::move(h);
    return std::unique_ptr<sys::NetworkPathMonitor>();
  });
  int returns = 0;
  retry->onOnline = [&] { ++returns; };
  retry->start();
  retry->start();
  EXPECT_EQ(made, 1) << "one monitor, made when the watch starts";
  // After join() the reading has surely been reported, yet the main executor hasn't run. The state
  // may change only once it is pumped.
  std::thread([&] { report(false); }).join();
  EXPECT_TRUE(retry->isOnline()) << "the monitor's thread only hands the reading over";
  main.runUntilIdle();
  EXPECT_FALSE(retry->isOnline());
  report(true);
  main.runUntilIdle();
  EXPECT_TRUE(retry->isOnline());
  // Only the step from offline to online calls onOnline; the first reading, which went offline,
  // did not.
  EXPECT_EQ(returns, 1);
  // The reading is queued and the retry object destroyed before the queue runs, so the queued work
  // must not rely on the object still being there.
  report(false);
  retry.reset();
  main.runUntilIdle();  // a reading that outlives the retry object does nothing
}

TEST(BackgroundRetry, OfflineWaitsAndTheNetworkResumesOnlyOfflineFailures) {
  DownloadsFixture f;
  f.listen();
  // The text of an offline failure as it is kept with a job. It is compared with the stored error
  // later on, so it is taken from the error itself and not typed out.
  const std::string offline = UserFacingError(UserFacingError::Case::offline).message();
  // Three failed jobs: the upgrade download, one failed offline, one failed otherwise.
  f.hub.setFault("/owner/up/", {500, "no"});
  f.hub.setFault("/owner/off/", {500, "no"});
  f.hub.setFault("/owner/other/", {500, "no"});
  f.settings.onboardingUpgradeVariantID.set("up-q4");
  for (const auto* name : {"up", "off", "other"}) {
    f.state->flows().downloads.startDownload(f.variant(std::string(name) + "-q4", std::string("owner/") + name),
                                             std::nullopt);
  }
  // The job list can show the upgrade's failure before the retry has taken it.
  ASSERT_TRUE(f.pumpUntil([&] {
    int failed = 0;
    for (const auto& job : f.state->downloads.downloadJobs()) failed += job.state == DownloadState::failed;
    return failed == 3 && f.state->upgradeRetry().attempts() > 0;
  }));
  // Three jobs failed, but only the upgrade's failure counts as an attempt.
  EXPECT_EQ(f.state->upgradeRetry().attempts(), 1);
  const auto note = f.state->flows().downloads.upgradeDownloadNote();
  ASSERT_TRUE(note);
  ASSERT_TRUE(note->first.error);
  // The note is made of the display name, the job's own error and the promise to try again, in
  // that order.
  EXPECT_EQ(note->second,
            "owner/up Q4_K_M didn’t download yet. " + *note->first.error + " Orvane tries again by itself.");

  // Takes the place of the network monitor, so the test decides when the app is offline.
  f.state->upgradeRetry().networkReading(false);
  f.state->upgradeRetry().handleFailure(UserFacingError(UserFacingError::Case::offline), [] {});
  EXPECT_FALSE(f.state->upgradeRetry().hasPendingRetry()) << "offline and known: waits without a timer";
  // A failure while known to be offline is not counted, so waiting for the network doesn't use up
  // the pauses.
  EXPECT_EQ(f.state->upgradeRetry().attempts(), 1);
  EXPECT_NE(f.state->flows().downloads.upgradeDownloadNote()->second.find(
                " Orvane tries again by itself when the connection is back."),
            std::string::npos);
  // The second job failed offline, as the manager records it.
  f.settle();
  // Only the row for "off-q4" is changed, and directly in the database. The app's job list doesn't
  // know of it until the refresh below reads it again.
  f.database->write([&](sql::Connection& c) {
    c.execute("UPDATE download SET error = ? WHERE local_model_id = ?", offline, std::string("off-q4"));
  });
  auto refreshed = conc::spawn(f.main, f.state->flows().downloads.refreshDownloadJobs());
  ASSERT_TRUE(f.pumpUntil([&] { return refreshed.isDone(); }));
  ASSERT_EQ(f.jobOf("off-q4")->error, offline);

  // The reset clears the faults of all three repositories. The two that should resume are served
  // again, and "other" gets its fault back.
  f.hub.reset();
  for (const auto* name : {"up", "off"}) f.variant(std::string(name) + "-q4", std::string("owner/") + name);
  f.hub.setFault("/owner/other/", {500, "no"});
  // The manual clock is never moved in this test, so the downloads that follow come from this
  // reading and not from a timer. The attempts start again at 0.
  f.state->upgradeRetry().networkReading(true);
  EXPECT_EQ(f.state->upgradeRetry().attempts(), 0);
  ASSERT_TRUE(f.pumpUntil(
      [&] { return f.state->libraryModel("up-q4").has_value() && f.state->libraryModel("off-q4").has_value(); }));
  f.settle();
  EXPECT_EQ(f.jobOf("other-q4")->state, DownloadState::failed) << "failed for another reason: left alone";
  EXPECT_FALSE(f.state->flows().downloads.upgradeDownloadNote()) << "the upgrade model is in the library";
}

TEST(BackgroundRetry, NoteTextsAndDismissal) {
  DownloadsFixture f(false);
  f.settings.onboardingUpgradeVariantID.set("up");
  // A paused job gets its own wording, without a promise to try again.
  f.state->downloads.downloadJobs.set({plainJob("P", "up", DownloadState::paused, "Better")});
  EXPECT_EQ(f.state->flows().downloads.upgradeDownloadNote()->second, "Better didn’t download yet: it is paused.");
  // This job has no stored error, so the note goes straight from the name to the promise.
  f.state->downloads.downloadJobs.set({plainJob("P", "up", DownloadState::failed, "Better")});
  EXPECT_EQ(f.state->flows().downloads.upgradeDownloadNote()->second,
            "Better didn’t download yet. Orvane tries again by itself.");
  // Once the retry has given up, the promise is dropped from the note.
  f.state->upgradeRetry().gaveUp.set(true);
  EXPECT_EQ(f.state->flows().downloads.upgradeDownloadNote()->second, "Better didn’t download yet.");
  // Dismissing stores the upgrade's ID and not a plain flag. That is why a further failure of "up"
  // stays hidden while "next" gets a note again.
  f.state->flows().downloads.dismissUpgradeNote();
  EXPECT_EQ(f.settings.onboardingUpgradeNoteDismissedID(), "up");
  EXPECT_FALSE(f.state->flows().downloads.upgradeDownloadNote());
  f.handle({DownloadEvent::Failed{plainJob("P", "up", DownloadState::failed, "Better"),
                                  UserFacingError::downloadFailed("again")}});
  EXPECT_FALSE(f.state->flows().downloads.upgradeDownloadNote()) << "dismissal kept across failures";
  f.settings.onboardingUpgradeVariantID.set("next");
  f.state->downloads.downloadJobs.set({plainJob("N", "next", DownloadState::failed, "Next")});
  EXPECT_TRUE(f.state->flows().downloads.upgradeDownloadNote()) << "another upgrade model has its note";
}

TEST(BackgroundRetry, TimedRetryResumesOnlyTheSameFailedJob) {
  // A resume goes through the manager and refreshes the list from it; its
  // table is empty here, so an emptied list shows that a resume ran.
  for (const auto later : {DownloadState::failed, DownloadState::paused}) {
    // This test needs the manager, since the resume goes through it.
    DownloadsFixture f;
    f.settings.onboardingUpgradeVariantID.set("up");
    const auto job = plainJob("U", "up", DownloadState::failed);
    f.handle({DownloadEvent::Failed{job, UserFacingError::downloadFailed("the server answered 500.")}});
    ASSERT_TRUE(f.state->upgradeRetry().hasPendingRetry());
    // The list is replaced after the retry was set, so the timer meets either the failed job or
    // one that has been paused meanwhile.
    f.state->downloads.downloadJobs.set({plainJob("U", "up", later)});
    // One second short of the first pause of 10: the job must still be in the list.
    f.clock.advance(9s);
    f.settle();
    EXPECT_EQ(f.state->downloads.downloadJobs().size(), 1u);
    f.clock.advance(1s);
    f.settle();
    // The timer is spent in both cases, whether or not it resumed the job.
    EXPECT_FALSE(f.state->upgradeRetry().hasPendingRetry());
    EXPECT_EQ(f.state->downloads.downloadJobs().empty(), later == DownloadState::failed);
  }
}

TEST(NetworkActivity, CountsOverlappingRequestsAndEndsOnFailure) {
  DownloadsFixture f(false);
  // The clock is a parameter and not a capture. Parameters are kept in the coroutine's frame, but
  // captures live in the lambda object, which has to outlive the task.
  auto waitOn = [](conc::ManualClock& clock, conc::Duration d) -> conc::Task<int> {
    co_await conc::sleepFor(d, clock);
    co_return 1;
  };
  const auto count = [&] {
    const auto& map = f.state->downloads.networkActivity();
    const auto it = map.find(NetworkActivity::catalogue);
    // A kind with no request running has no entry in the map, so a missing entry is read as 0.
    return it == map.end() ? 0 : it->second;
  };
  auto first = conc::spawn(
      f.main, f.state->flows().network.withNetworkActivity(NetworkActivity::catalogue, waitOn(f.clock, 1s)));
  auto second = conc::spawn(
      f.main, f.state->flows().network.withNetworkActivity(NetworkActivity::catalogue, waitOn(f.clock, 2s)));
  // Starts both tasks and lets them run up to their sleep, so both are counted before the clock
  // moves.
  f.main.runUntilIdle();
  EXPECT_EQ(count(), 2);
  // At 1 second the first request is due and the second, due at 2, still waits: the count goes
  // from 2 to 1 and does not drop to nothing.
  f.clock.advance(1s);
  ASSERT_TRUE(f.pumpUntil([&] { return first.isDone(); }));
  EXPECT_EQ(count(), 1);
  f.clock.advance(1s);
  ASSERT_TRUE(f.pumpUntil([&] { return second.isDone(); }));
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());

  f.state->flows().network.endNetworkActivity(NetworkActivity::engines);
  EXPECT_TRUE(f.state->downloads.networkActivity().empty()) << "an end without a begin";

  auto failing = []() -> conc::Task<int> {
    throw std::runtime_error("no");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // while the arguments are made, before withNetworkActivity could count anything.
    co_return 0;
  };
  auto failed =
      conc::spawn(f.main, f.state->flows().network.withNetworkActivity(NetworkActivity::huggingFace, failing()));
  ASSERT_TRUE(f.pumpUntil([&] { return failed.isDone(); }));
  // The caller still gets the exception, and the count has ended all the same.
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());
}

TEST(NetworkActivity, CatalogueRefreshThroughTheStoreCountsAndKeepsTheCache) {
  auto& hub = sharedDownloadsHub();
  TestSupport::TempDirectory cache;
  sys::Log log([&] {
    sys::Log::Options o;
    o.folder = cache.path() / "logs";
    o.toStandardError = false;
    return o;
  }());
  // A small catalogue with one model and one variant, enough for a refresh to accept it.
  hub.setCatalogue(R"({"schema_version": 1, "generated_at": "2026-01-01T00:00:00Z", "min_app_version": "0.0.1",
    "memory_tiers": ["8"], "beginner_picks": {"8": {"chat": "small", "coding": "small", "both": "small"}},
    "models": [{"id": "small", "name": "Small", "params_b": 0.5, "variants": [
      {"id": "small-gguf", "engine": "llama.cpp", "hf_repo": "o/small-GGUF",
       "files": [{"path": "small-Q4_K_M.gguf", "size_bytes": 400000000}], "min_tier": "8"}]}]})");
  auto store = std::make_shared<CatalogKit::CatalogueStore>(
      CatalogKit::CatalogueStore::Configuration{hub.catalogueURL(), cache.path() / "catalogue", std::nullopt, 21600},
      http::Session::standard(), [] { return std::chrono::system_clock::now(); }, sys::Logger(log, "catalogue"));
  DownloadsFixture f(false, nullptr, store);
  int catalogueCounts = 0;
  const auto token = f.state->registrar().observe([&](std::string_view property) {
    if (property != "networkActivity") return;
    // Each change of the map adds 1 if the catalogue has an entry at that moment and 0 if not. The
    // start of the request adds 1 and its end adds 0, so one refresh gives 1.
    catalogueCounts += f.state->downloads.networkActivity().count(NetworkActivity::catalogue);
  });

  auto fetched = conc::spawn(f.main, f.state->flows().catalogue.refreshCatalogue(true));
  ASSERT_TRUE(f.pumpUntil([&] { return fetched.isDone(); }));
  const auto state = fetched.get();
  ASSERT_TRUE(state.catalogue);
  EXPECT_EQ(state.source, CatalogKit::CatalogueState::Source::network);
  EXPECT_EQ(catalogueCounts, 1) << "counted while the request ran";
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());

  // The server fails: the fetched copy stays and the failure is reported.
  hub.setFault(std::string(testsupport::TestHub::cataloguePath), {503, "down"});
  // The refresh asks the server again although a copy has just been fetched, which is how it meets
  // the fault.
  auto failed = conc::spawn(f.main, f.state->flows().catalogue.refreshCatalogue(true));
  ASSERT_TRUE(f.pumpUntil([&] { return failed.isDone(); }));
  const auto after = failed.get();
  // The catalogue equals the one from the first refresh, so the caller gets a usable copy together
  // with the error.
  EXPECT_EQ(after.catalogue, state.catalogue);
  EXPECT_TRUE(after.lastError);
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());
  // The hub is shared by the whole program, so the fault and the catalogue are taken off it before
  // the next test.
  hub.reset();
}

TEST(NetworkActivity, RepositoryDetailEndsItsCount) {
  auto& hub = sharedDownloadsHub();
  auto client = std::make_shared<CatalogKit::HFClient>(
      hub.baseURL(), http::Session::standard(), [] { return std::optional<std::string>(); },
      [] { return std::chrono::system_clock::now(); }, 600);
  DownloadsFixture f(false, client);
  // Only the repository's detail is set here, no files. The config is therefore absent from the
  // result, and the call still succeeds.
  hub.setRepoDetail("owner/known", testsupport::HubFixtures::repoDetailReply("owner/known"));
  auto found = conc::spawn(f.main, f.state->flows().catalogue.repositoryDetail("owner/known"));
  ASSERT_TRUE(f.pumpUntil([&] { return found.isDone(); }));
  const auto [detail, config] = found.get();
  EXPECT_FALSE(config) << "no config.json served: not an error";
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());

  auto missing = conc::spawn(f.main, f.state->flows().catalogue.repositoryDetail("owner/unknown-repo"));
  ASSERT_TRUE(f.pumpUntil([&] { return missing.isDone(); }));
  // An unknown repository is an error for the caller, unlike a missing config, and its request
  // must leave the count all the same.
  EXPECT_ANY_THROW(missing.get());
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());
}

}  // namespace downloadsflowtest
