#include <Orvane/desktop/FolderRevealer.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cerrno>
#include <thread>

#include <OrvaneCore/net/URLParts.hpp>
#include <conc/Executor.hpp>
#include <sys/ProcessRunner.hpp>

extern char** environ;

namespace Orvane {

namespace {

// The desktop tools need the person's session: the bus address, the display
// and the desktop's own variables, so they get the program's environment.
std::map<std::string, std::string> desktopEnvironment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

bool runsCleanly(std::vector<std::string> arguments, std::chrono::seconds timeout) {
  sys::ProcessRequest request;
  request.arguments = std::move(arguments);
  request.environment = desktopEnvironment();
  request.directory = "/";
  request.timeout = timeout;
  request.outputCap = 4096;
  request.newSession = true;
  const auto result = sys::runProcess(request, sys::ProcessControl{});
  return result.ending == sys::ProcessEnding::exited(0);
}

// Starts the opener in a session of its own with nothing of ours open, and
// reaps it on a thread of its own: the file manager it may start outlives it,
// so it is neither timed nor stopped.
void startDetached(const std::vector<std::string>& arguments) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : desktopEnvironment()) environment.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawn_file_actions_addchdir_np(&files, "/");
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const int failed = posix_spawn(&child, argv[0], &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return;
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
}

}  // namespace

std::vector<std::string> DesktopFolderRevealer::busArguments(const std::filesystem::path& folder) {
  // Percent-encoded, so that a comma cannot split the array argument.
  const std::string uri = "file://" + OrvaneCore::percentEncoded(folder.string(), "/");
  return {busProgram,
          "--session",
          "--print-reply",
          "--reply-timeout=5000",
          "--dest=org.freedesktop.FileManager1",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + uri,
          "string:"};
}

std::vector<std::string> DesktopFolderRevealer::openArguments(const std::filesystem::path& folder) {
  return {openProgram, folder.string()};
}

void DesktopFolderRevealer::reveal(const std::filesystem::path& item) {
  // Runs on the shared pool; nobody waits for it. The file manager shows a
  // file inside its folder; without one, a file's folder is opened.
  conc::globalExecutor().post([item] {
    if (::access(busProgram, X_OK) == 0 && runsCleanly(busArguments(item), std::chrono::seconds(10))) return;
    std::error_code error;
    const auto folder = std::filesystem::is_directory(item, error) ? item : item.parent_path();
    if (::access(openProgram, X_OK) == 0) startDetached(openArguments(folder));
  });
}

}  // namespace Orvane
