/*
 * Builds a root state over a real database, model library and, on request, download manager, and
 * supplies the records that tests put in it. A test calls make() first, since the other members
 * that use the state expect it to exist, then listen() if it needs download events, and pump() to
 * wait for results. Network requests go to one hub shared by the whole test program unless make()
 * is given another address. The destructor winds the work down in the reverse direction, pumping
 * the same executor.
 */
#include "ModelsFixture.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <CatalogKit/HFClient.hpp>
#include <DownloadKit/DownloadManager.hpp>
#include <http/Session.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <sql/Database.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "support/TestHub.hpp"

namespace ModelsTest {

// Made at the first call and never deleted, so the hub stays valid for code that still runs while
// the program's statics are destroyed.
testsupport::TestHub& hub() {
  static testsupport::TestHub* shared = [] {
    auto* made = new testsupport::TestHub();
    ::setenv("HF_ENDPOINT", made->baseURL().c_str(), 1);
    return made;
  }();
  return *shared;
}

namespace {

// The hub is made before the first test, so that every reader of the default
// hub address (which is read once, at its first use) finds HF_ENDPOINT
// pointing at it, whichever test of the program runs first.
class TestHubEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { hub(); }
};

// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] auto* const testHubEnvironment = ::testing::AddGlobalTestEnvironment(new TestHubEnvironment);

}  // namespace

Fixture::Fixture() = default;

Fixture::~Fixture() {
  // Requests still in flight hold the root state and resume on the main
  // executor: let them end first.
  if (state) pump([&] { return state->downloads.networkActivity().empty(); }, 5000);
  // cancel() only asks the listener to end; the pump gives its coroutine the turns it needs to
  // finish while the state still exists.
  if (listener) {
    listener->cancel();
    pump([&] { return listener->isDone(); }, 5000);
  }
  if (manager) manager->suspendForQuit();
  main.runUntilIdle();
}

// Without the manager, `manager` stays null and the state gets no downloads service. The manager's
// hub is the shared one even when `hubURL` sends the catalogue client elsewhere.
void Fixture::make(bool withManager, std::optional<std::string> hubURL) {
  database = std::make_shared<sql::Database>(Orvane::openAppDatabase(home() / "orvane.sqlite"));
  library = std::make_shared<StorageKit::ModelLibrary>(*database);
  if (withManager) {
    auto config = DownloadKit::DownloadManager::Configuration{};
    config.hubURL = hub().baseURL();
    // Reports 2^40 bytes (1 TiB) free for every path, so results do not depend on the room on the
    // test machine's disk.
    config.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
    config.volume = &DownloadKit::DownloadManager::volumeOf;
    config.retryDelays = {};
    manager = std::make_shared<DownloadKit::DownloadManager>(*database, *library, config);
  }
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(home() / "orvane"));
  state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .database = database,
      .hardware = std::make_shared<HardwareKit::HardwareSnapshot>(hardware),
      .library = library,
      .hfClient = std::make_shared<CatalogKit::HFClient>(
          hubURL.value_or(hub().baseURL()), http::Session::standard(), [] { return std::optional<std::string>(); },
          [] { return std::chrono::system_clock::now(); }, 0),
      .downloads = manager,
      .modelsRoot = StorageKit::ModelsRoot(home() / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
}

// Main is drained before each check, so `done` sees the effects of work that the Qt events have
// just queued. Returns false when the time runs out first.
bool Fixture::pump(const std::function<bool()>& done, int milliseconds) {
  return processEventsUntil(
      [&] {
        main.runUntilIdle();
        return done();
      },
      milliseconds);
}

void Fixture::listen() {
  listener = state->flows().downloads.listenToDownloadEvents();
  main.runUntilIdle();
}

void Fixture::setPower(bool power) { settings.mode.set(power ? Orvane::AppMode::power : Orvane::AppMode::beginner); }

// variant("a", "mlx", 10) gives format "mlx", repo "owner/a" and one 10-byte file "a.gguf"; the
// file name ends in .gguf for every engine. The format is compared before `engine` is moved from.
CatalogKit::CatalogueVariant Fixture::variant(std::string id, std::string engine, std::uint64_t bytes,
                                              std::optional<std::string> quant) {
  CatalogKit::CatalogueVariant v;
  v.id = std::move(id);
  v.format = engine == "mlx" ? "mlx" : "gguf";
  v.engine = std::move(engine);
  v.quant = std::move(quant);
  v.hfRepo = "owner/" + v.id;
  v.files = {{v.id + ".gguf", bytes, std::nullopt}};
  return v;
}

CatalogKit::CatalogueModel Fixture::model(std::string id, std::vector<CatalogKit::CatalogueVariant> variants) {
  CatalogKit::CatalogueModel m;
  // Reads `id` before the next line moves it away.
  m.name = "Model " + id;
  m.id = std::move(id);
  m.shortDescription = "A model for tests.";
  m.recommended = true;
  m.variants = std::move(variants);
  return m;
}

// The first variant becomes the entry's choice. A fit is stored only beside a variant, so for a
// model without variants `fit` is dropped.
CatalogKit::CatalogueEntry Fixture::entry(CatalogKit::CatalogueModel model, std::optional<FitKit::FitLabel> fit) {
  CatalogKit::CatalogueEntry e;
  if (!model.variants.empty()) e.variant = model.variants.front();
  if (fit && e.variant) {
    CatalogKit::PreDownloadFit f;
    f.result.label = *fit;
    f.tokensPerSecond = 20;
    e.fit = f;
  }
  e.model = std::move(model);
  return e;
}

// Sizes {5, 7} give the files part0.gguf and part1.gguf. The state is set directly on the record;
// no manager knows of the job.
DownloadKit::DownloadJob Fixture::job(std::string localModelID, DownloadKit::DownloadState state,
                                      std::vector<std::uint64_t> fileSizes) {
  std::vector<DownloadKit::DownloadFile> files;
  for (std::size_t i = 0; i < fileSizes.size(); ++i)
    files.push_back(DownloadKit::DownloadFile::huggingFace("owner/repo", "part" + std::to_string(i) + ".gguf",
                                                           fileSizes[i], std::nullopt, false, "main",
                                                           "http://127.0.0.1:1"));
  DownloadKit::DownloadRequest request(localModelID, "Model " + localModelID, "owner/repo", files, "/tmp/models/x", {});
  DownloadKit::DownloadJob j(request, std::chrono::system_clock::now());
  j.state = state;
  return j;
}

StorageKit::LocalModel Fixture::localModel(std::string id, OrvaneCore::ModelCapabilities capabilities) {
  StorageKit::LocalModel m;
  m.id = std::move(id);
  m.displayName = m.id;
  m.capabilities = capabilities;
  return m;
}

void Fixture::markLoaded(const std::string& id) {
  EngineKit::LoadedModel loaded;
  loaded.request.modelID = OrvaneCore::OrvaneModelID(id);
  // The list is copied, extended and set as a whole, so earlier loaded models stay; marking the
  // same id twice lists it twice.
  auto all = state->models.loadedModels();
  all.push_back(loaded);
  state->models.loadedModels.set(all);
}

// Without a document the entries are still set, which lets a test have entries while the catalogue
// itself is empty.
void Fixture::setCatalogue(std::vector<CatalogKit::CatalogueEntry> entries, bool withDocument) {
  CatalogKit::CatalogueState catalogue;
  if (withDocument) catalogue.catalogue = CatalogKit::Catalogue{};
  state->downloads.catalogue.set(catalogue);
  state->downloads.catalogueEntries.set(std::move(entries));
}

}  // namespace ModelsTest
