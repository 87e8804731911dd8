// The complete description of one engine process to start: program,
// arguments, working folder, environment and a longer start time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {

struct EngineLaunch {
  // Also the new process's first argument.
  std::filesystem::path executableURL;
  // What follows the program path, in order.
  std::vector<std::string> arguments;
  // Absent: the folder that holds the program.
  std::optional<std::filesystem::path> currentDirectoryURL;
  // The whole environment when present (an empty map is an empty
  // environment); absent: the application's own less the engine-tuning
  // variables.
  std::optional<std::map<std::string, std::string>> environment;
  // Absent: the configured start time-out alone.
  std::optional<std::chrono::milliseconds> startTimeout;

  bool operator==(const EngineLaunch&) const = default;
};

}  // namespace EngineKit
