/*
 * Exercises a log writer that appends engine output to a file per engine and local day, rotates
 * large files into numbered copies, reads back the last lines and prunes old files. Writers come
 * from a registry shared across the process: the first request for a path opens the file, may
 * rotate it at once and fixes its policy. Later size checks depend on how many bytes have been
 * written since the last one. Tests of opening behaviour therefore put their files on disk before
 * asking for the writer.
 */
#include <EngineKit/EngineLogWriter.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/TempDirectory.hpp"

namespace EngineKit {
namespace {

namespace fs = std::filesystem;
using Policy = EngineLogWriter::Policy;

// Writers stay registered for the life of the process, so every test works
// in a folder of its own.
class EngineLogWriterTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step opens the file.
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The number follows the whole name, so a.log becomes a.log.1 and keeps its ".log".
  static fs::path copy(const fs::path& live, int n) { return fs::path(live.native() + "." + std::to_string(n)); }

  // Must stay above root: members are initialized in declaration order, and root takes its path
  // from this one.
  TestSupport::TempDirectory folder_;
  fs::path root = folder_.path();
};

EngineLogWriter::Date localDate(int year, int month, int day) {
  // tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0. Noon
  // keeps the time well away from a change of day, and tm_isdst = -1 lets mktime work out daylight
  // saving.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = 12;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(EngineLogWriterPolicy, StandardValues) {
  Policy p = Policy::standard();
  EXPECT_EQ(p.maxBytes, 10'485'760u);
  EXPECT_EQ(p.keep, 5);
  EXPECT_EQ(p.checkEvery, 1'048'576u);
  // Ages are in seconds: 14 days × 86,400.
  EXPECT_EQ(p.maxAge, 1'209'600.0);
  EXPECT_EQ(p, Policy{});
}

TEST(EngineLogWriterFileName, OneFilePerEngineKindAndLocalDay) {
  EXPECT_EQ(EngineLogWriter::fileName("mlx", localDate(2026, 1, 31)), "mlx-2026-01-31.log");
  EXPECT_EQ(EngineLogWriter::fileName("llama.cpp", localDate(2026, 12, 5)), "llama.cpp-2026-12-05.log");
}

TEST_F(EngineLogWriterTest, EachDayGetsItsOwnWriterAndTheSameFileTheSameWriter) {
  auto monday = EngineLogWriter::shared(root, "mlx", localDate(2026, 3, 2));
  auto tuesday = EngineLogWriter::shared(root, "mlx", localDate(2026, 3, 3));
  EXPECT_NE(monday, tuesday);
  EXPECT_EQ(monday->url(), root / "mlx-2026-03-02.log");
  EXPECT_TRUE(fs::exists(monday->url()));  // created empty on first use

  Policy other{100, 1, 10, 60};
  // This overload takes the full path, and must find the writer that was registered through
  // folder, engine and day.
  auto again = EngineLogWriter::shared(root / "mlx-2026-03-02.log", other);
  EXPECT_EQ(again, monday);
  EXPECT_EQ(again->policy(), Policy::standard());  // the first policy stays

  monday->write("raw bytes\n");
  tuesday->writeLine("tuesday");
  // Both writers are still open, so their output has to reach the file without waiting for a
  // close.
  EXPECT_EQ(get(monday->url()), "raw bytes\n");
  EXPECT_EQ(get(tuesday->url()), "tuesday\n");
}

TEST_F(EngineLogWriterTest, WriteLineAddsOneNewlineOnlyWhenMissing) {
  auto w = EngineLogWriter::shared(root / "a.log");
  w->writeLine("abc");
  w->writeLine("def\n");
  w->writeLine("");
  EXPECT_EQ(get(w->url()), "abc\ndef\n\n");
}

TEST_F(EngineLogWriterTest, AppendsToAnExistingFileBelowTheLimit) {
  put(root / "a.log", "earlier run\n");
  auto w = EngineLogWriter::shared(root / "a.log");
  w->writeLine("this run");
  EXPECT_EQ(get(w->url()), "earlier run\nthis run\n");
  EXPECT_FALSE(fs::exists(copy(w->url(), 1)));
}

TEST_F(EngineLogWriterTest, OversizedFileIsRotatedOnOpenShiftingCopiesAndGaps) {
  auto live = root / "mlx-2026-01-31.log";
  put(live, "left large by an earlier run");
  put(copy(live, 1), "c1");
  put(copy(live, 2), "c2");
  put(copy(live, 4), "c4");  // copy 3 is missing
  put(copy(live, 5), "c5");

  // The 28 bytes on disk exceed the limit of 10, so opening rotates them. The check interval of
  // 1,000 keeps the short write below from causing a rotation of its own.
  auto w = EngineLogWriter::shared(live, Policy{10, 5, 1'000, 1e9});
  EXPECT_EQ(get(live), "");
  EXPECT_EQ(get(copy(live, 1)), "left large by an earlier run");
  EXPECT_EQ(get(copy(live, 2)), "c1");
  EXPECT_EQ(get(copy(live, 3)), "c2");
  EXPECT_FALSE(fs::exists(copy(live, 4)));  // the gap moved up
  EXPECT_EQ(get(copy(live, 5)), "c4");      // the oldest copy is gone
  EXPECT_FALSE(fs::exists(copy(live, 6)));

  w->writeLine("fresh");
  EXPECT_EQ(get(live), "fresh\n");
}

TEST_F(EngineLogWriterTest, KeepZeroDeletesTheLiveFileOnRotation) {
  auto live = root / "k0.log";
  put(live, "0123456789abc");
  auto w = EngineLogWriter::shared(live, Policy{10, 0, 1, 1e9});
  EXPECT_EQ(get(live), "");
  w->write("0123456789");  // reaches maxBytes exactly: rotated
  EXPECT_EQ(get(live), "");
  // Starts at 0 to catch a live file that was renamed to ".0" instead of deleted.
  for (int n = 0; n <= 2; ++n) EXPECT_FALSE(fs::exists(copy(live, n)));
}

TEST_F(EngineLogWriterTest, SizeIsCheckedOnlyEveryCheckEveryBytes) {
  auto live = root / "c.log";
  auto w = EngineLogWriter::shared(live, Policy{10, 2, 20, 1e9});
  w->write(std::string(15, 'a'));  // past maxBytes, but no check yet
  EXPECT_EQ(fs::file_size(live), 15u);
  w->write(std::string(10, 'b'));  // 25 bytes since the last check
  EXPECT_EQ(fs::file_size(live), 0u);
  EXPECT_EQ(get(copy(live, 1)), std::string(15, 'a') + std::string(10, 'b'));
  // Had the count carried on from 25, or kept the 5 bytes beyond the interval, these 19 would have
  // triggered a check. The single byte after them makes exactly 20.
  w->write(std::string(19, 'c'));  // counting restarted at the rotation
  EXPECT_EQ(fs::file_size(live), 19u);
  w->write("d");
  EXPECT_EQ(get(copy(live, 1)), std::string(19, 'c') + "d");
  EXPECT_EQ(fs::file_size(copy(live, 2)), 25u);
}

TEST_F(EngineLogWriterTest, WriterWhoseFileCannotOpenDropsOutputQuietly) {
  // A regular file in the folder's place makes opening fail whatever the user's permissions, even
  // for root.
  put(root / "blocker", "a file where a folder should be");
  auto w = EngineLogWriter::shared(root / "blocker" / "x.log");
  w->writeLine("lost");
  EXPECT_TRUE(w->tail(5).empty());
}

TEST_F(EngineLogWriterTest, TailGivesTheLastLines) {
  auto w = EngineLogWriter::shared(root / "t.log");
  EXPECT_TRUE(w->tail(3).empty());
  for (auto line : {"one", "two", "", "four"}) w->writeLine(line);
  // Text without a final newline counts as a line, while the newline after "four" adds no empty
  // one: five lines in all.
  w->write("five, unfinished");
  EXPECT_EQ(w->tail(3), (std::vector<std::string>{"", "four", "five, unfinished"}));
  EXPECT_EQ(w->tail(100).size(), 5u);
  EXPECT_TRUE(w->tail(0).empty());
  EXPECT_TRUE(w->tail(-1).empty());
}

TEST_F(EngineLogWriterTest, TailOfALargeFileReadsOnlyItsEndAndDropsTheCutLine) {
  auto live = root / "big.log";
  {
    // The inner scope closes the stream, so all 1.2 MB are written out before the writer opens the
    // file.
    std::ofstream out(live, std::ios::binary);
    char line[16];
    for (int i = 0; i < 100'000; ++i) {  // 12-byte lines: 1.2 MB
      std::snprintf(line, sizeof line, "line-%06d\n", i);
      out << line;
    }
  }
  auto w = EngineLogWriter::shared(live, Policy{100'000'000, 5, 1'048'576, 1e9});
  EXPECT_EQ(w->tail(3), (std::vector<std::string>{"line-099997", "line-099998", "line-099999"}));
  auto all = w->tail(1'000'000);
  // 262,144 bytes hold 21,845 whole lines and the end of a cut one.
  ASSERT_EQ(all.size(), 21'845u);
  // 21,845 × 12 is 262,140, which leaves 4 bytes of a cut line to drop. The first whole line is
  // number 100,000 − 21,845 = 78,155.
  EXPECT_EQ(all.front(), "line-078155");
  EXPECT_EQ(all.back(), "line-099999");
}

TEST_F(EngineLogWriterTest, TailReplacesInvalidUTF8) {
  auto w = EngineLogWriter::shared(root / "u.log");
  // The bytes FF and FE cannot occur in valid UTF-8.
  w->write("ok \xff\xfe end\n");
  auto lines = w->tail(1);
  ASSERT_EQ(lines.size(), 1u);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_NE(lines[0].find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(lines[0].rfind("ok ", 0), 0u);
}

TEST_F(EngineLogWriterTest, PruneRemovesOnlyLogFilesOlderThanMaxAge) {
  using namespace std::chrono;
  // Whole seconds, and the same instant for stamping and pruning, make exactly.log precisely 1,000
  // s old, which tests that the comparison is strict.
  const auto now = time_point_cast<seconds>(system_clock::now());
  const double maxAge = 1000;
  auto make = [&](const std::string& name, double age) {
    put(root / name, "x");
    // File times may count from another epoch than the system clock, hence the conversion.
    fs::last_write_time(root / name, file_clock::from_sys(now - seconds(static_cast<long>(age))));
  };
  make("mlx-2026-01-01.log", 1001);
  make("mlx-2026-01-01.log.3", 5000);  // rotated copies count
  make("notes.logbook", 2000);         // ".log" anywhere in the name
  make("exactly.log", 1000);           // not older than maxAge
  make("fresh.log", 10);
  make("other.txt", 5000);

  auto removed = EngineLogWriter::prune(root, now, maxAge);
  std::vector<std::string> names;
  for (auto& p : removed) names.push_back(p.filename().string());
  // Directory listings come in no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mlx-2026-01-01.log", "mlx-2026-01-01.log.3", "notes.logbook"}));
  EXPECT_TRUE(fs::exists(root / "exactly.log"));
  EXPECT_TRUE(fs::exists(root / "fresh.log"));
  EXPECT_TRUE(fs::exists(root / "other.txt"));
  EXPECT_TRUE(EngineLogWriter::prune(root / "missing", now, maxAge).empty());
}

}  // namespace
}  // namespace EngineKit
