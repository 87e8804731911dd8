// Finds the engine builds the application can run: for llama.cpp and the MLX
// helper, the build shipped beside the application and the downloaded build
// activated in "current.json", and which of the two to use. Every call reads
// the file system afresh; nothing is cached.
#pragma once

#include "EngineKit/EngineInstall.hpp"

#include <sys/Folders.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace EngineKit {

struct EngineRegistry {
  // Shipped builds: helpersDirectory / "llama-cpp" or "mlx" / version folder
  // (in which "_" may stand for ".") / the engine's program.
  std::filesystem::path helpersDirectory;
  // Downloaded builds: installsDirectory / "llama.cpp" or "mlx" / version
  // text / relative program path, and the activation file "current.json".
  // Absent: no downloaded builds.
  std::optional<std::filesystem::path> installsDirectory;

  static constexpr std::array<OrvaneCore::EngineID, 2> knownEngines{OrvaneCore::EngineID::llamaCpp,
                                                                    OrvaneCore::EngineID::mlx};
  static constexpr std::string_view currentFileName = "current.json";
  static constexpr std::int64_t oldestLlamaBuild = 12451;
  // The folder of shipped builds inside the program's resources folder.
  static constexpr std::string_view helpersFolderName = "helpers";

  static std::string_view bundledFolderName(OrvaneCore::EngineID id);
  static std::string_view executableName(OrvaneCore::EngineID id);
  static std::filesystem::path executableRelativePath(OrvaneCore::EngineID id);

  EngineRegistry(std::filesystem::path helpersDirectory, std::optional<std::filesystem::path> installsDirectory)
      : helpersDirectory(std::move(helpersDirectory)), installsDirectory(std::move(installsDirectory)) {}
  // Shipped builds found from `executable`'s own folder <bin>: the first of
  // <bin>/../share/orvane/helpers (an installed prefix),
  // <bin>/../libexec/orvane/helpers and <bin>/share/orvane/helpers (an
  // unpacked archive) that exists, else the first.
  static EngineRegistry besideExecutable(const std::filesystem::path& executable,
                                         std::optional<std::filesystem::path> installsDirectory);
  // The running program's registry: shipped builds beside /proc/self/exe,
  // downloaded builds in the data folder's "engines".
  static EngineRegistry forApplication(const sys::Folders& folders);

  // The active build of every engine that has one.
  std::map<OrvaneCore::EngineID, EngineInstall> installs() const;
  // The downloaded build unless it is older than the shipped one.
  std::optional<EngineInstall> install(OrvaneCore::EngineID id) const;
  // The highest usable shipped build; the first listed wins a tie.
  std::optional<EngineInstall> bundledInstall(OrvaneCore::EngineID id) const;
  // The build "current.json" activates, when it is there and usable.
  std::optional<EngineInstall> installedInstall(OrvaneCore::EngineID id) const;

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
};

}  // namespace EngineKit
