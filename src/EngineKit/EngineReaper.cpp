/*
 * Keeps one small JSON file per started engine and later uses those files to stop engines whose
 * starter has gone. A record is written when an engine starts and removed by forget or, at a later
 * start, by reapOrphans, which decodes each file and checks both identities in it. A second pass
 * over /proc looks for orphaned engine programs by path, without needing a record. Both passes end
 * a process through terminate, and the first hands its stopped ids to the second, which skips
 * them.
 */
#include "EngineKit/EngineReaper.hpp"

#include "EngineKit/ProcessControl.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <sys/FileUtil.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <set>
#include <system_error>
#include <unistd.h>

namespace EngineKit {

namespace fs = std::filesystem;
using OrvaneCore::JSON;

namespace {

JSON identityJSON(const ProcessIdentity& id) {
  JSON j = JSON::object();
  j["pid"] = id.pid;
  // The start time is stored beside the pid because the system hands out pid numbers again, so a
  // pid alone could name a later, unrelated process.
  j["startSec"] = id.startSec;
  j["startUsec"] = id.startUsec;
  return j;
}

// Gives false, leaving `out` untouched, when the key is missing, the value is not an integer (a
// text or 12.5) or a check below refuses it.
template <class T>
bool readInteger(const JSON& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (it->is_number_unsigned()) {
      out = it->get<T>();
      return true;
    }
    auto v = it->get<std::int64_t>();
    // A negative number is refused here, since the cast would turn -1 into a huge unsigned value.
    if (v < 0) return false;
    out = static_cast<T>(v);
  } else {
    auto v = it->get<std::int64_t>();
    // The value is compared at 64 bits before it is narrowed: a pgid of 3000000000 exceeds the
    // 32-bit maximum of 2147483647 and is refused instead of becoming a different, negative id.
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  }
  return true;
}

std::optional<ProcessIdentity> identityFrom(const JSON& j) {
  if (!j.is_object()) return std::nullopt;
  ProcessIdentity id;
  if (!readInteger(j, "pid", id.pid) || !readInteger(j, "startSec", id.startSec) ||
      !readInteger(j, "startUsec", id.startUsec))
    return std::nullopt;
  return id;
}

// These are the same two names that EngineRegistry::executableName gives, and they must stay in
// step, or the /proc pass will not recognise a renamed engine. std::less<> lets count take a
// string_view without building a string.
const std::set<std::string, std::less<>>& engineExecutableNames() {
  static const std::set<std::string, std::less<>> names = {"llama-server", "orvane-mlx-helper"};
  return names;
}

}  // namespace

std::string TrackedHelper::encode() const {
  JSON j = JSON::object();
  j["process"] = identityJSON(process);
  j["pgid"] = pgid;
  j["owner"] = identityJSON(owner);
  j["executablePath"] = executablePath;
  return j.dump();
}

std::optional<TrackedHelper> TrackedHelper::decode(std::string_view text) {
  JSON j;
  try {
    j = OrvaneCore::JSONDecoder::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() || !j.contains("process") || !j.contains("owner")) return std::nullopt;
  TrackedHelper t;
  auto process = identityFrom(j["process"]);
  auto owner = identityFrom(j["owner"]);
  auto path = j.find("executablePath");
  if (!process || !owner || !readInteger(j, "pgid", t.pgid) || path == j.end() || !path->is_string())
    return std::nullopt;
  t.process = *process;
  t.owner = *owner;
  t.executablePath = path->get<std::string>();
  return t;
}

namespace EngineReaper {

fs::path recordURL(std::int32_t pid, const fs::path& folder) {
  return folder / ("engine-" + std::to_string(pid) + ".json");
}

// Must run while the engine is alive, because its identity is read from the running process. If
// either identity cannot be read, no file is written, and only the /proc pass of reapOrphans can
// still find that engine.
void record(std::int32_t pid, std::int32_t pgid, const fs::path& executable, const fs::path& folder) {
  if (pid <= 0) return;
  auto engine = ProcessIdentity::of(pid);
  auto self = ProcessIdentity::of(static_cast<std::int32_t>(::getpid()));
  if (!engine || !self) return;
  TrackedHelper t{*engine, pgid, *self, executable.lexically_normal().string()};
  try {
    fs::create_directories(folder);
    // A half-written record would fail to decode, and reapOrphans deletes records it cannot
    // decode, so the file has to appear whole.
    sys::writeFileAtomically(recordURL(pid, folder), t.encode());
  } catch (const std::exception&) {}
}

void forget(std::int32_t pid, const fs::path& folder) {
  std::error_code ec;
  fs::remove(recordURL(pid, folder), ec);
}

// Only `pid` is watched, not the rest of its group. With a grace of 2 seconds it is looked at
// about 40 times, 50 ms apart, and the task finishes early once it has ended.
conc::Task<void> terminate(std::int32_t pid, std::int32_t pgid, conc::Duration grace) {
  // A pgid of 0, 1 or less is not used as a group number: pgid 0 with pid 4321 gives group 4321.
  const std::int32_t group = pgid >= 2 ? pgid : pid;
  ProcessControl::signalGroupOrProcess(group, pid, SIGTERM);
  auto& clock = conc::systemClock();
  const auto deadline = clock.now() + grace;
  while (clock.now() < deadline) {
    if (ProcessControl::hasEnded(pid)) co_return;
    co_await ProcessControl::pause(std::chrono::milliseconds(50));
  }
  // The process may have ended during the last pause, after the loop's final look, and then needs
  // no SIGKILL.
  if (ProcessControl::hasEnded(pid)) co_return;
  ProcessControl::signalGroupOrProcess(group, pid, SIGKILL);
}

std::vector<std::int32_t> allProcessIDs() {
  std::vector<std::int32_t> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; those named by digits alone are
    // processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    long v = std::strtol(name.c_str(), nullptr, 10);
    if (v > 0 && v <= std::numeric_limits<std::int32_t>::max()) ids.push_back(static_cast<std::int32_t>(v));
  }
  return ids;
}

std::optional<std::string> executablePath(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[4096];
  auto link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminating zero, so the text is built from the returned length. It fails
  // for a process that has ended or whose link this user may not read.
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool isEngineExecutable(std::string_view path, const std::vector<std::string>& prefixes) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!engineExecutableNames().count(name)) return false;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

std::string folderPrefix(const fs::path& folder) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(folder, ec);
  std::string s = (ec ? folder : resolved).string();
  // The closing slash makes the later prefix test stop at a folder boundary: "/opt/helpers/" does
  // not match "/opt/helpers-old/llama-server".
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Processes are ended one after another, so the whole call can take up to about `grace` for each
// one that ignores SIGTERM. Passing no records folder or no helper folders leaves out the pass
// that needs it.
conc::Task<std::vector<std::int32_t>> reapOrphans(std::optional<fs::path> recordsDirectory,
                                                  std::vector<fs::path> helperDirectories, conc::Duration grace) {
  std::vector<std::int32_t> stopped;
  std::set<std::int32_t> handled;

  if (recordsDirectory) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(*recordsDirectory, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    // If listing breaks off with an error, the entries read so far are dropped and no record is
    // acted on in this run.
    if (ec) entries.clear();
    // Directory order is unspecified; sorting by path makes the order of stopping repeatable. It
    // is text order, so engine-10.json comes before engine-9.json.
    std::sort(entries.begin(), entries.end());
    for (const auto& file : entries) {
      const auto name = file.filename().string();
      if (!name.starts_with("engine-") || file.extension() != ".json") continue;
      std::optional<TrackedHelper> tracked;
      try {
        if (auto bytes = sys::readFileIfExists(file)) tracked = TrackedHelper::decode(*bytes);
      } catch (const std::exception&) {}
      // A record that cannot be read or decoded names no process to stop, so the file is simply
      // removed.
      if (!tracked) {
        fs::remove(file, ec);
        continue;
      }
      // A live owner is another running instance of the application:
      // its engines are its own business.
      if (tracked->owner.pid >= 1 && tracked->owner.isRunning()) continue;
      if (tracked->process.pid >= 1 && tracked->process.isRunning()) {
        // The group from the file is signalled only while the engine
        // still leads it; otherwise the engine alone is.
        auto facts = ProcessFacts::read(tracked->process.pid);
        std::int32_t group = facts && facts->processGroup == tracked->pgid ? tracked->pgid : 0;
        co_await terminate(tracked->process.pid, group, grace);
        stopped.push_back(tracked->process.pid);
        handled.insert(tracked->process.pid);
      }
      // Reached only when the owner is not running; the record goes whether its engine was just
      // stopped or had already ended.
      fs::remove(file, ec);
    }
  }

  if (!helperDirectories.empty()) {
    std::vector<std::string> prefixes;
    for (const auto& folder : helperDirectories) prefixes.push_back(folderPrefix(folder));
    const auto self = static_cast<std::int32_t>(::getpid());
    const auto user = static_cast<std::uint32_t>(::geteuid());
    for (auto pid : allProcessIDs()) {
      if (pid < 2 || pid == self || handled.count(pid)) continue;
      auto facts = ProcessFacts::read(pid);
      // A parent of 1 means the process that started it has ended and init has taken it over.
      // Engines of a live application keep their own parent and are passed over, as are those of
      // other users.
      if (!facts || facts->parentPID != 1 || facts->userID != user) continue;
      auto path = executablePath(pid);
      if (!path) continue;
      std::error_code ec;
      // The prefixes had their symbolic links resolved, so this path must be resolved too for the
      // texts to compare. A program file deleted since the start normally fails here and its
      // process is left alone.
      auto resolved = fs::canonical(*path, ec);
      if (ec) continue;
      if (!isEngineExecutable(resolved.string(), prefixes)) continue;
      co_await terminate(pid, pid, grace);
      stopped.push_back(pid);
    }
  }
  co_return stopped;
}

}  // namespace EngineReaper

}  // namespace EngineKit
