/*
 * Runs whole download jobs against a test hub and checks what they leave behind. The fixture opens
 * one migrated database in a temporary directory, builds the download store and the model library
 * on it, and hands both to runJob through env. A test inserts a job row, runs it by id on the pool
 * and then compares the row, the recorded events, the files and the hub's request list. Events
 * arrive from pool threads, so they are read and written under the mutex, while the atomic
 * cancelling flag turns a cancelled run from a pause into a removal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <DownloadKit/DownloadMigrations.hpp>
#include <DownloadKit/DownloadPaths.hpp>
#include <sys/Sha256.hpp>
#include <DownloadKit/JobRun.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <sql/Migrator.hpp>

#include "StorageKit/ModelFixtures.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

using namespace DownloadKit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string bytesText(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class JobRunTest : public testing::Test {
 protected:
  JobRunTest() {
    auto db = sql::Database::open(dir.path() / "orvane.sqlite");
    // Store and library share one database, so both sets of migrations are registered before the
    // single migrate call, and neither object is built until the tables exist.
    sql::Migrator migrator;
    StorageKit::LibraryMigrations::registerMigrations(migrator);
    DownloadMigrations::registerMigrations(migrator);
    migrator.migrate(db);
    store.emplace(db);
    // Fixed answers about volumes keep the library's behaviour independent of the disks of the
    // machine running the tests.
    StorageKit::VolumeEnvironment volumes;
    volumes.volumeUUID = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
    volumes.isMounted = [](const fs::path&) { return true; };
    library.emplace(db, StorageKit::ModelLibrary::ChangeCallback{}, volumes);

    StorageKitTests::GGUFModel model;
    model.str("general.architecture", "llama").str("general.name", "Tiny");
    // The pause test cuts transfers after 50'000 bytes, so the model has to be longer than that
    // for a partial file to remain.
    modelBytes = bytesText(model.bytes(200'000));
    StorageKitTests::GGUFModel projector;
    projector.str("general.type", "mmproj");
    projectorBytes = bytesText(projector.bytes());
    hub.setFile("owner/tiny", "main", "tiny.gguf", modelBytes);
    hub.setFile("owner/tiny", "main", "mmproj.gguf", projectorBytes);

    // env holds plain pointers into the two optionals. Both must stay filled, and must not be
    // emplaced again, while a job runs.
    env.store = &*store;
    env.library = &*library;
    env.emit = [this](const DownloadEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    env.cancelRequested = [this](const std::string&) { return cancelling.load(); };
    // No waits for a retry by default. The pause test puts in one delay and steers it with a
    // manual clock.
    env.retryDelays = {};
  }

  // The declared size comes from the bytes passed here, not from what the hub holds, so a test can
  // announce the model and serve something else. Leaving out the digest means no checksum is
  // expected.
  DownloadFile hubFile(const std::string& path, const std::string& bytes, bool projector,
                       std::optional<std::string> digest = std::nullopt) {
    return DownloadFile::huggingFace("owner/tiny", path, bytes.size(), std::move(digest), projector, "main",
                                     hub.baseURL());
  }

  // The destination is the same for every job, so two jobs in one test share models/tiny and
  // differ by id. The returned job is a snapshot from before the run; later state has to be read
  // from the store by its id.
  DownloadJob enqueue(std::vector<DownloadFile> files) {
    DownloadRequest r("tiny", "Tiny", "owner/tiny", std::move(files), dir.path() / "models" / "tiny", {});
    DownloadJob job(r, std::chrono::system_clock::now());
    store->insert(job);
    return job;
  }

  // Blocks until the job has ended, so a test can check the row and files straight afterwards.
  void run(const std::string& id) { conc::spawn(pool, runJob(id, env)).get(); }

  // Keeps the order of emission and skips the other event kinds, so the result reads as the job's
  // path through its states.
  std::vector<std::string> changedStates() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* c = std::get_if<DownloadEvent::Changed>(&e.value)) out.emplace_back(rawValue(c->job.state));
    return out;
  }

  // Returns copies taken under the lock, which lets a test look at them without holding it.
  template <class T>
  std::vector<T> eventsOf() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }

  // Declared first and so destroyed last: the store and library built on the database inside it
  // are gone before the directory is.
  TestSupport::TempDirectory dir;
  testsupport::TestHub hub;
  std::optional<DownloadStore> store;
  std::optional<StorageKit::ModelLibrary> library;
  JobEnvironment env;
  conc::ThreadPool pool{2};
  std::string modelBytes, projectorBytes;
  std::mutex mutex;
  std::vector<DownloadEvent> events;
  std::atomic<bool> cancelling{false};
};

}  // namespace

TEST_F(JobRunTest, GGUFWithProjectorEndToEnd) {
  // The hash function works on a file, so the bytes go through a scratch file that each call
  // overwrites. The temporary stream closes at the end of its statement, which puts the bytes on
  // disk before they are hashed.
  auto digest = [&](const std::string& bytes) {
    auto f = dir.path() / "digest-input";
    std::ofstream(f, std::ios::binary) << bytes;
    return sys::sha256FileHex(f);
  };
  auto job = enqueue({hubFile("mmproj.gguf", projectorBytes, true, digest(projectorBytes)),
                      hubFile("tiny.gguf", modelBytes, false, digest(modelBytes))});
  run(job.id);

  auto row = store->job(job.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, DownloadState::done) << row->error.value_or("");
  EXPECT_EQ(row->receivedBytes, modelBytes.size() + projectorBytes.size());
  // currentFile ends as the number of finished files: 2 here, and 1 for the single-file job whose
  // registration fails below.
  EXPECT_EQ(row->currentFile, 2);
  // Each of the two files brings "running" and then "verifying"; a third "running" follows the
  // last check before the job is "done".
  EXPECT_EQ(changedStates(),
            (std::vector<std::string>{"running", "verifying", "running", "verifying", "running", "done"}));
  auto completed = eventsOf<DownloadEvent::Completed>();
  ASSERT_EQ(completed.size(), 1u);
  auto dest = dir.path() / "models" / "tiny";
  // The file flagged as projector becomes the model's mmprojPath and gives it vision, although it
  // was listed before the model itself.
  EXPECT_EQ(completed[0].model.mmprojPath, (dest / "mmproj.gguf").string());
  EXPECT_TRUE(completed[0].model.capabilities.vision);
  EXPECT_EQ(library->model("tiny"), completed[0].model);
  EXPECT_EQ(digest(modelBytes), sys::sha256FileHex(dest / "tiny.gguf"));
  EXPECT_FALSE(fs::exists(dest / ".partial"));
  EXPECT_FALSE(eventsOf<DownloadEvent::Progress>().empty());
}

TEST_F(JobRunTest, ChecksumMismatchDeletesThePartialFileAndFails) {
  // 64 hexadecimal digits have the form of a SHA-256 digest, so the job gets as far as comparing
  // it with the real one.
  auto job = enqueue({hubFile("tiny.gguf", modelBytes, false, std::string(64, 'A'))});
  run(job.id);
  auto row = store->job(job.id);
  EXPECT_EQ(row->state, DownloadState::failed);
  EXPECT_EQ(row->error,
            "The downloaded file didn't match the expected checksum, so it was deleted. Try downloading again.");
  EXPECT_FALSE(fs::exists(partialFolder(job.request, job.id) / "tiny.gguf"));
  // The row shows what is on disk (nothing), not the full bar of the transfer.
  EXPECT_EQ(row->receivedBytes, 0u);
  EXPECT_EQ(row->fraction(), 0.0);
  // A mismatch must not start another transfer by itself.
  EXPECT_EQ(hub.requestCount(), 1u);
  ASSERT_EQ(eventsOf<DownloadEvent::Failed>().size(), 1u);
  // The event carries the reset count too, so a listener and a reader of the row see the same
  // figure.
  EXPECT_EQ(eventsOf<DownloadEvent::Failed>().front().job.receivedBytes, 0u);
}

TEST_F(JobRunTest, FailuresReachTheRow) {
  struct Case {
    std::function<void()> arrange;
    std::function<DownloadFile()> file;
    // The start of the expected message, since some messages go on with details that aren't pinned
    // down here.
    std::string error;
  };
  const Case cases[] = {
      {[&] {
         hub.setFault("/owner", {404, "gone"});
       },
       [&] { return hubFile("tiny.gguf", modelBytes, false); },
       "The download failed: the file isn’t on Hugging Face any more."},
      {[&] {
         hub.setFault("/owner", {401, "no"});
       },
       [&] { return hubFile("tiny.gguf", modelBytes, false); },
       "owner/tiny needs you to accept its licence on Hugging Face and add a Hugging Face token in Settings."},
      {[&] { env.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(1000); }; },
       [&] { return hubFile("tiny.gguf", modelBytes, false); }, "Not enough free disk space: this needs about "},
      {[] {},
       [&] {
         return DownloadFile{hub.baseURL() + "/x", "../x.gguf", 5, {}, false};
       },
       "The download failed: the file path \"../x.gguf\" has a \"..\" piece."},
      {[] {}, [&] { return hubFile("tiny.gguf", "not a model at all", false); },
       "The download failed: the downloaded file isn’t a model Orvane can read ("},
  };
  for (const auto& c : cases) {
    // A fault or a free-space answer left over from one case would decide the next one, so both
    // are cleared before arrange runs.
    hub.reset();
    hub.setFile("owner/tiny", "main", "tiny.gguf", modelBytes);
    env.freeSpace = nullptr;
    c.arrange();
    // This case is recognised by its message. The hub then serves the same 18 bytes whose length
    // the file declares, so the size fits and the failure comes from reading the model.
    if (c.error.find("Orvane can read") != std::string::npos)
      hub.setFile("owner/tiny", "main", "tiny.gguf", "not a model at all");
    auto job = enqueue({c.file()});
    run(job.id);
    auto row = store->job(job.id);
    EXPECT_EQ(row->state, DownloadState::failed);
    // rfind from position 0 can match only at the start, so a result of 0 means that the message
    // begins with c.error.
    EXPECT_EQ(row->error.value_or("").rfind(c.error, 0), 0u) << row->error.value_or("");
  }
  // From models/tiny, "../x.gguf" would land here.
  EXPECT_FALSE(fs::exists(dir.path() / "models" / "x.gguf"));
}

TEST_F(JobRunTest, RegistrationThatFailedOnceFinishesOnTheNextRun) {
  // The hub first serves bytes the library refuses, of the model's size.
  std::string junk(modelBytes.size(), 'j');
  hub.setFile("owner/tiny", "main", "tiny.gguf", junk);
  // With no digest and a matching size, the junk passes the transfer, and it is registration that
  // refuses it.
  auto job = enqueue({hubFile("tiny.gguf", modelBytes, false)});
  run(job.id);
  auto failed = store->job(job.id);
  ASSERT_EQ(failed->state, DownloadState::failed);
  EXPECT_EQ(failed->currentFile, 1);
  auto placed = dir.path() / "models" / "tiny" / "tiny.gguf";
  ASSERT_TRUE(fs::exists(placed));
  EXPECT_FALSE(fs::exists(partialFolder(job.request, job.id)));

  // The file in place becomes readable (as if the library's refusal had
  // passed); the retry finds it already moved and registers it.
  std::ofstream(placed, std::ios::binary | std::ios::trunc) << modelBytes;
  hub.clearRequests();
  run(job.id);
  auto row = store->job(job.id);
  EXPECT_EQ(row->state, DownloadState::done) << row->error.value_or("");
  // Requests were cleared before the second run, so zero means that nothing was downloaded again.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(library->model("tiny"));
}

TEST_F(JobRunTest, PauseAndCancelOfARunningJob) {
  hub.setCutAfter(50'000);
  env.retryDelays = {30s};
  conc::ManualClock clock;
  // env keeps a pointer to this local clock, so both runs that are cancelled below are waited for
  // with get() before the test ends.
  env.clock = &clock;
  auto job = enqueue({hubFile("tiny.gguf", modelBytes, false)});
  auto handle = conc::spawn(pool, runJob(job.id, env));
  // Blocks until the job sits in its retry wait, so that the cancel arrives at a known point. The
  // 30 s never pass on the manual clock.
  clock.waitForPendingTimers(1);  // waiting to retry, with the note on the row
  EXPECT_EQ(store->job(job.id)->error, "Connection problem. Trying again in 30 s (try 1 of 1)");
  // cancelling is still false, so this cancel means pause: the row and the partial file stay for a
  // later run.
  handle.cancel();
  handle.get();
  auto row = store->job(job.id);
  EXPECT_EQ(row->state, DownloadState::paused);
  auto partialFile = partialFolder(job.request, job.id) / "tiny.gguf";
  EXPECT_EQ(fs::file_size(partialFile), 50'000u);

  // Resumed: it goes on from the partial file with a range.
  hub.setCutAfter(std::nullopt);
  hub.clearRequests();
  run(job.id);
  EXPECT_EQ(store->job(job.id)->state, DownloadState::done);
  ASSERT_EQ(hub.requests().size(), 1u);
  // The 50'000 bytes on disk are offsets 0 to 49'999, so the next one wanted is 50'000.
  EXPECT_EQ(hub.requests()[0].headers.get("Range"), "bytes=50000-");

  // Cancelled for removal: row and partial folder go.
  hub.setCutAfter(50'000);
  auto second = enqueue({hubFile("tiny.gguf", modelBytes, false)});
  auto h2 = conc::spawn(pool, runJob(second.id, env));
  clock.waitForPendingTimers(1);
  // Must be set before the cancel. A job that unwinds with the flag still false is paused and
  // keeps its row.
  cancelling = true;
  h2.cancel();
  h2.get();
  EXPECT_FALSE(store->job(second.id));
  EXPECT_FALSE(fs::exists(partialFolder(second.request, second.id)));
  EXPECT_EQ(eventsOf<DownloadEvent::Removed>().size(), 1u);
}

TEST_F(JobRunTest, RemovalTouchesOnlyTheJobsOwnPartialFolder) {
  auto job = enqueue({hubFile("tiny.gguf", modelBytes, false)});
  auto dest = dir.path() / "models" / "tiny";
  auto outside = dir.path() / "keep";
  fs::create_directories(outside);
  std::ofstream(outside / "file") << "keep";
  fs::create_directories(dest);
  // Following this link while deleting would reach the files in "keep".
  fs::create_symlink(outside, dest / ".partial");  // a symbolic-linked staging folder
  removeJob(job, env);
  EXPECT_TRUE(fs::exists(outside / "file"));
  EXPECT_FALSE(store->job(job.id));

  auto odd = enqueue({hubFile("tiny.gguf", modelBytes, false)});
  // partialFolder takes the id, so ".." pieces in it could lead out of the job's own folder. Only
  // this copy changes; the stored row keeps its real id.
  odd.id = "../../keep";
  removeJob(odd, env);
  EXPECT_TRUE(fs::exists(outside / "file"));
}
