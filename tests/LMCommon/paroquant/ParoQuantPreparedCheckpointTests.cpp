// The prepared checkpoint of a rotation-quantised folder: its fingerprint of
// the sources, when a stored file still counts, and how it is written (free
// space, a failed rename, a second writer at the same time).
#include <LMCommon/paroquant/ParoQuantPreparedCheckpoint.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

#include "support/TempDirectory.hpp"

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LMCommon;
namespace fs = std::filesystem;
using Checkpoint = ParoQuantPreparedCheckpoint;

namespace {

// The "paroquant" records logged while it lives.
class PreparedCheckpointLog {
 public:
  // The log sink is shared by the whole process, so the earlier one is kept and put back by the
  // destructor. The lambda captures this object, which must therefore outlive its time as the
  // sink.
  PreparedCheckpointLog() {
    previous_ = setRuntimeLogSink([this](const LogRecord& record) {
      if (record.category != "paroquant") return;
      // The sink may be called from another thread than the one that runs contains, so both take
      // the lock before touching records_.
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
  }
  ~PreparedCheckpointLog() { setRuntimeLogSink(previous_); }
  // Matches the level and the start of the message only, because some messages go on with text
  // that varies, such as an elapsed time.
  bool contains(LogLevel level, const std::string& start) {
    std::lock_guard lock(mutex_);
    for (const LogRecord& r : records_)
      if (r.level == level && r.message.rfind(start, 0) == 0) return true;
    return false;
  }

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Binary mode keeps the byte count equal to the text length, which the size checks rely on; the
// temporary stream closes the file when the statement ends.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// config.json and one weight file.
void sourceFolder(const fs::path& folder) {
  writeText(folder / "config.json", "{}");
  arrays::saveSafetensors(folder / "model.safetensors", {{"w", arrays::ones({4})}});
}

// Holds 6 + 5 = 11 float32 values, 44 bytes, the figure the log and free-space checks expect.
WeightMap preparedTensors() {
  return {{"a.weight", arrays::arange(0.0, 6.0).reshape({2, 3})}, {"b", arrays::ones({5})}};
}

// Stands in for the question to the file system, so the test can choose both figures; nullopt
// means that the figure is not known.
Checkpoint::FreeSpaceQuery reporting(std::optional<std::int64_t> important, std::optional<std::int64_t> available) {
  return [=](const fs::path&) { return Checkpoint::FreeSpace{important, available}; };
}

// Sets access and modification time alike, to whole seconds. The assertion ends only this helper
// on failure, not the test that called it.
void setModificationTime(const fs::path& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(ParoQuantPreparedCheckpoint, TheManifestFingerprintsTheWeightFilesAndConfigSortedByName) {
  TestSupport::TempDirectory folder;
  sourceFolder(folder.path());
  // None of these may enter the fingerprint: a hidden file, other extensions, and the checkpoint's
  // own files. If its output counted as a source, writing it would make it stale at once.
  for (const char* name : {".hidden.safetensors", "notes.txt", "model.safetensors.bak", Checkpoint::fileName,
                           Checkpoint::incompleteFileName, Checkpoint::rotatedCacheFileName})
    writeText(folder.path() / name, "x");
  // A folder with the right extension is not a weight file and must be skipped as well.
  fs::create_directory(folder.path() / "nested.safetensors");
  setModificationTime(folder.path() / "config.json", 1700000000);

  const Checkpoint::Manifest manifest = Checkpoint::currentManifest(folder.path());
  EXPECT_EQ(manifest.formatVersion, 1);
  ASSERT_EQ(manifest.sources.size(), 2u);
  // config.json holds the two bytes "{}", and the time set above appears in nanoseconds.
  EXPECT_EQ(manifest.sources[0], (Checkpoint::Source{"config.json", 2, 1700000000LL * 1000000000LL}));
  EXPECT_EQ(manifest.sources[1].name, "model.safetensors");
  EXPECT_EQ(manifest.sources[1].size, static_cast<std::int64_t>(fs::file_size(folder.path() / "model.safetensors")));
  EXPECT_EQ(Checkpoint::listSourceWeightFiles(folder.path()),
            (std::vector<fs::path>{folder.path() / "model.safetensors"}));

  // config.json is required: without it there is an exception rather than a manifest listing fewer
  // sources.
  fs::remove(folder.path() / "config.json");
  EXPECT_THROW(Checkpoint::currentManifest(folder.path()), fs::filesystem_error);
}

TEST(ParoQuantPreparedCheckpoint, MissingAttributesCountAsZeroAndTimesAreNanoseconds) {
  EXPECT_EQ(Checkpoint::Source::fromAttributes("a", std::nullopt, std::nullopt), (Checkpoint::Source{"a", 0, 0}));
  // Seconds and nanoseconds are joined: 2 * 1000000000 + 500000000 = 2500000000.
  EXPECT_EQ(Checkpoint::Source::fromAttributes("a", 7, timespec{2, 500000000}),
            (Checkpoint::Source{"a", 7, 2500000000LL}));
  const Checkpoint::Manifest manifest{1, {{"config.json", 2, 3}}};
  EXPECT_EQ(Checkpoint::Manifest::decode(manifest.encode()), manifest);
  // Decoding is stricter than fromAttributes: an entry without its third field rejects the whole
  // manifest instead of counting as zero.
  EXPECT_EQ(Checkpoint::Manifest::decode(R"({"formatVersion":1,"sources":[{"name":"a","size":1}]})"), std::nullopt);
}

TEST(ParoQuantPreparedCheckpoint, AWrittenCheckpointLoadsUntilASourceChanges) {
  TestSupport::TempDirectory folder;
  sourceFolder(folder.path());
  PreparedCheckpointLog log;
  const auto manifest = Checkpoint::currentManifest(folder.path());
  // Before the first write there is no file, which is the normal answer nullopt.
  EXPECT_EQ(Checkpoint::loadPreparedCheckpoint(folder.path(), manifest), std::nullopt);

  Checkpoint::writePreparedCheckpoint(preparedTensors(), manifest, folder.path());
  EXPECT_TRUE(log.contains(LogLevel::info, "Prepared Checkpoint written: 44B in "));
  EXPECT_FALSE(fs::exists(folder.path() / Checkpoint::incompleteFileName));
  // The prepared file is no source: the manifest stays the same.
  EXPECT_EQ(Checkpoint::currentManifest(folder.path()), manifest);
  auto loaded = Checkpoint::loadPreparedCheckpoint(folder.path(), manifest);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at("a.weight").toVector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  // The new time lies in the past, yet the file still counts as stale. Sources are compared for
  // equality, so restoring an older config is noticed too.
  setModificationTime(folder.path() / "config.json", 1600000000);
  EXPECT_EQ(Checkpoint::loadPreparedCheckpoint(folder.path(), Checkpoint::currentManifest(folder.path())),
            std::nullopt);
  EXPECT_TRUE(log.contains(LogLevel::info, "Prepared Checkpoint is stale \u2014 re-converting"));
  // Loading deletes a file it rejects, so the next conversion can write a fresh one.
  EXPECT_FALSE(fs::exists(folder.path() / Checkpoint::fileName));
}

TEST(ParoQuantPreparedCheckpoint, OtherVersionsMissingManifestsAndUnreadableFilesAreDeleted) {
  TestSupport::TempDirectory folder;
  sourceFolder(folder.path());
  PreparedCheckpointLog log;
  const auto manifest = Checkpoint::currentManifest(folder.path());
  const fs::path prepared = folder.path() / Checkpoint::fileName;
  // Differs from the current manifest in the version alone, with the same sources, so only the
  // version can cause the rejection.
  Checkpoint::Manifest newer = manifest;
  newer.formatVersion = 2;
  // Three kinds of metadata: another format version, no manifest at all, and a manifest that is
  // JSON but not an object.
  for (const std::map<std::string, std::string>& metadata :
       {std::map<std::string, std::string>{{Checkpoint::manifestKey, newer.encode()}},
        std::map<std::string, std::string>{}, std::map<std::string, std::string>{{Checkpoint::manifestKey, "[]"}}}) {
    // Saved again in every round because the load before it deleted the file.
    arrays::saveSafetensors(prepared, preparedTensors(), metadata);
    EXPECT_EQ(Checkpoint::loadPreparedCheckpoint(folder.path(), manifest), std::nullopt);
    EXPECT_FALSE(fs::exists(prepared));
  }
  writeText(prepared, "not a tensor file");
  EXPECT_EQ(Checkpoint::loadPreparedCheckpoint(folder.path(), manifest), std::nullopt);
  // A file that cannot be read is logged as an error, whereas a stale one is only information;
  // both end in nullopt and deletion.
  EXPECT_TRUE(log.contains(LogLevel::error, "Prepared Checkpoint unreadable ("));
  EXPECT_FALSE(fs::exists(prepared));
}

TEST(ParoQuantPreparedCheckpoint, TheWriteNeedsTwiceTheTensorsFreeWhenTheSpaceIsKnown) {
  const std::int64_t estimated = 44;  // 6 + 5 float32 values
  struct Case {
    std::optional<std::int64_t> important, available;
    bool writes;
  };
  // The limit is inclusive: 88 bytes free is enough, 87 is not. The first figure decides when it
  // is above zero, otherwise the second one does. If neither is above zero the space counts as
  // unknown, and the write goes ahead.
  const Case cases[] = {
      {2 * estimated, std::nullopt, true}, {2 * estimated - 1, std::nullopt, false},
      {0, 2 * estimated - 1, false},       {0, 2 * estimated, true},
      {std::nullopt, std::nullopt, true},  {-1, 0, true},
  };
  for (const Case& c : cases) {
    TestSupport::TempDirectory folder;
    sourceFolder(folder.path());
    PreparedCheckpointLog log;
    const auto manifest = Checkpoint::currentManifest(folder.path());
    Checkpoint::writePreparedCheckpoint(preparedTensors(), manifest, folder.path(),
                                        reporting(c.important, c.available));
    EXPECT_EQ(fs::exists(folder.path() / Checkpoint::fileName), c.writes);
    // Both refused rows have 87 bytes as the deciding figure, so one message fits them.
    if (!c.writes)
      EXPECT_TRUE(log.contains(LogLevel::info, "Prepared Checkpoint write skipped \u2014 free space " +
                                                   std::to_string(2 * estimated - 1) + "B < 2\u00d7 estimated 44B"));
  }
}

TEST(ParoQuantPreparedCheckpoint, AFailedRenameLeavesNeitherFile) {
  TestSupport::TempDirectory folder;
  sourceFolder(folder.path());
  PreparedCheckpointLog log;
  // A non-empty folder under the final name can be neither deleted nor
  // replaced.
  fs::create_directories(folder.path() / Checkpoint::fileName / "inside");
  // The write reports its failure through the log and returns normally, so a model load can go on
  // without a stored checkpoint.
  Checkpoint::writePreparedCheckpoint(preparedTensors(), Checkpoint::currentManifest(folder.path()), folder.path());
  EXPECT_TRUE(log.contains(LogLevel::error, "Prepared Checkpoint write failed ("));
  EXPECT_FALSE(fs::exists(folder.path() / Checkpoint::incompleteFileName));
  // Asks for a regular file instead of mere existence, since the blocking folder is still there
  // under that name.
  EXPECT_FALSE(fs::is_regular_file(folder.path() / Checkpoint::fileName));
}

TEST(ParoQuantPreparedCheckpoint, AWriterThatFindsTheIncompleteFileLockedLeavesItAlone) {
  TestSupport::TempDirectory folder;
  sourceFolder(folder.path());
  PreparedCheckpointLog log;
  const auto manifest = Checkpoint::currentManifest(folder.path());
  const fs::path partial = folder.path() / Checkpoint::incompleteFileName;
  // The other writer: the incomplete file created and locked, half written.
  const int other = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  // The lock belongs to this open file, so a second open of the same path conflicts with it even
  // within one process. That lets a single test play both writers.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  ASSERT_EQ(::write(other, "half", 4), 4);

  Checkpoint::writePreparedCheckpoint(preparedTensors(), manifest, folder.path());
  EXPECT_TRUE(log.contains(LogLevel::info, "Prepared Checkpoint write skipped \u2014 another load is writing it"));
  // Still the four bytes of "half": the writer must obtain the lock before it truncates or writes,
  // or it would destroy the other one's work.
  EXPECT_EQ(fs::file_size(partial), 4u);
  EXPECT_FALSE(fs::exists(folder.path() / Checkpoint::fileName));

  // Once the other writer is gone (it left its half file behind), the next
  // write replaces that file and the result loads.
  ::close(other);
  // Closing the descriptor released the lock, so the leftover file alone does not block later
  // writers.
  Checkpoint::writePreparedCheckpoint(preparedTensors(), manifest, folder.path());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(Checkpoint::loadPreparedCheckpoint(folder.path(), manifest));
}
