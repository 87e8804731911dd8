/*
 * Finds an executable ripgrep, runs it in the project root and turns its output stream into a
 * sorted list of paths. The short listFiles() supplies the program from ripgrepURL() and hands
 * over to the long one, which builds the command with arguments(). Output arrives in pieces
 * through a callback that shares the path list, the unfinished line and the "full" flag with the
 * code after the run. That code first tells a stop of its own making from a real failure, and only
 * then sorts.
 */
#include <Orvane/files/ProjectFileLister.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <AgentKit/shell/LoginShellPath.hpp>
#include <EngineKit/EngineRegistry.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/ProcessRunner.hpp>

namespace Orvane::ProjectFileLister {

namespace fs = std::filesystem;

namespace {

// The lister has no time limit of its own; this only bounds a ripgrep that
// hangs on a stalled file system.
constexpr auto hungAfter = std::chrono::minutes(10);

bool isExecutableFile(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> ripgrepURL(const fs::path& helpersFolder, std::string_view searchPath) {
  if (const auto bundled = helpersFolder / "rg"; isExecutableFile(bundled)) return bundled;
  std::size_t start = 0;
  // For "/usr/bin::/bin" the pieces are "/usr/bin", "" and "/bin"; the last end is the string's
  // size, 14, so start becomes 15 and the loop ends.
  while (start <= searchPath.size()) {
    const auto end = std::min(searchPath.find(':', start), searchPath.size());
    const fs::path folder(searchPath.substr(start, end - start));
    // Empty and relative entries are skipped, so the working directory never supplies the program.
    if (folder.is_absolute() && isExecutableFile(folder / "rg")) return folder / "rg";
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> ripgrepURL() {
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  const auto helpers = EngineKit::EngineRegistry::besideExecutable(self, std::nullopt).helpersDirectory;
  return ripgrepURL(helpers, AgentKit::LoginShellPath::currentPath());
}

std::vector<std::string> arguments(const fs::path& root) {
  std::vector<std::string> args{"--files", "--no-messages", "--no-require-git", "--glob", "!.git"};
  std::error_code error;
  // The link itself is examined, so even a dangling symbolic link counts as an entry. The bare
  // name passed below resolves because the run's directory is the root.
  if (fs::exists(fs::symlink_status(root / ignoreFileName, error))) {
    args.emplace_back("--ignore-file");
    args.emplace_back(ignoreFileName);
  }
  return args;
}

std::optional<std::vector<std::string>> listFiles(const std::optional<fs::path>& ripgrep, const fs::path& root,
                                                  std::size_t limit, const conc::CancellationToken& cancel) {
  if (!ripgrep || !isExecutableFile(*ripgrep) || cancel.isCancelled()) return std::nullopt;
  // Needed because the callback checks the limit only after keeping a line, so a limit of 0 would
  // still let one through.
  if (limit == 0) return std::vector<std::string>{};
  sys::ProcessRequest request;
  request.arguments.push_back(ripgrep->string());
  for (auto& argument : arguments(root)) request.arguments.push_back(std::move(argument));
  request.environment = {{"PATH", AgentKit::LoginShellPath::currentPath()}};
  // ripgrep reads the user's global git ignore file under the home folder.
  if (const char* home = std::getenv("HOME"); home && *home) request.environment["HOME"] = home;
  request.directory = root.string();
  request.discardErrors = true;
  request.keepsHead = true;
  request.outputCap = 0;  // the lines are kept by the callback below
  request.timeout = hungAfter;

  // The run stops once the limit is reached or when the caller cancels.
  auto run = std::make_shared<sys::ProcessControl>();
  const auto registration = cancel.onCancel([run] { run->cancel(); });
  std::vector<std::string> paths;
  std::string pending;
  bool full = false;
  const auto result = sys::runProcess(request, *run, [&](const std::string& text) {
    if (full) return;
    // A piece may end inside a line: "src/a.c\nsrc/b" followed by ".c\n" yields "src/a.c", then
    // "src/b.c". Only the part used by ended lines is erased.
    pending += text;
    const auto used = OrvaneCore::TextUnits::forEachEndedLine(pending, [&](std::string_view line) {
      if (full) return;
      if (line.starts_with("./")) line.remove_prefix(2);
      paths.emplace_back(line);
      if (paths.size() >= limit) full = true;
    });
    pending.erase(0, used);
    if (full) {
      pending.clear();
      run->cancel();
    }
  });
  // Tested before the ending, since a cancelled run must give no answer even if the list had
  // already filled up.
  if (cancel.isCancelled()) return std::nullopt;
  using Kind = sys::ProcessEnding::Kind;
  // Status 1 is accepted, as ripgrep uses it when it found no files. A full list was stopped on
  // purpose, so its ending is no failure unless the program never started.
  if (!full) {
    if (result.ending.kind != Kind::exited || result.ending.code == 2) return std::nullopt;
    // The last line may lack a line break. Fewer than `limit` paths are held here, so adding one
    // cannot exceed it.
    if (!pending.empty()) {
      std::string_view line(pending);
      if (line.starts_with("./")) line.remove_prefix(2);
      paths.emplace_back(line);
    }
  } else if (result.ending.kind == Kind::failedToStart) {
    return std::nullopt;
  }
  // Ordered by the code points of the composed text; byte order of UTF-8 is
  // code point order. The paths themselves stay as ripgrep gave them.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  // std::move is only a cast here; the composed key is computed before the pair takes the path's
  // text.
  for (auto& path : paths) keyed.emplace_back(OrvaneCore::TextUnits::composed(path), std::move(path));
  std::sort(keyed.begin(), keyed.end());
  paths.clear();
  for (auto& [key, path] : keyed) paths.push_back(std::move(path));
  return paths;
}

std::optional<std::vector<std::string>> listFiles(const fs::path& root, std::size_t limit,
                                                  const conc::CancellationToken& cancel) {
  return listFiles(ripgrepURL(), root, limit, cancel);
}

}  // namespace Orvane::ProjectFileLister
