/*
 * Checks how failed starts of an engine build are counted, turned into a verdict and kept in
 * "health.json". Failures go in through recordFailure, which returns the verdict for the new
 * count; recordSuccess and reset clear it. The tests read the file directly to see that it follows
 * each change, and build new trackers on the same folder to see that counts are loaded again.
 * Damaged files, missing folders and two threads at once are covered as well.
 */
#include <UpdaterKit/EngineHealthTracker.hpp>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <sys/FileUtil.hpp>

#include "support/TempDirectory.hpp"

namespace UpdaterKit {
namespace {

namespace fs = std::filesystem;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using Kind = EngineHealthTracker::Verdict::Kind;

EngineKit::EngineInstall healthInstall(
    const char* version, EngineID id = EngineID::llamaCpp,
    EngineKit::EngineInstall::Source source = EngineKit::EngineInstall::Source::installed) {
  // The path is a placeholder: nothing here starts the program, and counts are keyed by engine and
  // version.
  return {id, *EngineVersion::parse(version), "/opt/engine", source};
}

// A missing file reads as an empty string, so a comparison fails with a readable message instead
// of an exception.
std::string healthFile(const fs::path& folder) { return sys::readFileIfExists(folder / "health.json").value_or(""); }

TEST(EngineHealth, VerdictsCountsAndTheFile) {
  TestSupport::TempDirectory temp;
  const auto folder = temp.path() / "engines";  // made at the first write
  EngineHealthTracker tracker(folder);
  const auto build = healthInstall("b4000");

  // Indexed by failures before the call: the first failure is tolerated, the second offers a
  // rollback, and from the third on the verdict is rollBack, so a fourth doesn't start over.
  const Kind expected[] = {Kind::healthy, Kind::offerRollback, Kind::rollBack, Kind::rollBack};
  for (int i = 0; i < 4; ++i) {
    const auto verdict = tracker.recordFailure(build);
    EXPECT_EQ(verdict.kind, expected[i]) << i;
    // Engine and version are compared only for verdicts that ask for something to be done.
    if (verdict.kind != Kind::healthy) {
      EXPECT_EQ(verdict.engine, EngineID::llamaCpp);
      EXPECT_EQ(verdict.version, build.version);
    }
    // The file is rewritten at each failure: i = 0 gives {"llama.cpp/b4000":1}, i = 3 gives 4.
    EXPECT_EQ(healthFile(folder), "{\"llama.cpp/b4000\":" + std::to_string(i + 1) + "}");
  }
  // Another engine and another version count apart; names stay sorted.
  tracker.recordFailure(healthInstall("1.0.0", EngineID::mlx));
  tracker.recordFailure(healthInstall("b3999"));
  EXPECT_EQ(healthFile(folder), R"({"llama.cpp/b3999":1,"llama.cpp/b4000":4,"mlx/1.0.0":1})");
  EXPECT_EQ(tracker.failureCount(EngineID::mlx, *EngineVersion::parse("1.0.0")), 1);

  // A success clears the count: the next failure is a first one again.
  tracker.recordSuccess(build);
  EXPECT_EQ(tracker.failureCount(EngineID::llamaCpp, build.version), 0);
  EXPECT_EQ(tracker.recordFailure(build).kind, Kind::healthy);
  tracker.reset(EngineID::mlx, *EngineVersion::parse("1.0.0"));
  // A reset removes the entry instead of storing 0, so "mlx/1.0.0" is gone from the file.
  EXPECT_EQ(healthFile(folder), R"({"llama.cpp/b3999":1,"llama.cpp/b4000":1})");
}

TEST(EngineHealth, BuildsInsideTheApplicationAndUncountedResetsWriteNothing) {
  TestSupport::TempDirectory temp;
  EngineHealthTracker tracker(temp.path());
  const auto shipped = healthInstall("b4000", EngineID::llamaCpp, EngineKit::EngineInstall::Source::bundled);
  // For an installed build the third failure would give rollBack. A bundled one stays healthy, as
  // its failures are not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tracker.recordFailure(shipped).kind, Kind::healthy);
  EXPECT_FALSE(fs::exists(temp.path() / "health.json"));
  // Neither clearing call has a count to remove, so neither may create the file.
  tracker.reset(EngineID::mlx, *EngineVersion::parse("2.0.0"));
  tracker.recordSuccess(healthInstall("b1"));
  EXPECT_FALSE(fs::exists(temp.path() / "health.json"));
  EXPECT_EQ(tracker.failureCount(EngineID::mlx, *EngineVersion::parse("2.0.0")), 0);
}

TEST(EngineHealth, CountsSurviveARestartAndBadFilesAreReplaced) {
  TestSupport::TempDirectory temp;
  const auto build = healthInstall("1.2.0", EngineID::mlx);
  {
    // The inner scope ends this tracker, so the next one can know the two failures only from the
    // file.
    EngineHealthTracker first(temp.path());
    first.recordFailure(build);
    first.recordFailure(build);
  }
  // Two failures from the file plus this one make three, hence rollBack.
  EXPECT_EQ(EngineHealthTracker(temp.path()).recordFailure(build).kind, Kind::rollBack);

  int copies = 0;
  // One bad value spoils the whole file: in the second text the count 2 is valid, but the 1.5
  // beside it means that neither is used.
  for (const char* bad : {R"({"mlx/1.2.0": "2"})", R"({"mlx/1.2.0": 2, "x": 1.5})", "[1]", "not json"}) {
    sys::writeFileAtomically(temp.path() / "health.json", bad);
    EngineHealthTracker tracker(temp.path());
    // Counts start at 0 instead of the 2 that two of the texts hold.
    EXPECT_EQ(tracker.failureCount(EngineID::mlx, build.version), 0) << bad;
    // Kept aside under a name of its own, never overwritten by the next change.
    const auto keptAs = temp.path() / ("health.json.damaged-" + std::to_string(++copies));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "health.json")) << bad;
    EXPECT_EQ(sys::readFileIfExists(keptAs), std::optional<std::string>(bad));
    // The count restarts at 1 in a new file, while the damaged text stays under its numbered name,
    // "health.json.damaged-1" to "-4".
    EXPECT_EQ(tracker.recordFailure(build).kind, Kind::healthy) << bad;
    EXPECT_EQ(healthFile(temp.path()), R"({"mlx/1.2.0":1})");
  }
}

TEST(EngineHealth, InMemoryWithoutAFolderOrAWritableFile) {
  EngineHealthTracker memoryOnly(std::nullopt);
  EXPECT_FALSE(memoryOnly.fileURL());
  const auto build = healthInstall("b4000");
  EXPECT_EQ(memoryOnly.recordFailure(build).kind, Kind::healthy);
  EXPECT_EQ(memoryOnly.recordFailure(build).kind, Kind::offerRollback);

  // A folder that cannot be made: a plain file stands where it should be.
  TestSupport::TempDirectory temp;
  // The temporary stream closes at the end of the statement. With a plain file at "blocker", no
  // folder can be made below it.
  std::ofstream(temp.path() / "blocker") << "x";
  EngineHealthTracker unwritable(temp.path() / "blocker" / "engines");
  EXPECT_EQ(unwritable.recordFailure(build).kind, Kind::healthy);
  EXPECT_EQ(unwritable.recordFailure(build).kind, Kind::offerRollback);
  // The failed write is not reported to the caller, and the count goes on in memory.
  EXPECT_EQ(unwritable.failureCount(EngineID::llamaCpp, build.version), 2);
}

TEST(EngineHealth, FailuresReportedAtOnceGetConsecutiveCounts) {
  TestSupport::TempDirectory temp;
  EngineHealthTracker tracker(temp.path());
  const auto build = healthInstall("b4000");
  // Each thread writes its own element, so the vector needs no lock; the joins make both values
  // visible here.
  std::vector<Kind> verdicts(2);
  std::thread a([&] { verdicts[0] = tracker.recordFailure(build).kind; });
  std::thread b([&] { verdicts[1] = tracker.recordFailure(build).kind; });
  a.join();
  b.join();
  // Either thread may come first, so the verdicts are sorted. A lost update would show up as
  // healthy twice and a count of 1 in the file.
  std::sort(verdicts.begin(), verdicts.end());
  EXPECT_EQ(verdicts, (std::vector<Kind>{Kind::healthy, Kind::offerRollback}));
  EXPECT_EQ(healthFile(temp.path()), R"({"llama.cpp/b4000":2})");
}

}  // namespace
}  // namespace UpdaterKit
