// Command snapshots on a real project folder: what a capture saves and what
// the comparison reports after the files were changed, created and deleted.
#include <AgentKit/shell/CommandSnapshot.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::CommandSnapshot;
using Change = CommandSnapshot::Change;

// The tests capture a temporary project folder, alter it with plain file calls and then ask the
// snapshot what differs. write() fills root, capture() puts the saved bytes in staging, and
// changes() compares the recorded entries with root as it is at that moment. staging sits beside
// root, not in it, so the copies are never project files themselves. Each call to tools() builds a
// new FileTools, so the capture and the comparison share only the folder on disk.
class CommandSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(temp.path()) / "proj";
    staging = fs::canonical(temp.path()) / "staging";
    fs::create_directories(root);
    fs::create_directories(staging);
  }

  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the next call reads it.
  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string savedBytes(const fs::path& copy) const {
    std::ifstream in(copy, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  AgentKit::FileTools tools() const { return AgentKit::FileTools(AgentKit::ProjectRoot(root)); }
  // The limits are, in order, the number of entries, the bytes of one file (2 MiB) and the bytes
  // of all copies together (100 MiB).
  CommandSnapshot capture(CommandSnapshot::Limits limits = {4000, 2'097'152, 104'857'600}) const {
    return CommandSnapshot::capture(tools(), staging, limits);
  }

  TestSupport::TempDirectory temp;
  fs::path root, staging;
};

TEST_F(CommandSnapshotTest, ReportsChangedCreatedAndDeletedFiles) {
  write("ten.txt", "0123456789");
  ::chmod((root / "ten.txt").c_str(), 0640);
  write("same.txt", "same");
  write("touched.txt", "touched");
  write("gone.txt", "old bytes");
  // One byte over the limit for one file: it still gets an entry, but no copy.
  write("big.bin", std::string(2'097'153, 'b'));
  write("a/inner.txt", "inner");
  auto snapshot = capture();
  EXPECT_FALSE(snapshot.incomplete);
  EXPECT_EQ(snapshot.entries.size(), 6u);
  EXPECT_EQ(snapshot.uncovered, 1);  // big.bin

  // Rewritten with the same bytes, and only touched: no change.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause before this gives the rewrite a later modification time, so it is the equal bytes
  // that must keep the file out of the result.
  write("same.txt", "same");
  fs::last_write_time(root / "touched.txt", fs::file_time_type::clock::now());
  std::ofstream(root / "ten.txt", std::ios::app) << "more";
  fs::remove(root / "gone.txt");
  fs::remove(root / "big.bin");
  write("a/inner.txt", "changed inner");
  write("b.txt", "new");

  // The vectors are compared in order, so the changes must come sorted by path. Two nullopt values
  // mark b.txt as absent at capture. The deleted big.bin is not listed, as there are no old bytes
  // to give for it.
  EXPECT_EQ(snapshot.changes(tools()), (std::vector<Change>{
                                           {"a/inner.txt", "inner", snapshot.entries.at("a/inner.txt").mode},
                                           {"b.txt", std::nullopt, std::nullopt},
                                           {"gone.txt", "old bytes", snapshot.entries.at("gone.txt").mode},
                                           {"ten.txt", "0123456789", 0640},
                                       }));
}

TEST_F(CommandSnapshotTest, LimitsAndCopyNames) {
  write("a.txt", "1234");
  write("b.txt", "12345");
  write("c.txt", "1");
  // maxFileBytes 4: "a" gets a copy, "b" (one byte more) does not; a total
  // of 4 leaves no room for "c" after "a".
  auto limited = capture({10, 4, 4});
  EXPECT_TRUE(limited.entries.at("a.txt").copy.has_value());
  EXPECT_FALSE(limited.entries.at("b.txt").copy.has_value());
  EXPECT_FALSE(limited.entries.at("c.txt").copy.has_value());
  EXPECT_EQ(limited.uncovered, 2);

  // Copies are named after the entry count: the only copy here is "1".
  fs::remove_all(staging);
  fs::create_directories(staging);
  auto named = capture({10, 4, 100});
  ASSERT_TRUE(named.entries.at("a.txt").copy.has_value());
  EXPECT_EQ(named.entries.at("a.txt").copy->filename(), "0");
  EXPECT_EQ(savedBytes(*named.entries.at("a.txt").copy), "1234");
  // The total of 100 now leaves room for "c". "b" has no copy (5 bytes against 4) but still uses
  // up number 1, so the names go from 0 to 2.
  EXPECT_EQ(named.entries.at("c.txt").copy->filename(), "2");

  fs::remove_all(staging);
  fs::create_directories(staging);
  // Three files against a limit of two entries, so the capture stops short and says so.
  auto partial = capture({2, 100, 100});
  EXPECT_TRUE(partial.incomplete);
  EXPECT_EQ(partial.entries.size(), 2u);
  write("new.txt", "n");
  EXPECT_TRUE(partial.changes(tools()).empty());  // a new file may only have been beyond the limit
}

TEST_F(CommandSnapshotTest, LinksAndIgnoredFoldersAreNeverCaptured) {
  const fs::path outside = fs::canonical(temp.path()) / "secret.key";
  std::ofstream(outside) << "TOP SECRET";
  write("plain.txt", "plain");
  fs::create_symlink(outside, root / "key");
  write("node_modules/dep/index.js", "module");
  auto snapshot = capture();
  EXPECT_EQ(snapshot.entries.size(), 1u);
  EXPECT_TRUE(snapshot.entries.count("plain.txt"));
  for (const auto& copy : fs::directory_iterator(staging)) EXPECT_NE(savedBytes(copy.path()), "TOP SECRET");
  fs::remove(root / "key");
  write("node_modules/dep/index.js", "changed");
  // Neither the removed link nor the edited module was recorded, so neither may show up as a
  // change.
  EXPECT_TRUE(snapshot.changes(tools()).empty());
  EXPECT_EQ(CommandSnapshot::fileInfo(root / "node_modules"), std::nullopt);
}

}  // namespace
