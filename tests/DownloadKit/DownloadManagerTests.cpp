#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <DownloadKit/DownloadManager.hpp>
#include <DownloadKit/DownloadMigrations.hpp>
#include <DownloadKit/DownloadPaths.hpp>
#include <sys/Sha256.hpp>
#include <sql/Migrator.hpp>

#include "StorageKit/ModelFixtures.hpp"
#include "orvane_mlx_helper/ChildProcess.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

using namespace DownloadKit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class DownloadManagerTest : public testing::Test {
 protected:
  DownloadManagerTest() {
    db = sql::Database::open(dir.path() / "orvane.sqlite");
    sql::Migrator migrator;
    StorageKit::LibraryMigrations::registerMigrations(migrator);
    DownloadMigrations::registerMigrations(migrator);
    migrator.migrate(*db);
    StorageKit::VolumeEnvironment volumes;
    volumes.volumeUUID = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
    volumes.isMounted = [](const fs::path&) { return true; };
    library.emplace(*db, StorageKit::ModelLibrary::ChangeCallback{}, volumes);
    StorageKitTests::GGUFModel model;
    model.str("general.architecture", "llama");
    auto bytes = model.bytes(100'000);
    modelBytes.assign(bytes.begin(), bytes.end());
    for (const char* name : {"a", "b", "c"}) hub.setFile(std::string("owner/") + name, "main", "m.gguf", modelBytes);
    config.clock = &clock;
    config.retryDelays = {30s};
  }

  void make(std::int64_t limit = 1) {
    config.maxConcurrent = limit;
    manager = std::make_unique<DownloadManager>(*db, *library, config);
    listener = manager->events();
  }

  DownloadRequest request(const std::string& name) {
    auto file = DownloadFile::huggingFace("owner/" + name, "m.gguf", modelBytes.size(), std::nullopt, false, "main",
                                          hub.baseURL());
    return DownloadRequest(name, name, "owner/" + name, {file}, dir.path() / "models" / name, {});
  }

  DownloadState stateOf(const std::string& id) { return manager->job(id)->state; }

  // Waits until the job's row reaches the state (the runs are on other threads).
  bool reaches(const std::string& id, DownloadState state) {
    for (int i = 0; i < 2000; ++i) {
      auto row = manager->job(id);
      if (row && row->state == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TestSupport::TempDirectory dir;
  testsupport::TestHub hub;
  std::optional<sql::Database> db;
  std::optional<StorageKit::ModelLibrary> library;
  conc::ManualClock clock;
  DownloadManager::Configuration config;
  std::string modelBytes;
  std::unique_ptr<DownloadManager> manager;
  std::shared_ptr<DownloadEventQueue> listener;
};

}  // namespace

TEST_F(DownloadManagerTest, QueuedJobsRunAfterStartAndFinish) {
  make();
  auto job = manager->enqueue(request("a"));
  EXPECT_EQ(stateOf(job.id), DownloadState::queued);  // not started yet
  manager->start();
  manager->start();  // a second start does nothing
  ASSERT_TRUE(reaches(job.id, DownloadState::done));
  manager->waitUntilIdle();
  EXPECT_TRUE(fs::exists(dir.path() / "models" / "a" / "m.gguf"));
  bool completed = false;
  for (const auto& e : listener->drain())
    if (std::holds_alternative<DownloadEvent::Completed>(e.value)) completed = true;
  EXPECT_TRUE(completed);

  // Clearing finished rows keeps the model files.
  manager->clearFinished();
  EXPECT_TRUE(manager->jobs().empty());
  EXPECT_TRUE(fs::exists(dir.path() / "models" / "a" / "m.gguf"));
}

// A row that cannot be read is moved aside as it stands and announced; the
// list and the queue go on with the other rows.
TEST_F(DownloadManagerTest, AnUnreadableRowIsSetAsideAndTheOthersRun) {
  make();
  const auto first = manager->enqueue(request("a"));
  const auto second = manager->enqueue(request("b"));
  db->write([&](sql::Connection& c) {
    c.execute("UPDATE download SET request_json = '{\"files\": 5}' WHERE id = ?", first.id);
  });
  const auto listed = manager->jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().id, second.id);
  manager->start();
  ASSERT_TRUE(reaches(second.id, DownloadState::done));
  manager->waitUntilIdle();
  EXPECT_FALSE(manager->job(first.id));
  const auto kept = db->read([&](sql::Connection& c) {
    return c.fetchValue<std::string>("SELECT request_json FROM download_set_aside WHERE id = ?", first.id);
  });
  EXPECT_EQ(kept, "{\"files\": 5}");
  std::vector<std::string> setAside;
  for (const auto& e : listener->drain())
    if (const auto* aside = std::get_if<DownloadEvent::SetAside>(&e.value)) setAside.push_back(aside->id);
  EXPECT_EQ(setAside, std::vector<std::string>{first.id});
}

TEST_F(DownloadManagerTest, LimitsPauseResumeCancelAndQuit) {
  hub.setCutAfter(10'000);  // every run stays in its retry wait
  make(1);
  manager->start();
  auto a = manager->enqueue(request("a"));
  auto b = manager->enqueue(request("b"));
  ASSERT_TRUE(reaches(a.id, DownloadState::running));
  clock.waitForPendingTimers(1);
  EXPECT_EQ(stateOf(b.id), DownloadState::queued);  // limit 1, oldest first

  manager->setMaxConcurrent(2);
  ASSERT_TRUE(reaches(b.id, DownloadState::running));
  clock.waitForPendingTimers(2);
  manager->setMaxConcurrent(1);  // stops nothing
  EXPECT_EQ(stateOf(a.id), DownloadState::running);
  EXPECT_EQ(stateOf(b.id), DownloadState::running);

  // Pausing a running job; enqueueing its model again resumes it without a new row.
  manager->pause(a.id);
  ASSERT_TRUE(reaches(a.id, DownloadState::paused));
  EXPECT_TRUE(fs::exists(partialFolder(a.request, a.id)));

  // Cancelling a queued job removes it; a paused one too.
  auto c = manager->enqueue(request("c"));
  EXPECT_EQ(stateOf(c.id), DownloadState::queued);
  manager->pause(c.id);
  EXPECT_EQ(stateOf(c.id), DownloadState::paused);
  manager->cancel(c.id);
  EXPECT_FALSE(manager->job(c.id));

  // Quit: the running job is queued again, the one paused by the user stays paused.
  manager->suspendForQuit();
  EXPECT_EQ(stateOf(b.id), DownloadState::queued);
  EXPECT_EQ(stateOf(a.id), DownloadState::paused);

  auto again = manager->enqueue(request("a"));
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(manager->jobs().size(), 2u);
  EXPECT_EQ(stateOf(a.id), DownloadState::queued);

  // A new manager over the same file after a crash: running rows are queued at start.
  manager.reset();
  db->write([](sql::Connection& c) { c.execute("UPDATE download SET state = 'running'"); });
  hub.setCutAfter(std::nullopt);
  make(2);
  manager->start();
  ASSERT_TRUE(reaches(a.id, DownloadState::done));
  ASSERT_TRUE(reaches(b.id, DownloadState::done));
}

TEST_F(DownloadManagerTest, EnqueueRefusesBeforeWriting) {
  config.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(499'999'999); };
  make();
  EXPECT_THROW(manager->enqueue(request("a")), OrvaneCore::UserFacingError);
  auto bad = request("a");
  bad.files.push_back(DownloadFile{hub.baseURL() + "/x", "a/../../x", 1, {}, false});
  try {
    manager->enqueue(bad);
    ADD_FAILURE();
  } catch (const OrvaneCore::UserFacingError& e) {
    EXPECT_NE(e.message().find("a/../../x"), std::string::npos);
  }
  auto none = request("a");
  none.files.clear();
  EXPECT_THROW(manager->enqueue(none), OrvaneCore::UserFacingError);
  EXPECT_TRUE(manager->jobs().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "models"));
}

TEST_F(DownloadManagerTest, ALaggingListenerKeepsTheNewest256) {
  make();
  auto job = manager->enqueue(request("a"));
  for (int i = 0; i < 150; ++i) {
    manager->pause(job.id);
    manager->resume(job.id);
  }
  auto events = listener->drain();
  ASSERT_EQ(events.size(), 256u);
  auto* last = std::get_if<DownloadEvent::Changed>(&events.back().value);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->job.state, DownloadState::queued);
}

TEST_F(DownloadManagerTest, OtherRunningJobsOnTheSameVolumeCountAgainstFreeSpace) {
  hub.setCutAfter(10'000);
  const std::uint64_t size = modelBytes.size();
  // Enough for one job's file with a little to spare, not for two.
  config.freeSpace = [size](const fs::path&) { return DownloadLimits::requiredSpace(size).value() + 1000; };
  std::string otherVolume = "b";
  config.volume = [&otherVolume](const fs::path& folder) -> std::optional<std::uint64_t> {
    return folder.filename() == otherVolume ? 2 : 1;
  };
  make(2);
  manager->start();
  auto a = manager->enqueue(request("a"));
  clock.waitForPendingTimers(1);            // a runs and still lacks most of its file
  auto b = manager->enqueue(request("b"));  // another volume: a is not counted
  clock.waitForPendingTimers(2);
  EXPECT_EQ(stateOf(b.id), DownloadState::running);
  manager->cancel(b.id);
  ASSERT_TRUE(reaches(a.id, DownloadState::running));
  for (int i = 0; i < 200 && manager->job(b.id); ++i) std::this_thread::sleep_for(5ms);

  auto c = manager->enqueue(request("c"));  // same volume as a: refused at its first file
  ASSERT_TRUE(reaches(c.id, DownloadState::failed));
  EXPECT_EQ(manager->job(c.id)->error.value_or("").rfind("Not enough free disk space", 0), 0u);
  EXPECT_EQ(DownloadManager::volumeOf(dir.path() / "not" / "yet"), DownloadManager::volumeOf(dir.path()));
}

// A download program killed with SIGKILL mid-file leaves its row running and
// its partial file behind; a new process on the same database picks the job
// up, asks for the rest with a Range request from the partial file's length,
// and the finished file equals the source.
TEST(DownloadProgram, AKilledDownloadResumesInANewProcessFromThePartialFile) {
  TestSupport::TempDirectory dir;
  testsupport::TestHub hub;
  StorageKitTests::GGUFModel model;
  model.str("general.architecture", "llama");
  const auto raw = model.bytes(400'000);
  const std::string bytes(raw.begin(), raw.end());
  hub.setFile("owner/slow", "main", "slow.gguf", bytes);
  const fs::path source = dir.path() / "source.gguf";
  std::ofstream(source, std::ios::binary) << bytes;
  const std::string digest = sys::sha256FileHex(source);
  const fs::path database = dir.path() / "orvane.sqlite", folder = dir.path() / "models" / "slow";

  // About 200 KB/s, so the first process is killed with the file half there.
  hub.setPace(std::pair{std::size_t{4096}, 20ms});
  fs::path partial;
  {
    HelperTests::ChildProcess first(ORVANE_DOWNLOAD_PROGRAM,
                                    {database.string(), "enqueue", hub.baseURL(), "owner/slow", "slow.gguf",
                                     std::to_string(bytes.size()), digest, folder.string()});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (partial.empty() && fs::exists(folder / ".partial"))
        for (const auto& entry : fs::recursive_directory_iterator(folder / ".partial"))
          if (entry.path().filename() == "slow.gguf") partial = entry.path();
      std::error_code ec;
      if (!partial.empty() && fs::file_size(partial, ec) >= 100'000) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << first.standardError();
      std::this_thread::sleep_for(5ms);
    }
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(), -1);
  }
  const std::uint64_t kept = fs::file_size(partial);
  ASSERT_LT(kept, bytes.size());

  hub.setPace(std::nullopt);
  hub.clearRequests();
  HelperTests::ChildProcess second(ORVANE_DOWNLOAD_PROGRAM, {database.string(), "resume"});
  ASSERT_EQ(second.wait(60s), 0) << second.standardError() << second.standardOutput();
  EXPECT_NE(second.standardOutput().find(" done "), std::string::npos) << second.standardOutput();
  std::vector<std::string> ranges;
  for (const auto& seen : hub.requests())
    if (seen.path == "/owner/slow/resolve/main/slow.gguf") ranges.push_back(seen.headers.get("Range").value_or("none"));
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  EXPECT_EQ(sys::sha256FileHex(folder / "slow.gguf"), digest);
  EXPECT_FALSE(fs::exists(folder / ".partial"));
}
