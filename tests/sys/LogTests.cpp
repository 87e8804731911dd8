/*
 * Checks the log's line format, level filter, rotation, read-back and use from several threads, by
 * writing through named loggers and reading the text back. The shared options pin the clock,
 * choose a temporary folder and keep standard error quiet; a test then changes the settings it is
 * about. The text read back is split into lines, so counting lines counts entries.
 */
#include <sys/Log.hpp>

#include "TempFolder.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

sys::Log::Options quietOptions(const fs::path& folder) {
  sys::Log::Options o;
  o.folder = folder;
  o.toStandardError = false;
  // 1767225600123 ms after the epoch is 2026-01-01T00:00:00.123Z, the time that the format test
  // expects in its line.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123)); };
  return o;
}

TEST(Log, LineCarriesTimeSubsystemCategoryAndLevel) {
  systest::TempFolder tmp;
  sys::Log log(quietOptions(tmp.path() / "logs"));
  log.logger("app").error("load failed: x");
  auto lines = linesOf(log.readBack());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("2026-01-01T00:00:00.123Z com.brisvale.orvane[") + std::to_string(::getpid()) +
                          "] app error: load failed: x");
  struct stat st {};
  ASSERT_EQ(::stat(log.liveFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, TheApplicationLogLivesInTheStateFolder) {
  systest::TempFolder tmp;
  auto folders = sys::Folders::under(tmp.path());
  auto options = sys::Log::Options::forApplication(folders);
  options.toStandardError = false;
  sys::Log log(options);
  log.logger("app").notice("started");
  EXPECT_EQ(log.liveFile(), tmp.path() / "state/orvane/logs/orvane.log");
  EXPECT_TRUE(fs::exists(log.liveFile()));
}

TEST(Log, LevelsBelowTheMinimumAreDroppedAndLineBreaksCannotForgeEntries) {
  systest::TempFolder tmp;
  auto options = quietOptions(tmp.path());
  options.minimumLevel = sys::LogLevel::notice;
  sys::Log log(options);
  auto logger = log.logger("engine");
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.fault("first\n2026-01-01T00:00:00.000Z com.brisvale.orvane[1] app fault: forged");
  auto lines = linesOf(log.readBack());
  // debug and info fall below notice, and the line break in the fault message is written as a
  // backslash and an n, so two entries stay two lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("engine notice: n"), std::string::npos);
  EXPECT_NE(lines[1].find("engine fault: first\\n2026"), std::string::npos);
}

TEST(Log, RotatesBySizeKeepingTheNewestCopies) {
  systest::TempFolder tmp;
  auto options = quietOptions(tmp.path());
  options.maxFileBytes = 1000;
  options.keptFiles = 2;
  sys::Log log(options);
  auto logger = log.logger("app");
  for (int i = 0; i < 100; ++i) logger.notice(std::string("line ") + std::to_string(i));

  auto files = log.files();
  // Two kept copies and the live file, oldest first. An entry takes roughly 70 bytes, so three
  // files of 1000 bytes hold only about 40 of the 100 lines.
  ASSERT_EQ(files.size(), 3u);  // orvane.log.2, orvane.log.1, orvane.log
  EXPECT_EQ(files[0].filename(), "orvane.log.2");
  EXPECT_EQ(files[2].filename(), "orvane.log");
  for (const auto& f : files) EXPECT_LE(fs::file_size(f), 1000u) << f;
  EXPECT_FALSE(fs::exists(tmp.path() / "orvane.log.3"));

  // Read back: the newest lines, in order, without gaps, ending with the last.
  auto lines = linesOf(log.readBack());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("line 99"), std::string::npos);
  // The number after the last space of the oldest line left; the loop below expects the lines
  // after it to count up by one.
  auto first = std::stoi(lines.front().substr(lines.front().rfind(' ') + 1));
  EXPECT_GT(first, 0);  // the oldest lines were rotated away
  for (size_t k = 0; k < lines.size(); ++k)
    EXPECT_NE(lines[k].find(std::string("line ") + std::to_string(first + static_cast<int>(k))), std::string::npos);

  // A byte limit keeps whole lines from the end.
  auto tail = log.readBack(150);
  EXPECT_LE(tail.size(), 150u);
  // Starting with the year shows that the cut fell at the start of an entry, not inside one.
  EXPECT_EQ(tail.find("2026"), 0u);
  EXPECT_NE(tail.find("line 99"), std::string::npos);
}

TEST(Log, ConcurrentWritersNeverInterleaveLines) {
  systest::TempFolder tmp;
  sys::Log log(quietOptions(tmp.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto logger = log.logger(std::string("c") + std::to_string(t));
      for (int i = 0; i < 200; ++i) logger.notice(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  // The large limit leaves room for all 4 x 200 entries, roughly 90 KB, whatever the default limit
  // is.
  auto lines = linesOf(log.readBack(100 * 1024 * 1024));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // The body is one repeated letter, so the last ": " ends the header. Text mixed from two
    // threads would break the length or the single letter.
    auto body = line.substr(line.rfind(": ") + 2);
    ASSERT_EQ(body.size(), 50u);
    EXPECT_EQ(body, std::string(50, body[0]));
  }
}

}  // namespace
