// Finds the engine builds the application can run: for llama.cpp and the MLX
// helper, the build shipped beside the application and the downloaded build
// activated in "current.json", and which of the two to use; for llama.cpp,
// failing both, a llama-server the user installed on the search path. Every
// call reads the file system afresh; only the version a program on the search
// path reports is kept, per program file, while that file stays the same.
#pragma once

#include "EngineKit/EngineInstall.hpp"

#include <sys/Folders.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

class ReportedVersions;

struct EngineRegistry {
  // Shipped builds: helpersDirectory / "llama-cpp" or "mlx" / version folder
  // (in which "_" may stand for ".") / the engine's program.
  std::filesystem::path helpersDirectory;
  // Downloaded builds: installsDirectory / "llama.cpp" or "mlx" / version
  // text / relative program path, and the activation file "current.json".
  // Absent: no downloaded builds.
  std::optional<std::filesystem::path> installsDirectory;
  // Folders searched, in order, for a llama-server the user installed; the
  // application passes those of PATH. Empty: none is searched.
  std::vector<std::filesystem::path> searchFolders;

  static constexpr std::array<OrvaneCore::EngineID, 2> knownEngines{OrvaneCore::EngineID::llamaCpp,
                                                                    OrvaneCore::EngineID::mlx};
  static constexpr std::string_view currentFileName = "current.json";
  static constexpr std::int64_t oldestLlamaBuild = 12451;
  // The folder of shipped builds inside the program's resources folder.
  static constexpr std::string_view helpersFolderName = "helpers";

  static std::string_view bundledFolderName(OrvaneCore::EngineID id);
  static std::string_view executableName(OrvaneCore::EngineID id);
  static std::filesystem::path executableRelativePath(OrvaneCore::EngineID id);

  EngineRegistry(std::filesystem::path helpersDirectory, std::optional<std::filesystem::path> installsDirectory,
                 std::vector<std::filesystem::path> searchFolders = {});
  // Shipped builds found from `executable`'s own folder <bin>: the first of
  // <bin>/../share/orvane/helpers (an installed prefix),
  // <bin>/../libexec/orvane/helpers and <bin>/share/orvane/helpers (an
  // unpacked archive) that exists, else the first.
  static EngineRegistry besideExecutable(const std::filesystem::path& executable,
                                         std::optional<std::filesystem::path> installsDirectory);
  // The running program's registry: shipped builds beside /proc/self/exe,
  // downloaded builds in the data folder's "engines", and the folders of
  // `searchPath` (the environment's PATH when not given).
  static EngineRegistry forApplication(const sys::Folders& folders,
                                       std::optional<std::string> searchPath = std::nullopt);
  // The absolute folders of a PATH value, in order, each once; empty and
  // relative entries (which would mean the working folder) are left out.
  static std::vector<std::filesystem::path> pathFolders(std::string_view searchPath);

  // The active build of every engine that has one.
  std::map<OrvaneCore::EngineID, EngineInstall> installs() const;
  // The downloaded build unless it is older than the shipped one; with
  // neither, the build found on the search path.
  std::optional<EngineInstall> install(OrvaneCore::EngineID id) const;
  // The highest usable shipped build; the first listed wins a tie.
  std::optional<EngineInstall> bundledInstall(OrvaneCore::EngineID id) const;
  // The build "current.json" activates, when it is there and usable.
  std::optional<EngineInstall> installedInstall(OrvaneCore::EngineID id) const;
  // The first llama-server of the search folders that is executable and
  // reports a usable build through "--version"; nothing for the MLX helper,
  // which comes with the application.
  std::optional<EngineInstall> searchPathInstall(OrvaneCore::EngineID id) const;
  // The build number a llama-server prints for "--version" ("version: 12500
  // (…)"), or nothing.
  static std::optional<OrvaneCore::EngineVersion> llamaServerVersion(std::string_view output);

  // MLX takes semantic versions; llama.cpp build numbers from 12451 on.
  static bool isSupported(const OrvaneCore::EngineVersion& version, OrvaneCore::EngineID id);
  // The activation map; empty when the file is missing or is not a JSON
  // object of texts.
  static std::map<std::string, std::string> readCurrent(const std::filesystem::path& folder);
  // Creates the folder if needed and replaces "current.json" atomically,
  // pretty-printed with sorted keys. Throws the file system's error.
  static void writeCurrent(const std::map<std::string, std::string>& current, const std::filesystem::path& folder);
  static std::filesystem::path installDirectory(OrvaneCore::EngineID id, const OrvaneCore::EngineVersion& version,
                                                const std::filesystem::path& base);

 private:
  // Shared by the copies of one registry.
  std::shared_ptr<ReportedVersions> reported_;
};

}  // namespace EngineKit
