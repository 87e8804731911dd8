#include <AgentKit/shell/CommandSandbox.hpp>

#include <OrvaneCore/TextUnits.hpp>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace AgentKit {

namespace {

std::string realOrSame(std::string_view path) {
  std::string text(path);
  char buffer[PATH_MAX];
  if (!text.empty() && ::realpath(text.c_str(), buffer)) return buffer;
  return text;
}

constexpr std::string_view networkClause =
    ", and cannot reach the network (only servers that the command itself starts on localhost)";

}  // namespace

CommandSandbox::CommandSandbox(const ProjectRoot& projectRoot, std::string_view homeFolder, bool block,
                               std::vector<std::string> extra)
    : root(projectRoot.path()), home(realOrSame(homeFolder)), blockNetwork(block) {
  for (auto& folder : extra) extraWritable.push_back(realOrSame(folder));
  temporaryFolders = {realOrSame("/tmp"), realOrSame("/var/tmp")};
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) temporaryFolders.push_back(realOrSame(tmp));
}

std::optional<std::string> CommandSandbox::probeFailure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    sys::ProcessRequest probe;
    probe.arguments = {std::string(executablePath), "--ro-bind", "/", "/", "/bin/true"};
    probe.environment = {{"PATH", "/usr/bin:/bin"}};
    probe.directory = "/";
    probe.timeout = std::chrono::seconds(10);
    probe.outputCap = 4096;
    sys::ProcessControl control;
    auto result = sys::runProcess(probe, control);
    if (result.ending == sys::ProcessEnding::exited(0)) return std::nullopt;
    if (result.ending.kind == sys::ProcessEnding::Kind::failedToStart) return result.ending.message;
    return result.output.empty() ? std::string("bwrap could not start a sandbox") : result.output;
  }();
  return failure;
}

bool CommandSandbox::isAvailable() {
  if (::access(std::string(executablePath).c_str(), X_OK) != 0) return false;
  return !probeFailure();
}

std::vector<std::string> CommandSandbox::writablePaths() const {
  std::vector<std::string> paths{root};
  paths.insert(paths.end(), temporaryFolders.begin(), temporaryFolders.end());
  for (auto folder : packageCacheFolders) paths.push_back(home + "/" + std::string(folder));
  paths.insert(paths.end(), extraWritable.begin(), extraWritable.end());
  return paths;
}

std::vector<std::string> CommandSandbox::arguments() const {
  std::vector<std::string> words{std::string(executablePath),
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
                                 "--new-session"};
  auto bind = [&words](const char* option, const std::string& path) {
    words.insert(words.end(), {option, path, path});
  };
  // Folders that must exist are bound; caches and extras may be missing, and
  // a read-only home could not create them.
  bind("--bind", root);
  for (const auto& folder : temporaryFolders) bind("--bind", folder);
  for (auto folder : packageCacheFolders) bind("--bind-try", home + "/" + std::string(folder));
  for (const auto& folder : extraWritable) bind("--bind-try", folder);
  if (blockNetwork) words.emplace_back("--unshare-net");
  words.emplace_back("--");
  return words;
}

std::string CommandSandbox::promptNote() const {
  std::string note =
      "Commands run in a sandbox: they can write only inside the project folder, temporary folders and package caches";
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
      "[Sandbox: commands can write only inside the project folder, temporary folders and package caches";
  if (blockNetwork) hint += networkClause;
  hint += ". If this was needed, tell the user; they can change it in Settings → Coding.]";
  return hint;
}

}  // namespace AgentKit
