// The helper's log: exact lines on the error stream and in the log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "MLXHelperCore/HelperLog.hpp"
#include "support/TempDirectory.hpp"

using MLXHelperCore::HelperLog;
using TestSupport::TempDirectory;

namespace {

// Gives the file's bytes unchanged; a file that cannot be opened reads as an empty string.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A log whose "standard error" is a file in a temporary folder.
struct LogFixture {
  TempDirectory dir;
  // Members are built in the order they are declared, and each needs the one before: the path
  // needs the folder, the descriptor the path, and the log the descriptor.
  std::filesystem::path errorFile = dir.path() / "stderr";
  int errorDescriptor = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  HelperLog log{errorDescriptor};
  ~LogFixture() { ::close(errorDescriptor); }
  std::string errors() const { return contents(errorFile); }
};

}  // namespace

TEST(HelperLog, WritesThePrefixedLineToTheErrorStreamOnly) {
  LogFixture f;
  f.log("version 1, loading /m (context 4096)");
  // The prefix is added once per call, not once per line of text, so "lines" stands without one in
  // the expected output.
  f.log("two\nlines");
  f.log("");
  EXPECT_EQ(f.errors(),
            "orvane-mlx-helper: version 1, loading /m (context 4096)\norvane-mlx-helper: two\nlines\n"
            "orvane-mlx-helper: \n");
}

TEST(HelperLog, AFileInAMissingFolderIsCreatedAndGetsLaterLines) {
  LogFixture f;
  f.log("before");
  auto file = f.dir.path() / "a" / "b" / "helper.log";
  f.log.open(file.string());
  // contents() also returns "" for a missing file, so existence has to be checked separately.
  ASSERT_TRUE(std::filesystem::exists(file));
  // Lines logged before open() are not copied into the file afterwards.
  EXPECT_EQ(contents(file), "");
  f.log("after");
  EXPECT_EQ(contents(file), "orvane-mlx-helper: after\n");
  EXPECT_EQ(f.errors(), "orvane-mlx-helper: before\norvane-mlx-helper: after\n");
}

TEST(HelperLog, AnExistingFileKeepsItsContentsAndTheNewLinesFollow) {
  LogFixture f;
  auto file = f.dir.path() / "helper.log";
  // The temporary stream closes at the end of this statement, so the old line is written before
  // the log opens the file.
  std::ofstream(file) << "old line\n";
  f.log.open(file.string());
  f.log("new");
  EXPECT_EQ(contents(file), "old line\norvane-mlx-helper: new\n");
}

TEST(HelperLog, APathThatCannotBeWrittenLeavesTheErrorStreamAlone) {
  LogFixture f;
  auto folder = f.dir.path() / "a-folder";
  std::filesystem::create_directory(folder);
  // A folder cannot be opened for writing, so this open fails; it must do so without throwing or
  // stopping later lines.
  f.log.open(folder.string());
  f.log("still here");
  EXPECT_EQ(f.errors(), "orvane-mlx-helper: still here\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(HelperLog, AClosedErrorStreamDoesNotKeepLinesFromTheFile) {
  LogFixture f;
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ::close(pipeEnds[0]);  // nobody reads: writes fail with EPIPE
  // As in the helper program, which ignores the signal.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // This log writes to the broken pipe instead of the fixture's error file; the fixture only lends
  // its folder.
  HelperLog log(pipeEnds[1]);
  auto file = f.dir.path() / "helper.log";
  log.open(file.string());
  log("kept");
  ::close(pipeEnds[1]);
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(contents(file), "orvane-mlx-helper: kept\n");
}

TEST(HelperLog, LinesFromManyThreadsStayWhole) {
  LogFixture f;
  auto file = f.dir.path() / "helper.log";
  f.log.open(file.string());
  const std::string text(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) f.log(std::to_string(t) + text);
    });
  for (auto& t : threads) t.join();
  for (const auto& output : {f.errors(), contents(file)}) {
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      ASSERT_TRUE(line.starts_with("orvane-mlx-helper: ")) << line;
      // 19 characters of prefix, one digit for the thread number (0 to 7) and 300 times x make
      // 320. Any other length would mean that two lines had run into each other.
      ASSERT_EQ(line.size(), 19u + 1 + text.size()) << line;
    }
    EXPECT_EQ(count, 400);
  }
  // The same order in both outputs means that one thread's line reaches both places before another
  // thread's line is written to either.
  EXPECT_EQ(f.errors(), contents(file));
}
