// The orvane program as a user starts it: real processes in a fresh home.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;

class ProgramTest : public ViewsTest::FreshHome {
 protected:
  ~ProgramTest() override {
    for (auto* process : started) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
      }
      delete process;
    }
  }

  QProcess* start(const QStringList& arguments = {}) {
    auto* process = new QProcess;
    started.push_back(process);
    process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(ORVANE_PROGRAM, arguments);
    EXPECT_TRUE(process->waitForStarted(5000));
    return process;
  }

  fs::path database() const { return home() / ".local/share/orvane/orvane.sqlite"; }
  fs::path socket() const { return home() / "run/orvane/orvane.socket"; }

  // The first instance is up once its socket listens and its store is open.
  // A start of the program under the sanitizers on a busy machine has taken
  // more than four seconds, so the wait allows far more than that.
  bool waitUntilRunning() {
    return processEventsUntil(
        [&] { return fs::exists(socket()) && fs::exists(database()) && count(logText(), "Main window opened") > 0; },
        programStartMilliseconds);
  }
  static constexpr int programStartMilliseconds = 30000;

  // Everything the program logged so far.
  std::string logText() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home() / ".local/state/orvane/logs", error)) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // True when the process has the file open (read from /proc).
  static bool holdsOpen(qint64 pid, const fs::path& file) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
      if (fs::read_symlink(entry.path(), error) == file) return true;
    }
    return false;
  }

  // Waits for a process to end; its exit code, or -1 when it did not end in time.
  static int finish(QProcess* process, int milliseconds) {
    if (process->state() != QProcess::NotRunning && !process->waitForFinished(milliseconds)) return -1;
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -2;
  }

  std::vector<QProcess*> started;
};

// A first start opens the database in the data folder and the logs folder
// and finds its composition complete; a second start with a link hands it
// over and exits 0 without opening the database, and the first instance
// receives it once; SIGTERM quits the first through the quit sequence.
TEST_F(ProgramTest, ASecondStartHandsItsLinkToTheFirstAndExits) {
  auto* first = start();
  ASSERT_TRUE(waitUntilRunning()) << "the first instance did not come up";
  EXPECT_TRUE(fs::is_directory(home() / ".local/state/orvane/logs"));
  // The program's own composition left nothing the root state uses unset.
  EXPECT_EQ(count(logText(), "app info: Start-up wiring complete"), 1) << logText();
  EXPECT_EQ(fs::status(home() / "run/orvane").permissions() & fs::perms::all, fs::perms::owner_all);

  auto* second = start({"orvane://settings/appearance"});
  bool sawDatabase = false;
  QElapsedTimer timer;
  timer.start();
  while (second->state() != QProcess::NotRunning && timer.elapsed() < 20000) {
    sawDatabase = sawDatabase || holdsOpen(second->processId(), database());
    second->waitForFinished(5);
  }
  EXPECT_EQ(finish(second, 100), 0);
  // It only hands the link over, which takes a moment even under load; one
  // that waits for anything (a window, a timeout) stays far longer.
  EXPECT_LT(timer.elapsed(), 10000) << "the second start lingered";
  EXPECT_FALSE(sawDatabase) << "the second process opened the database";
  ASSERT_TRUE(processEventsUntil([&] { return count(logText(), "deeplink info: link kind=settings") > 0; }));
  EXPECT_EQ(count(logText(), "deeplink info: link kind=settings"), 1);

  // The link that only asks for a window is malformed for the router.
  EXPECT_EQ(finish(start({"orvane://open"}), 20000), 0);
  EXPECT_TRUE(processEventsUntil([&] { return count(logText(), "deeplink info: ignored malformed link") == 1; }));

  ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
  EXPECT_EQ(finish(first, 30000), 0);
  EXPECT_EQ(count(logText(), "Quitting"), 1);
}

// After the first instance was killed outright, its socket is stale but its
// lock is free: the next start becomes the first instance and takes links.
TEST_F(ProgramTest, AStartAfterAKilledInstanceStartsNormally) {
  auto* killed = start();
  ASSERT_TRUE(waitUntilRunning());
  killed->kill();
  killed->waitForFinished(5000);
  ASSERT_TRUE(fs::exists(socket())) << "the killed instance's socket stays behind";

  auto* next = start();
  ASSERT_TRUE(processEventsUntil([&] { return count(logText(), "Main window opened") == 2; }, programStartMilliseconds));
  auto* later = start({"orvane://settings"});
  EXPECT_EQ(finish(later, 10000), 0);
  EXPECT_TRUE(processEventsUntil([&] { return count(logText(), "deeplink info: link kind=settings") == 1; }));
  EXPECT_EQ(next->state(), QProcess::Running);
  ::kill(static_cast<pid_t>(next->processId()), SIGTERM);
  EXPECT_EQ(finish(next, 30000), 0);
}

}  // namespace
