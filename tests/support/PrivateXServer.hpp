// A private X server for tests that need one (Xvfb on a free display number
// of the test's own), and the child-process helpers it is made with: each
// child is started with its output thrown away and ended by its PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

// Starts the program `args[0]` with its output thrown away; its PID, or -1.
inline pid_t spawnQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to five seconds for `path` to appear; false when the child ended
// first or it did not.
inline bool waitForChildPath(const std::filesystem::path& path, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path)) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ends a child started here, by its PID, and reaps it.
inline void endChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Xvfb on a free display number, ended by its PID.
class PrivateXServer {
 public:
  PrivateXServer() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    for (int n = 100 + ::getpid() % 300; n < 1000 && pid_ <= 0; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      const std::string display = ":" + std::to_string(n);
      pid_ = spawnQuietly({"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
      if (pid_ > 0 && waitForChildPath(socket, pid_)) {
        display_ = display;
      } else {
        pid_ = -1;  // taken meanwhile: try the next number
      }
    }
  }
  ~PrivateXServer() { endChild(pid_); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace TestSupport
