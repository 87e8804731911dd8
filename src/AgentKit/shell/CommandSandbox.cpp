#include <AgentKit/shell/CommandSandbox.hpp>

#include <AgentKit/project/SecretFiles.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (path.empty() || !::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::string realOrSame(std::string_view path) { return realPath(std::string(path)).value_or(std::string(path)); }

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isBelow(const std::string& path, const std::string& folder) { return path.starts_with(folder + "/"); }

constexpr std::string_view networkClause =
    ", and cannot reach the network (only servers that the command itself starts on localhost)";

// The sandbox's mounts, added in order: a later mount covers an earlier one.
class Mounts {
 public:
  explicit Mounts(std::vector<std::string>& words) : words_(words) {}

  void bind(const char* option, const std::string& path) { words_.insert(words_.end(), {option, path, path}); }
  // An empty folder in place of a folder, an unreadable item in place of a file.
  void hide(const std::string& path) {
    if (isFolder(path)) {
      words_.insert(words_.end(), {"--tmpfs", path, "--remount-ro", path});
    } else {
      words_.insert(words_.end(), {"--ro-bind", "/dev/null", path});
    }
  }

  // The parts of a git folder from which git runs commands (its
  // configuration with fsmonitor, pagers and filters, its hooks, and info
  // with attributes and excludes) become read-only, also where they are
  // missing, so none can be planted; objects, refs and the index stay
  // writable. The folder itself becomes a mount, so it cannot be renamed
  // or removed and another put in its place. Submodules' git folders below
  // modules/ get the same.
  void protectGitFolder(const std::string& git, int depth) {
    words_.insert(words_.end(), {"--bind", git, git});
    const std::string config = git + "/config";
    words_.insert(words_.end(), {"--ro-bind", exists(config) ? config : std::string("/dev/null"), config});
    for (const char* name : {"/hooks", "/info"}) {
      const std::string folder = git + name;
      if (exists(folder)) {
        bind("--ro-bind", folder);
      } else {
        words_.insert(words_.end(), {"--tmpfs", folder, "--remount-ro", folder});
      }
    }
    protectModules(git + "/modules", depth);
  }

 private:
  void protectModules(const std::string& folder, int depth) {
    if (depth > 3 || !isFolder(folder)) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A submodule's git folder holds its configuration; a submodule named
      // "a/b" is a folder "a" holding "b".
      if (exists(path + "/config")) {
        protectGitFolder(path, depth + 1);
      } else {
        protectModules(path, depth + 1);
      }
    }
  }

  std::vector<std::string>& words_;
};

}  // namespace

CommandSandbox::CommandSandbox(const ProjectRoot& projectRoot, std::string_view homeFolder, bool block,
                               std::vector<std::string> extra)
    : root(projectRoot.path()), home(realOrSame(homeFolder)), blockNetwork(block) {
  for (auto& folder : extra) extraWritable.push_back(realOrSame(folder));
}

namespace {

// One run of bwrap with the sandbox's namespaces and filter around /bin/true.
std::optional<std::string> probe(const std::string& executable) {
  sys::ProcessRequest probe;
  probe.arguments = {executable,
                     "--ro-bind",
                     "/",
                     "/",
                     "--dev",
                     "/dev",
                     "--proc",
                     "/proc",
                     "--tmpfs",
                     "/tmp",
                     "--unshare-pid",
                     "--unshare-ipc",
                     "--die-with-parent",
                     "--new-session",
                     "--seccomp",
                     std::to_string(CommandSandbox::filterDescriptor),
                     "/bin/true"};
  probe.environment = {{"PATH", "/usr/bin:/bin"}};
  probe.directory = "/";
  probe.timeout = std::chrono::seconds(10);
  probe.outputCap = 4096;
  probe.descriptorData = {CommandSandbox::socketFilter()};
  sys::ProcessControl control;
  auto result = sys::runProcess(probe, control);
  if (result.ending == sys::ProcessEnding::exited(0)) return std::nullopt;
  if (result.ending.kind == sys::ProcessEnding::Kind::failedToStart) return result.ending.message;
  return result.output.empty() ? std::string("bwrap could not start a sandbox")
                               : std::string(OrvaneCore::TextUnits::trimmed(result.output));
}

}  // namespace

std::optional<std::string> CommandSandbox::probeFailure() {
  static const std::optional<std::string> failure = probe(std::string(executablePath));
  return failure;
}

std::optional<std::string> CommandSandbox::startFailure() const {
  return executable == executablePath ? probeFailure() : probe(executable);
}

bool CommandSandbox::isAvailable() {
  if (::access(std::string(executablePath).c_str(), X_OK) != 0) return false;
  return !probeFailure();
}

std::string CommandSandbox::notStartedMessage(std::string_view reason) {
  return "the sandbox could not start (" + std::string(reason) +
         "), so the command was not run. Tell the user; they can turn the sandbox off in Settings → Coding.";
}

std::vector<std::string> CommandSandbox::writablePaths() const {
  std::vector<std::string> paths{root};
  for (auto folder : packageCacheFolders) paths.push_back(home + "/" + std::string(folder));
  paths.insert(paths.end(), extraWritable.begin(), extraWritable.end());
  return paths;
}

std::vector<std::string> CommandSandbox::hiddenPlaces() const {
  std::vector<std::string> places;
  for (auto place : SecretFiles::homePlaces()) places.push_back(home + "/" + std::string(place));
  return places;
}

std::vector<std::string> CommandSandbox::arguments() const {
  std::vector<std::string> words{executable, "--ro-bind", "/",     "/",       "--dev",
                                 "/dev",     "--proc",    "/proc", "--tmpfs", "/tmp"};
  Mounts mounts(words);
  if (isFolder("/var/tmp")) words.insert(words.end(), {"--tmpfs", "/var/tmp"});
  // The desktop's runtime folders hold its sockets and session keys.
  if (isFolder("/run/user")) words.insert(words.end(), {"--tmpfs", "/run/user"});
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    if (auto real = realPath(runtime);
        real && isFolder(*real) && !isBelow(*real, "/run/user") && !isBelow(*real, "/tmp"))
      words.insert(words.end(), {"--tmpfs", *real});
  }
  // Folders that must exist are bound; caches and extras may be missing, and
  // a read-only home could not create them.
  mounts.bind("--bind", root);
  for (auto folder : packageCacheFolders) mounts.bind("--bind-try", home + "/" + std::string(folder));
  for (const auto& folder : extraWritable) mounts.bind("--bind-try", folder);
  const std::string git = root + "/.git";
  struct stat st {};
  if (::lstat(git.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      mounts.protectGitFolder(git, 0);
    } else if (S_ISREG(st.st_mode)) {
      mounts.bind("--ro-bind", git);  // "gitdir: …", which must keep pointing where it does
    }
  }
  // Last, so that no writable folder covers them. A place that is a link is
  // hidden where it leads; one that leads nowhere has nothing to hide; one
  // that holds the project is where the user chose to work.
  for (const auto& place : hiddenPlaces())
    if (auto real = realPath(place); real && root != *real && !isBelow(root, *real)) mounts.hide(*real);

  words.insert(words.end(), {"--unshare-pid", "--unshare-ipc", "--die-with-parent", "--new-session"});
  if (blockNetwork) words.emplace_back("--unshare-net");
  words.insert(words.end(), {"--seccomp", std::to_string(filterDescriptor), "--"});
  return words;
}

void CommandSandbox::removeDesktopVariables(std::map<std::string, std::string>& environment) {
  for (auto name : desktopVariables) environment.erase(std::string(name));
}

std::string CommandSandbox::promptNote() const {
  std::string note =
      "Commands run in a sandbox: they can write only inside the project folder (not .git/config, .git/hooks or "
      ".git/info) and package caches, get a /tmp of their own each time, see the user's key and password folders "
      "empty, cannot open Unix sockets";
  note += blockNetwork ? std::string(networkClause) + "." : std::string(".");
  note +=
      " A command that fails with \"Read-only file system\" or \"Operation not permitted\" hit that limit: don't "
      "retry it unchanged, tell the user. Tools that start their own sandbox need it turned off.";
  return note;
}

std::optional<std::string> CommandSandbox::hint(const sys::ProcessResult& result, bool blockNetwork) {
  const std::string text = OrvaneCore::TextUnits::lowercased(result.output);
  auto has = [&text](std::string_view marker) { return text.find(marker) != std::string::npos; };
  // A tool that starts a sandbox of its own needs a new namespace, which
  // Linux refuses inside this one.
  if (has("sandbox_apply") || has("new namespace"))
    return "[Sandbox: this tool tried to start its own sandbox inside Orvane's, which Linux refuses. Use the tool's "
           "option to turn its sandbox off.]";
  if (!has("operation not permitted") && !has("read-only file system")) return std::nullopt;
  std::string hint =
      "[Sandbox: commands can write only inside the project folder and package caches, and cannot open Unix sockets";
  if (blockNetwork) hint += networkClause;
  hint += ". If this was needed, tell the user; they can change it in Settings → Coding.]";
  return hint;
}

}  // namespace AgentKit
