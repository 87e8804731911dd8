/*
 * Exercises how checkpoints are kept on disk: the manifest format, numbering, saved copies,
 * pruning, and listing while another thread records. A checkpoint is begun first, files are
 * captured under its number, and recordAfter then completes entries that capture made. The
 * manifest in each numbered folder ties these calls together. Several tests therefore write or
 * delete manifests and folders by hand and check what the store makes of them.
 */
#include <AgentKit/checkpoints/CheckpointStore.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <sys/Sha256.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

void putStoreFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An unreadable or missing file gives an empty string, not an error.
std::string storeFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A store for one session, with its data folder next to the project. The project folder is made
// before the store that refers to it.
struct StoreFixture {
  TestSupport::TempDirectory temp;
  fs::path project = temp.path() / "project";
  fs::path sessions = temp.path() / "data";
  std::unique_ptr<CheckpointStore> store;

  StoreFixture() {
    fs::create_directories(project);
    store =
        std::make_unique<CheckpointStore>(CheckpointStore::directory(sessions, "SESSION", false), ProjectRoot(project));
  }
};

}  // namespace

TEST(CheckpointStore, ManifestGoldenAndReading) {
  CheckpointManifest m;
  m.seq = 3;
  m.createdAt = *OrvaneCore::parseISO8601("2025-03-04T10:15:30Z");
  m.label = "Before turn 2";
  m.bytes = 12;
  // A file that existed before carries its hash, mode, after hash and copy name. The mode is a
  // plain decimal number: 420 is octal 0644.
  m.files.push_back({"src/main.c", true, std::string(64, 'a'), 420, std::string(64, 'b'), "0"});
  // A file the agent created has no earlier state, so its optional fields stay empty.
  m.files.push_back({"new/file.txt", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  std::ifstream in(std::string(AGENTKIT_GOLDEN_DIR) + "/checkpoint_manifest.json");
  std::string golden{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(m.json() + "\n", golden);
  EXPECT_EQ(CheckpointManifest::decode(golden), m);

  // Slashes as they are, and keys in any order, read the same.
  auto plain = golden;
  // Erases the backslash of each escaped slash. The slash stays, so every pass leaves one match
  // fewer and the loop ends.
  for (std::size_t at; (at = plain.find("\\/")) != std::string::npos;) plain.erase(at, 1);
  EXPECT_EQ(CheckpointManifest::decode(plain), m);
  // A fractional date, a missing key or a wrong type make it unreadable.
  auto fractional = golden;
  fractional.replace(fractional.find("30Z"), 3, "30.5Z");
  EXPECT_FALSE(CheckpointManifest::decode(fractional));
  // Lacks only the "bytes" key. The next one has every key, but its seq is a string.
  EXPECT_FALSE(CheckpointManifest::decode(R"({"seq":1,"created_at":"2025-03-04T10:15:30Z","label":"x","files":[]})"));
  EXPECT_FALSE(CheckpointManifest::decode(
      R"({"seq":"1","created_at":"2025-03-04T10:15:30Z","label":"x","files":[],"bytes":0})"));
}

TEST(CheckpointStore, SummariesAndSizes) {
  // Sizes use steps of 1000, and a negative count shows as zero. 999,999 would round to 1000 KB
  // and so moves up to 1 MB. KB has no decimals here, while MB shows up to one and GB up to two.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {-5, "0 bytes"},   {0, "0 bytes"},    {1, "1 byte"},         {999, "999 bytes"},  {1000, "1 KB"},
      {12'345, "12 KB"}, {999'999, "1 MB"}, {1'500'000, "1.5 MB"}, {2'000'000, "2 MB"}, {2'345'678'901, "2.35 GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(byteCountText(n), text) << n;

  CheckpointManifest m;
  EXPECT_EQ(m.summary(), "Empty");
  m.files.push_back({"n.txt", false, {}, {}, {}, {}});
  EXPECT_EQ(m.summary(), "1 new file");
  m.files.push_back({"a.txt", true, "x", {}, {}, "0"});
  m.files.push_back({"b.txt", true, "y", {}, {}, "1"});
  m.bytes = 12'000;
  // Files that existed before and new files are counted apart, and the size is taken from the
  // manifest's bytes field, not from the copies.
  EXPECT_EQ(m.summary(), "2 files saved (12 KB) \u00B7 1 new file");
  // Removes the new file at the front and b.txt at the back, which leaves one saved file to test
  // the singular forms.
  m.files.erase(m.files.begin());
  m.files.pop_back();
  m.bytes = 1;
  EXPECT_EQ(m.summary(), "1 file saved (1 byte)");
}

TEST(CheckpointStore, BeginCaptureAndRecordAfter) {
  StoreFixture f;
  auto& store = *f.store;
  EXPECT_EQ(store.directory(), f.sessions / "checkpoints" / "SESSION");
  EXPECT_EQ(CheckpointStore::directory(f.sessions, "S", true), f.sessions / "private-checkpoints" / "S");

  // Manifest dates hold whole seconds, so the stored time can lie slightly before the call; two
  // seconds of slack cover that.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  EXPECT_EQ(store.begin("Before turn 1"), 1);
  auto first = store.manifest(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "Before turn 1");
  EXPECT_TRUE(first->files.empty());
  EXPECT_EQ(first->bytes, 0);
  EXPECT_GE(first->createdAt, before);
  EXPECT_TRUE(fs::is_directory(store.directory() / "1" / "files"));

  // Capturing a path that does not exist is no error: it records that the file was absent, without
  // a copy, hash or mode.
  store.capture("missing.txt", 1);
  putStoreFile(f.project / "src/a.txt", "hello");
  ::chmod((f.project / "src/a.txt").c_str(), 0640);
  store.capture("src/a.txt", 1);
  putStoreFile(f.project / "src/a.txt", "changed");
  store.capture("src/a.txt", 1);  // the first state stays
  auto m = store.manifest(1);
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0], (CheckpointManifest::File{"missing.txt", false, {}, {}, {}, {}}));
  EXPECT_EQ(m->files[1].blob, "0");
  EXPECT_EQ(m->files[1].mode, 0640);
  // This is the hash of "hello", the content at the first capture, although the file already holds
  // "changed".
  EXPECT_EQ(m->files[1].sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(m->bytes, 5);
  EXPECT_EQ(storeFileBytes(store.directory() / "1/files/0"), "hello");
  // Slashes are escaped in the manifest text, so the path has to be searched for in that form.
  EXPECT_EQ(storeFileBytes(store.manifestURL(1)).find("\"rel_path\": \"src\\/a.txt\"") != std::string::npos, true);

  // Copies are numbered after the highest one; entries without one do not count.
  putStoreFile(f.project / "b.txt", "b");
  store.capture("b.txt", 1);
  store.capture("also-missing.txt", 1);
  putStoreFile(f.project / "c.txt", std::string(3'000'000, 'c'));  // copied in pieces
  store.capture("c.txt", 1);
  m = store.manifest(1);
  // b.txt is the third entry but gets copy 1, because missing.txt took no number. In the same way
  // c.txt, the fifth entry, gets copy 2.
  EXPECT_EQ(m->files[2].blob, "1");
  EXPECT_EQ(m->files[4].blob, "2");
  EXPECT_EQ(m->bytes, 5 + 1 + 3'000'000);
  EXPECT_EQ(fs::file_size(store.directory() / "1/files/2"), 3'000'000u);

  // After states: a path not held does nothing; a deleted file has none.
  store.recordAfter("nothing.txt", 1);
  store.recordAfter("src/a.txt", 1);
  fs::remove(f.project / "b.txt");
  store.recordAfter("b.txt", 1);
  m = store.manifest(1);
  // The after hash comes from the file as it is on disk when recordAfter is called.
  EXPECT_EQ(m->files[1].afterSha256, sys::Sha256::of("changed"));
  EXPECT_FALSE(m->files[2].afterSha256);
  EXPECT_EQ(m->files.size(), 5u);

  // Without its manifest a checkpoint cannot take captures: the call must fail rather than quietly
  // start a new manifest.
  fs::remove(store.manifestURL(1));
  try {
    store.capture("src/a.txt", 1);
    ADD_FAILURE() << "captured without a manifest";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(CheckpointStore, ListingPruningAndStaleStaging) {
  StoreFixture f;
  auto& store = *f.store;
  for (int i = 0; i < 2; ++i) store.begin("x");
  // A folder numbered 10 tells number order from text order, in which "10" would come before "2".
  fs::create_directories(store.directory() / "10");
  CheckpointManifest ten;
  ten.seq = 10;
  // Cut to whole seconds to match the date format, since a date with a fraction makes a manifest
  // unreadable.
  ten.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  store.writeManifest(ten);
  fs::create_directories(store.directory() / "notes");
  fs::create_directories(store.directory() / ".pending-ABC");
  fs::create_directories(store.directory() / "7");
  // The fraction in the date makes this manifest unreadable, so 7 must be missing from the list,
  // as must the two folders without a number.
  putStoreFile(store.directory() / "7/manifest.json",
               R"({"bytes":0,"created_at":"2025-01-01T00:00:00.250Z","files":[],"label":"x","seq":7})");
  std::vector<std::int64_t> seqs;
  for (const auto& m : store.list()) seqs.push_back(m.seq);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 10}));
  // The next number follows the highest one, so the gap between 2 and 10 is not filled.
  EXPECT_EQ(store.begin("next"), 11);

  // 51 small checkpoints: only the oldest goes.
  StoreFixture g;
  for (int i = 0; i < 51; ++i) g.store->begin("x");
  EXPECT_EQ(g.store->prune(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(g.store->list().size(), 50u);

  // Three of 300 MiB each: the two oldest go.
  StoreFixture h;
  for (int i = 1; i <= 3; ++i) {
    auto m = *h.store->manifest(h.store->begin("x"));
    // Only the recorded size is raised; no such amount of data is written. Pruning goes by this
    // field: 900 MiB and 600 MiB are too much, while the newest 300 MiB may stay.
    m.bytes = 300LL * 1024 * 1024;
    h.store->writeManifest(m);
  }
  EXPECT_EQ(h.store->prune(), (std::vector<std::int64_t>{1, 2}));

  // Staging folders older than a day go when a store is made.
  auto aged = [&](const fs::path& p, std::chrono::hours age) {
    fs::create_directories(p);
    auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  aged(store.directory() / ".pending-OLD", std::chrono::hours(48));
  aged(store.directory() / ".pending-NEW", std::chrono::hours(1));
  // Building a second store on the same folder triggers the cleanup; the first store was made
  // before these folders existed.
  CheckpointStore again(store.directory(), ProjectRoot(f.project));
  EXPECT_FALSE(fs::exists(store.directory() / ".pending-OLD"));
  EXPECT_TRUE(fs::exists(store.directory() / ".pending-NEW"));
}

// One thread lists while the other captures and records. A listing must never miss the checkpoint
// or show fewer files than the one before it.
TEST(CheckpointStore, ListingFromAnotherThreadWhileRecording) {
  StoreFixture f;
  auto& store = *f.store;
  const auto seq = store.begin("Before turn 1");
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  // lastSeen and shrank need no lock: the lister thread alone uses them until join(), after which
  // the main thread reads shrank.
  std::size_t lastSeen = 0;
  bool shrank = false;
  std::thread lister([&] {
    while (!done) {
      auto all = store.list();
      // A manifest caught half written would be unreadable and drop out of the list, so any count
      // other than one is a failure.
      if (all.size() != 1)
        shrank = true;
      else if (all[0].files.size() < lastSeen)
        shrank = true;
      else
        lastSeen = all[0].files.size();
      ++listings;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    putStoreFile(f.project / name, std::string(1000, 'x'));
    store.capture(name, seq);
    store.recordAfter(name, seq);
  }
  done = true;
  // Must come before the checks, since join() makes the other thread's writes visible here.
  lister.join();
  EXPECT_FALSE(shrank);
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(store.manifest(seq)->files.size(), 20u);
  // Twenty new files of 1000 bytes each: the size counts the captured content once, and
  // recordAfter adds nothing to it.
  EXPECT_EQ(store.manifest(seq)->bytes, 20'000);
}
