/*
 * Works out the PATH for the agent's commands. An account, taken from the user database and
 * environment, names a login shell; the shell is started with a small script, and the text between
 * the markers it prints becomes the answer. When the shell does not start or gives no usable
 * answer, a list is built from folders found on disk instead. Both routes end in the same
 * clean-up, which drops relative and repeated entries. The finished answer is kept twice: in a
 * function-local static that makes first callers wait, and in a mutex-guarded slot that can be
 * read without waiting for the probe.
 */
#include <AgentKit/shell/LoginShellPath.hpp>

#include <AgentKit/shell/CommandRunner.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/ProcessRunner.hpp>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace AgentKit::LoginShellPath {

namespace {

namespace fs = std::filesystem;

// Kept apart from the sbin folders because the two go to different places: these lead the base
// path, while the sbin folders are appended last and only in the fallback.
constexpr std::array<std::string_view, 2> homebrewBins{"/opt/homebrew/bin", "/home/linuxbrew/.linuxbrew/bin"};
constexpr std::array<std::string_view, 2> homebrewSbins{"/opt/homebrew/sbin", "/home/linuxbrew/.linuxbrew/sbin"};

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular-file test is needed because X_OK also succeeds on folders that may be searched.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Turns a folder name into numbers that compare by value: "v20.11.1" gives {20, 11, 1}. Empty
// pieces are skipped, and a name without a single number, such as "v", gives none.
std::optional<std::vector<long long>> versionOf(std::string_view name) {
  if (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  std::vector<long long> parts;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto piece = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (piece.empty()) continue;
    long long value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece must be a number that fits, so "v18.0.0-rc1" is rejected at "0-rc1" instead
    // of being read as 18.0.0.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// A second home for the resolved answer. Reading the static inside `resolved` would start the
// probe or wait for it; this one can be looked at while the probe is still running.
struct Slot {
  std::mutex mutex;
  std::optional<Resolved> value;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

// Environment values are set first and then replaced by those of the user database, so HOME and
// USER matter only when the lookup fails or a field is unusable.
Account Account::current() {
  Account account;
  if (const char* home = std::getenv("HOME")) account.home = home;
  if (const char* user = std::getenv("USER")) account.name = user;
  std::string shell;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size. The strings of
  // `entry` point into this buffer, so they must be copied out before it goes away.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 does not mean the user was found: for an unknown user the call succeeds and
  // leaves `found` null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (found->pw_shell) shell = found->pw_shell;
    if (found->pw_dir && found->pw_dir[0] == '/') account.home = found->pw_dir;
    if (found->pw_name && *found->pw_name) account.name = found->pw_name;
  }
  account.shell = usableShell(shell);
  return account;
}

std::string Account::usableShell(std::string_view shell) {
  const std::string given(shell);
  if (!given.empty() && given.front() == '/' && isExecutableFile(given)) return given;
  for (const char* candidate : {"/bin/zsh", "/bin/bash"})
    if (isExecutableFile(candidate)) return candidate;
  // The last resort is returned without checking that it exists.
  return "/bin/sh";
}

std::string basePath() {
  std::vector<std::string> parts;
  for (auto folder : homebrewBins)
    if (isFolder(std::string(folder))) parts.emplace_back(folder);
  parts.emplace_back(CommandRunner::defaultPath);
  return normalized(parts);
}

// Example: "/usr/bin/:/bin::bin:/bin" becomes "/usr/bin:/bin". The first occurrence fixes the
// position, so callers put the folders that should win in front.
std::string normalized(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& text : paths) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string piece(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (piece.empty()) continue;
      // The size test keeps the root folder "/" from becoming an empty piece, which the next line
      // could not take `front` of.
      if (piece.size() > 1 && piece.back() == '/') piece.pop_back();
      if (piece.front() != '/' || piece.find('\n') != std::string::npos) continue;
      if (std::find(kept.begin(), kept.end(), piece) == kept.end()) kept.push_back(std::move(piece));
    }
  }
  std::string out;
  for (const auto& piece : kept) out += (out.empty() ? "" : ":") + piece;
  return out;
}

std::optional<std::string> nvmBinFolder(std::string_view home) {
  const std::string folder = std::string(home) + "/.nvm/versions/node";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<std::vector<long long>, std::string>> best;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Listing order is the file system's; the first of equal versions wins, so
  // keep the names in a stable order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto version = versionOf(name);
    if (!version) continue;
    // Compares number by number, so {20, 1, 0} beats {9, 11, 2} although "v9" sorts after "v20" as
    // text. Being a strict comparison, it leaves the earlier name in place on a tie.
    if (!best || std::lexicographical_compare(best->first.begin(), best->first.end(), version->begin(), version->end()))
      best = {std::move(*version), name};
  }
  if (!best) return std::nullopt;
  std::string bin = folder + "/" + best->second + "/bin";
  // Only the newest version is tried; if it has no bin folder, older ones are not considered.
  if (!fs::exists(bin, ec)) return std::nullopt;
  return bin;
}

std::string fallback(std::string_view home) {
  const std::string h(home);
  std::vector<std::string> candidates{h + "/.local/bin"};
  if (auto nvm = nvmBinFolder(home)) candidates.push_back(*nvm);
  candidates.push_back(h + "/.volta/bin");
  candidates.push_back(h + "/.cargo/bin");
  std::string user;
  for (const auto& candidate : candidates)
    if (isFolder(candidate)) user += (user.empty() ? "" : ":") + candidate;
  // `user` may be empty when none of the folders exist; `normalized` then adds nothing for it.
  std::vector<std::string> parts{user, basePath()};
  for (auto folder : homebrewSbins)
    if (isFolder(std::string(folder))) parts.emplace_back(folder);
  return normalized(parts);
}

std::optional<std::string> probeAnswer(std::string_view output) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const auto at = output.find(marker, from);
    if (at == std::string_view::npos) {
      pieces.push_back(output.substr(from));
      break;
    }
    pieces.push_back(output.substr(from, at - from));
    from = at + marker.size();
  }
  // Two markers cut the output into three pieces, so fewer pieces mean a marker is missing.
  // Counting from the end ignores whatever startup files print before the last pair.
  if (pieces.size() < 3) return std::nullopt;
  // Trimming must come first: echo leaves a line break before the path, and `normalized` would
  // drop the first and last folders for containing one.
  auto answer = normalized({std::string(OrvaneCore::TextUnits::trimmed(pieces[pieces.size() - 2]))});
  if (answer.empty()) return std::nullopt;
  return answer;
}

Resolved resolve(const Account& account, std::chrono::duration<double> timeout) {
  // printenv is called by its full path so that it is found whatever PATH the startup files leave,
  // and it prints the colon-separated form even in shells that hold PATH as a list.
  const std::string script = "echo " + std::string(marker) + "; /usr/bin/printenv PATH; echo " + std::string(marker);
  sys::ProcessRequest probe;
  probe.arguments = {account.shell, "-l", "-i", "-c", script};
  probe.environment = {{"HOME", account.home},   {"USER", account.name}, {"LOGNAME", account.name},
                       {"SHELL", account.shell}, {"PATH", basePath()},   {"LANG", CommandRunner::language()},
                       {"TERM", "dumb"}};
  probe.directory = account.home;
  probe.timeout = timeout;
  probe.outputCap = outputCap;
  probe.newSession = true;
  sys::ProcessControl control;
  const auto result = sys::runProcess(probe, control);
  // The shell's exit status is not consulted: once it has started, output with both markers
  // counts.
  if (result.ending.kind != sys::ProcessEnding::Kind::failedToStart) {
    // The base path is appended so that the standard folders are present even if the user's setup
    // drops them; those already listed keep the user's order.
    if (auto answer = probeAnswer(result.output)) return {normalized({*answer, basePath()}), true};
  }
  return {fallback(account.home), false};
}

const Resolved& resolved() {
  static const Resolved value = [] {
    // The probe runs before the lock is taken, so `currentPath` is not held up by it.
    Resolved r = resolve(Account::current());
    std::lock_guard lock(slot().mutex);
    slot().value = r;
    return r;
  }();
  return value;
}

// The inner block releases the lock before the fallback, which has to look at the disk.
std::string currentPath() {
  {
    std::lock_guard lock(slot().mutex);
    if (slot().value) return slot().value->path;
  }
  return fallback(Account::current().home);
}

void warmUp() {
  std::thread([] { resolved(); }).detach();
}

}  // namespace AgentKit::LoginShellPath
