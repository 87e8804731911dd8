// The bubblewrap sandbox: its command line, texts and hints, and real
// commands confined by it. The real runs are skipped, with the reason, where
// bubblewrap cannot make its namespaces.
#include <AgentKit/shell/CommandRunner.hpp>
#include <AgentKit/shell/CommandSandbox.hpp>

#include <gtest/gtest.h>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "../../EngineKit/PidNamespace.hpp"
#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AgentKit::CommandResult;
using AgentKit::CommandRunner;
using AgentKit::CommandSandbox;
using AgentKit::ProjectRoot;

#define SKIP_WITHOUT_BWRAP()                                                                                  \
  do {                                                                                                        \
    if (!CommandSandbox::isAvailable())                                                                       \
      GTEST_SKIP() << "bubblewrap cannot run here: "                                                          \
                   << CommandSandbox::probeFailure().value_or("/usr/bin/bwrap is missing or not executable"); \
  } while (0)

// A project folder outside the temporary folders (which the sandbox leaves
// writable), with spaces, quotes and parentheses in its name.
class SandboxProject {
 public:
  SandboxProject() {
    path_ = fs::current_path() / ("sandbox project \"q\" 'x' (" + std::to_string(::getpid()) + ")");
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~SandboxProject() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

CommandResult runSandboxed(const CommandSandbox& box, const std::string& line, const fs::path& folder,
                           std::chrono::duration<double> timeout = 20s) {
  static conc::ThreadPool pool(2);
  CommandRunner runner(CommandRunner::defaultOutputCap, {}, {}, box);
  runner.path = std::string(CommandRunner::defaultPath);
  return conc::spawn(pool, runner.run(line, folder, timeout)).get();
}

// Accepts connections on 127.0.0.1 until destroyed.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) ::close(client);
        }
      }
    });
  }
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CommandSandboxTest, CommandLineBindsEachWritableFolder) {
  TestSupport::TempDirectory temp;
  const auto project = fs::canonical(temp.path()) / "my \"odd\" (project)";
  fs::create_directories(project);
  fs::create_directories(temp.path() / "realhome");
  fs::create_directory_symlink(temp.path() / "realhome", temp.path() / "homelink");
  const std::string realHome = fs::canonical(temp.path() / "realhome").string();

  ::setenv("TMPDIR", temp.path().c_str(), 1);
  CommandSandbox box(ProjectRoot(project), (temp.path() / "homelink").string(), true, {"/nonexistent/extra"});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(box.home, realHome);

  std::vector<std::string> expected{"/usr/bin/bwrap",
                                    "--ro-bind",
                                    "/",
                                    "/",
                                    "--dev-bind",
                                    "/dev",
                                    "/dev",
                                    "--proc",
                                    "/proc",
                                    "--unshare-pid",
                                    "--die-with-parent",
                                    "--new-session",
                                    "--bind",
                                    project.string(),
                                    project.string()};
  for (const auto& tmp :
       {fs::canonical("/tmp").string(), fs::canonical("/var/tmp").string(), fs::canonical(temp.path()).string()})
    expected.insert(expected.end(), {"--bind", tmp, tmp});
  for (auto cache : CommandSandbox::packageCacheFolders)
    expected.insert(expected.end(),
                    {"--bind-try", realHome + "/" + std::string(cache), realHome + "/" + std::string(cache)});
  expected.insert(expected.end(), {"--bind-try", "/nonexistent/extra", "/nonexistent/extra", "--unshare-net", "--"});
  EXPECT_EQ(box.arguments(), expected);
  EXPECT_EQ(box.writablePaths().size(), 1u + 3u + 16u + 1u);

  box.blockNetwork = false;
  EXPECT_EQ(box.arguments().end()[-2], "/nonexistent/extra");
  EXPECT_EQ(
      box.promptNote(),
      "Commands run in a sandbox: they can write only inside the project folder, temporary folders and package "
      "caches. A command that fails with \"Read-only file system\" or \"Operation not permitted\" hit that limit: "
      "don't retry it unchanged, tell the user. Tools that start their own sandbox need it turned off.");
  box.blockNetwork = true;
  EXPECT_NE(box.promptNote().find(
                "package caches, and cannot reach the network (only servers that the command itself starts on "
                "localhost). A command"),
            std::string::npos);

  // The runner puts the sandbox's words between its wrapper and the shell.
  CommandRunner runner(100, {}, {"/usr/bin/nice"}, box);
  auto words = runner.arguments("echo hi");
  EXPECT_EQ(words.front(), "/usr/bin/nice");
  EXPECT_EQ(words[1], "/usr/bin/bwrap");
  EXPECT_EQ(words.end()[-2], "-c");
  EXPECT_EQ(words.back(), "echo hi");
}

TEST(CommandSandboxTest, Hints) {
  const std::string general =
      "[Sandbox: commands can write only inside the project folder, temporary folders and package caches. If this "
      "was needed, tell the user; they can change it in Settings → Coding.]";
  const std::string generalNoNetwork =
      "[Sandbox: commands can write only inside the project folder, temporary folders and package caches, and cannot "
      "reach the network (only servers that the command itself starts on localhost). If this was needed, tell the "
      "user; they can change it in Settings → Coding.]";
  const std::string nested =
      "[Sandbox: this tool tried to start its own sandbox inside Orvane's, which Linux refuses. Use the tool's option "
      "to turn its sandbox off.]";
  struct Case {
    std::string output;
    bool network;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases{
      {"all fine\n", false, std::nullopt},
      {"touch: cannot touch '/root/x': Read-only file system\n", false, general},
      {"mkdir: Operation not permitted", true, generalNoNetwork},
      {"bwrap: Creating new namespace failed: Operation not permitted", false, nested},
      {"sandbox_apply: Operation not permitted", false, nested},
  };
  for (const auto& c : cases) {
    sys::ProcessResult result{sys::ProcessEnding::exited(1), c.output, 0, {}};
    EXPECT_EQ(CommandSandbox::hint(result, c.network), c.hint) << c.output;
  }
}

TEST(CommandSandboxTest, ConfinesWritesOfRealCommands) {
  SKIP_WITHOUT_BWRAP();
  SandboxProject project;
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  CommandSandbox box(ProjectRoot(project.path()), home, false);

  auto inside = runSandboxed(box, "echo inside > \"made here.txt\" && cat \"made here.txt\"", project.path());
  EXPECT_EQ(inside.ending, sys::ProcessEnding::exited(0)) << inside.output;
  EXPECT_TRUE(fs::exists(project.path() / "made here.txt"));

  const std::string tmpName = "/tmp/orvane-sandbox-" + std::to_string(::getpid());
  auto temporary = runSandboxed(box, "echo t > " + tmpName, project.path());
  EXPECT_EQ(temporary.ending, sys::ProcessEnding::exited(0)) << temporary.output;
  EXPECT_TRUE(fs::remove(tmpName));

  // The home folder, unless this machine keeps it below a temporary folder
  // (which the sandbox leaves writable); then a system folder.
  std::string outsideFolder = fs::canonical(home).string();
  for (const auto& writable : box.temporaryFolders)
    if ((outsideFolder + "/").starts_with(writable + "/")) outsideFolder = "/etc";
  const std::string homeName = outsideFolder + "/orvane-sandbox-" + std::to_string(::getpid());
  auto outside = runSandboxed(box, "echo h > '" + homeName + "'", project.path());
  const bool escaped = fs::remove(homeName);
  EXPECT_FALSE(escaped) << "a write to the home folder got through the sandbox";
  EXPECT_EQ(outside.ending, sys::ProcessEnding::exited(1));
  std::string said = outside.output;
  std::transform(said.begin(), said.end(), said.begin(), ::tolower);
  EXPECT_NE(said.find("read-only file system"), std::string::npos) << outside.output;
  EXPECT_TRUE(box.hint(outside).has_value());
}

TEST(CommandSandboxTest, NetworkBlockKeepsOnlyItsOwnLoopback) {
  SKIP_WITHOUT_BWRAP();
  SandboxProject project;
  LoopbackListener listener;
  const std::string connect =
      "/bin/bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "' && echo connected";
  CommandSandbox open(ProjectRoot(project.path()), "/nonexistent-home", false);
  auto reached = runSandboxed(open, connect, project.path());
  EXPECT_EQ(reached.output, "connected\n");

  CommandSandbox closed(ProjectRoot(project.path()), "/nonexistent-home", true);
  auto refused = runSandboxed(closed, connect, project.path());
  EXPECT_NE(refused.ending, sys::ProcessEnding::exited(0));
  EXPECT_EQ(refused.output.find("connected"), std::string::npos) << refused.output;
}

TEST(CommandSandboxTest, NestedSandboxGetsTheNestedHint) {
  SKIP_WITHOUT_BWRAP();
  SandboxProject project;
  CommandSandbox box(ProjectRoot(project.path()), "/nonexistent-home", false);
  auto nestedRun = runSandboxed(box, "/usr/bin/bwrap --unshare-user --ro-bind / / /bin/true", project.path());
  if (nestedRun.ending == sys::ProcessEnding::exited(0))
    GTEST_SKIP() << "this machine allows a sandbox inside the sandbox (running as root)";
  auto hint = box.hint(nestedRun);
  ASSERT_TRUE(hint.has_value()) << nestedRun.output;
  EXPECT_NE(hint->find("start its own sandbox"), std::string::npos) << nestedRun.output;
}

TEST(CommandSandboxGroupTest, CancellingLeavesNoProcessBehind) {
  SKIP_WITHOUT_BWRAP();
  ORVANE_IN_PID_NAMESPACE();
  SandboxProject project;
  CommandSandbox box(ProjectRoot(project.path()), "/nonexistent-home", true);
  static conc::ThreadPool pool(1);
  CommandRunner runner(CommandRunner::defaultOutputCap, {}, {}, box);
  runner.path = std::string(CommandRunner::defaultPath);
  auto handle = conc::spawn(pool, runner.run("sleep 30 & sleep 30", project.path(), 60s));
  std::this_thread::sleep_for(500ms);
  handle.cancel();
  EXPECT_EQ(handle.get().ending, sys::ProcessEnding::cancelled());
  // In this namespace every process but the test's own is one the run
  // started; ended ones wait as zombies for the test (pid 1) to collect them.
  auto others = [] {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || name == "1") continue;
      std::string skip, state;
      std::ifstream(entry.path() / "stat") >> skip >> skip >> state;
      if (!state.empty() && state != "Z") pids.push_back(std::stoi(name));
    }
    return pids;
  };
  for (int i = 0; i < 300 && !others().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(others().empty()) << others().size() << " processes left";
}

}  // namespace
