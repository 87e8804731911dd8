/*
 * Locates engine programs on disk and settles on one per engine. A shipped or downloaded build
 * takes its version from a folder name or the activation file, and the newer of the two is used.
 * Only when neither exists are the search folders tried, where a program must be run to learn its
 * version; the answers are cached behind a mutex in an object that copies of a registry share.
 * Whatever the source, a build counts only if its version is supported and its program is an
 * executable regular file.
 */
#include "EngineKit/EngineRegistry.hpp"

#include <jsontext/Parse.hpp>

#include <sys/FileUtil.hpp>
#include <sys/ProcessRunner.hpp>
#include <sys/StoreFile.hpp>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace EngineKit {

namespace fs = std::filesystem;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;

namespace {

// Both tests are needed: access alone would also accept a folder, whose execute bit means it may
// be entered. Symbolic links are followed, so a link to a program passes.
bool isRegisteredExecutable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// How long a program found on the search path may take to print its version.
constexpr std::chrono::seconds versionTimeout{10};

}  // namespace

// The version each program on the search path reported, kept while the file
// keeps its device, inode, size and change time, so that a registry asked
// again runs no program again.
class ReportedVersions {
 public:
  // Blocks while the program runs, up to versionTimeout. Nothing comes back if the file is
  // missing, the run fails or the output holds no version.
  std::optional<EngineVersion> version(const fs::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return std::nullopt;
    // Taken before the run: if the file is replaced meanwhile, the answer is stored under the old
    // identity and the next call runs the new program.
    const Identity identity{info.st_dev, info.st_ino, info.st_size, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
    {
      // The lock covers only the look-up, so a slow program does not hold up questions about
      // others. Two threads asking at once may therefore both run the same program, and the later
      // answer is kept.
      std::lock_guard lock(mutex_);
      if (auto found = kept_.find(program); found != kept_.end() && found->second.first == identity)
        return found->second.second;
    }
    sys::ProcessRequest request;
    request.arguments = {program.string(), "--version"};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    request.directory = "/";
    request.timeout = versionTimeout;
    request.outputCap = 64 * 1024;
    request.keepsHead = true;
    const auto result = sys::runProcess(request, sys::ProcessControl{});
    std::optional<EngineVersion> version;
    if (result.ending.kind == sys::ProcessEnding::Kind::exited && result.ending.code == 0)
      version = EngineRegistry::llamaServerVersion(result.output);
    std::lock_guard lock(mutex_);
    // A failure is kept as well, as an empty version, so a program that times out or prints
    // nothing useful is not run again until its file changes.
    kept_[program] = {identity, version};
    return version;
  }

 private:
  // The change time also moves when a file is rewritten in place at the same size, which device,
  // inode and size alone would miss.
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Identity&) const = default;
  };
  std::mutex mutex_;
  std::map<fs::path, std::pair<Identity, std::optional<EngineVersion>>> kept_;
};

// The cache holds a mutex and so cannot be copied; keeping it behind a shared pointer leaves the
// registry itself copyable.
EngineRegistry::EngineRegistry(fs::path helpersDirectory_, std::optional<fs::path> installsDirectory_,
                               std::vector<fs::path> searchFolders_)
    : helpersDirectory(std::move(helpersDirectory_)),
      installsDirectory(std::move(installsDirectory_)),
      searchFolders(std::move(searchFolders_)),
      reported_(std::make_shared<ReportedVersions>()) {}

// "/usr/bin::bin:/usr/bin" splits into "/usr/bin", "", "bin" and "/usr/bin", of which only the
// first is kept. Folders are compared as written, so "/usr/bin/" counts as different from
// "/usr/bin".
std::vector<fs::path> EngineRegistry::pathFolders(std::string_view searchPath) {
  std::vector<fs::path> folders;
  std::size_t start = 0;
  // The test is <= so that the piece after a closing colon is still visited; after the last piece,
  // start is size + 1 and the loop ends.
  while (start <= searchPath.size()) {
    auto end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    const fs::path folder(std::string(searchPath.substr(start, end - start)));
    if (folder.is_absolute() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

std::optional<EngineVersion> EngineRegistry::llamaServerVersion(std::string_view output) {
  constexpr std::string_view word = "version: ";
  for (std::size_t at = output.find(word); at != std::string_view::npos; at = output.find(word, at + 1)) {
    // The word must open a line, so a mention in the middle of other text is skipped and the
    // search goes on.
    if (at > 0 && output[at - 1] != '\n') continue;
    const std::size_t first = at + word.size();
    std::size_t last = first;
    while (last < output.size() && output[last] >= '0' && output[last] <= '9') ++last;
    std::int64_t number = 0;
    const auto [ptr, ec] = std::from_chars(output.data() + first, output.data() + last, number);
    // The first line that opens with the word decides. If no digit follows, or the number does not
    // fit 64 bits, the result is nothing and later lines are not tried.
    if (last == first || ec != std::errc() || ptr != output.data() + last) return std::nullopt;
    return EngineVersion::build(number);
  }
  return std::nullopt;
}

// This name differs from the "llama.cpp" folder used for downloaded builds. Here and in
// executableName, an id other than llamaCpp is taken for MLX, so a further engine would need its
// own case in both.
std::string_view EngineRegistry::bundledFolderName(EngineID id) {
  return id == EngineID::llamaCpp ? "llama-cpp" : "mlx";
}

std::string_view EngineRegistry::executableName(EngineID id) {
  return id == EngineID::llamaCpp ? "llama-server" : "orvane-mlx-helper";
}

// Each engine's program lies directly in its version folder.
fs::path EngineRegistry::executableRelativePath(EngineID id) { return fs::path(executableName(id)); }

// For /opt/app/bin/program the folders tried are /opt/app/share/orvane/helpers,
// /opt/app/libexec/orvane/helpers and /opt/app/bin/share/orvane/helpers.
EngineRegistry EngineRegistry::besideExecutable(const fs::path& executable, std::optional<fs::path> installsDirectory) {
  const fs::path bin = executable.parent_path();
  const fs::path prefix = bin.parent_path();
  const fs::path candidates[] = {prefix / "share" / "orvane" / helpersFolderName,
                                 prefix / "libexec" / "orvane" / helpersFolderName,
                                 bin / "share" / "orvane" / helpersFolderName};
  for (const auto& folder : candidates) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return EngineRegistry(folder, std::move(installsDirectory));
  }
  // The folder does not exist at this point, which is no error: bundledInstall finds nothing for
  // as long as it is missing.
  return EngineRegistry(candidates[0], std::move(installsDirectory));
}

EngineRegistry EngineRegistry::forApplication(const sys::Folders& folders, std::optional<std::string> searchPath) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  EngineRegistry registry = besideExecutable(self, folders.data / "engines");
  // An empty text that is passed in counts as given: it yields no search folders and does not fall
  // back to PATH.
  if (!searchPath) {
    const char* path = std::getenv("PATH");
    searchPath = path ? path : "";
  }
  registry.searchFolders = pathFolders(*searchPath);
  return registry;
}

// The limit itself is accepted: llama.cpp build 12451 passes and 12450 does not. A version of the
// other engine's kind is refused whatever its number.
bool EngineRegistry::isSupported(const EngineVersion& version, EngineID id) {
  using Kind = EngineVersion::Value::Kind;
  if (id == EngineID::mlx) return version.value.kind == Kind::semantic;
  return version.value.kind == Kind::build && version.value.number >= oldestLlamaBuild;
}

std::optional<EngineInstall> EngineRegistry::bundledInstall(EngineID id) const {
  std::optional<EngineInstall> best;
  std::error_code ec;
  fs::directory_iterator it(helpersDirectory / bundledFolderName(id), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only this copy of the name is changed, so "0_31_2" is read as 0.31.2 while the program path
    // below still uses the folder's real name.
    std::replace(name.begin(), name.end(), '_', '.');
    auto version = EngineVersion::parse(name);
    if (!version || !isSupported(*version, id)) continue;
    fs::path program = it->path() / executableRelativePath(id);
    if (!isRegisteredExecutable(program)) continue;
    // The strict comparison keeps the build met first when versions are equal; directory order is
    // unspecified, so which one that is can vary.
    if (!best || best->version < *version) best = EngineInstall{id, *version, program, EngineInstall::Source::bundled};
  }
  return best;
}

// An activation that cannot be used, for instance because its program was deleted, gives nothing
// rather than an error, and install then turns to the shipped build.
std::optional<EngineInstall> EngineRegistry::installedInstall(EngineID id) const {
  if (!installsDirectory) return std::nullopt;
  auto current = readCurrent(*installsDirectory);
  auto entry = current.find(std::string(OrvaneCore::rawValue(id)));
  if (entry == current.end()) return std::nullopt;
  auto version = EngineVersion::parse(entry->second);
  if (!version || version->isBundled || !isSupported(*version, id)) return std::nullopt;
  fs::path program = installDirectory(id, *version, *installsDirectory) / executableRelativePath(id);
  if (!isRegisteredExecutable(program)) return std::nullopt;
  return EngineInstall{id, *version, program, EngineInstall::Source::installed};
}

// An unusable program does not end the search: with build 12000 in the first folder and 12500 in
// the second, the second is chosen. The file test comes first because asking for the version may
// run the program.
std::optional<EngineInstall> EngineRegistry::searchPathInstall(EngineID id) const {
  if (id != EngineID::llamaCpp) return std::nullopt;
  for (const auto& folder : searchFolders) {
    const fs::path program = folder / executableName(id);
    if (!isRegisteredExecutable(program)) continue;
    const auto version = reported_->version(program);
    if (!version || !isSupported(*version, id)) continue;
    return EngineInstall{id, *version, program, EngineInstall::Source::system};
  }
  return std::nullopt;
}

std::optional<EngineInstall> EngineRegistry::install(EngineID id) const {
  auto bundled = bundledInstall(id);
  auto installed = installedInstall(id);
  // The search path comes last, so no foreign program is run while a shipped or downloaded build
  // is usable.
  if (!installed && !bundled) return searchPathInstall(id);
  if (!installed) return bundled;
  if (!bundled) return installed;
  // On equal versions the downloaded build is chosen.
  return installed->version < bundled->version ? bundled : installed;
}

std::map<EngineID, EngineInstall> EngineRegistry::installs() const {
  std::map<EngineID, EngineInstall> result;
  for (EngineID id : knownEngines)
    if (auto chosen = install(id)) result.emplace(id, std::move(*chosen));
  return result;
}

std::map<std::string, std::string> EngineRegistry::readCurrent(const fs::path& folder) {
  const auto decode = [](const std::string& bytes) {
    auto json = jsontext::parse(bytes);
    if (!json.is_object()) throw std::runtime_error("not an object");
    std::map<std::string, std::string> result;
    for (const auto& [key, value] : json.items()) {
      // One value of another type voids the whole map: {"mlx": 3} beside a valid llama.cpp entry
      // leaves both engines without an activation.
      if (!value.is_string()) throw std::runtime_error("a version is not a text");
      result[key] = value.get<std::string>();
    }
    return result;
  };
  try {
    return sys::readStoreFile(folder / currentFileName, decode, {}).value_or(std::map<std::string, std::string>{});
  } catch (const std::exception&) {
    return {};  // unreadable: left where it is
  }
}

// The file is replaced as a whole, so to change one engine a caller has to pass the other engines'
// entries too, or their activations are lost.
void EngineRegistry::writeCurrent(const std::map<std::string, std::string>& current, const fs::path& folder) {
  fs::create_directories(folder);
  nlohmann::json json = nlohmann::json::object();  // std::map keeps the keys sorted
  for (const auto& [key, value] : current) json[key] = value;
  sys::writeFileAtomically(folder / currentFileName, json.dump(2));
}

// installedInstall rebuilds the program's location from this path, so a build placed elsewhere is
// not found even when the activation file names its version.
fs::path EngineRegistry::installDirectory(EngineID id, const EngineVersion& version, const fs::path& base) {
  return base / std::string(OrvaneCore::rawValue(id)) / version.versionText();
}

}  // namespace EngineKit
