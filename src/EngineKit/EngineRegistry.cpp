#include "EngineKit/EngineRegistry.hpp"

#include <jsontext/Parse.hpp>

#include <sys/FileUtil.hpp>
#include <sys/StoreFile.hpp>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>

namespace EngineKit {

namespace fs = std::filesystem;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;

namespace {

bool isRegisteredExecutable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view EngineRegistry::bundledFolderName(EngineID id) {
  return id == EngineID::llamaCpp ? "llama-cpp" : "mlx";
}

std::string_view EngineRegistry::executableName(EngineID id) {
  return id == EngineID::llamaCpp ? "llama-server" : "orvane-mlx-helper";
}

// Each engine's program lies directly in its version folder.
fs::path EngineRegistry::executableRelativePath(EngineID id) { return fs::path(executableName(id)); }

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
  return EngineRegistry(candidates[0], std::move(installsDirectory));
}

EngineRegistry EngineRegistry::forApplication(const sys::Folders& folders) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return besideExecutable(self, folders.data / "engines");
}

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
    std::replace(name.begin(), name.end(), '_', '.');
    auto version = EngineVersion::parse(name);
    if (!version || !isSupported(*version, id)) continue;
    fs::path program = it->path() / executableRelativePath(id);
    if (!isRegisteredExecutable(program)) continue;
    if (!best || best->version < *version) best = EngineInstall{id, *version, program, EngineInstall::Source::bundled};
  }
  return best;
}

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

std::optional<EngineInstall> EngineRegistry::install(EngineID id) const {
  auto bundled = bundledInstall(id);
  auto installed = installedInstall(id);
  if (!installed) return bundled;
  if (!bundled) return installed;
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

void EngineRegistry::writeCurrent(const std::map<std::string, std::string>& current, const fs::path& folder) {
  fs::create_directories(folder);
  nlohmann::json json = nlohmann::json::object();  // std::map keeps the keys sorted
  for (const auto& [key, value] : current) json[key] = value;
  sys::writeFileAtomically(folder / currentFileName, json.dump(2));
}

fs::path EngineRegistry::installDirectory(EngineID id, const EngineVersion& version, const fs::path& base) {
  return base / std::string(OrvaneCore::rawValue(id)) / version.versionText();
}

}  // namespace EngineKit
