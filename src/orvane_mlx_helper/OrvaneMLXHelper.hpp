// The helper program's entry: parses and checks the command line, answers
// --version and --help, and otherwise serves the Engine API over one model
// folder, listening before the model has loaded and stopping gracefully on
// SIGTERM or SIGINT (the shutdown route raises SIGTERM itself).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "MLXHelperCore/HelperOptions.hpp"
#include "MLXHelperCore/ModelRuntime.hpp"

namespace orvane_mlx_helper {

inline constexpr std::string_view commandName = "orvane-mlx-helper";
inline constexpr std::string_view abstract = "Serves an MLX model over the Orvane Engine API.";

enum ExitStatus : int { success = 0, failure = 1, usageError = 64 };

// How long requests in flight may go on after a shutdown signal before they
// are cancelled.
inline constexpr std::chrono::seconds shutdownGrace{3};

struct OrvaneMLXHelper {
  MLXHelperCore::HelperOptions options;

  // Returns after --version, or once the server has stopped after a
  // shutdown signal. Throws OptionError when no model folder was given and
  // other errors when the server cannot start. A model that fails to load
  // ends the process with status 1 from the loading thread.
  void run(MLXHelperCore::ModelRuntime& runtime);
};

// The whole program: the arguments after the program name in, the exit status
// out. Blocks SIGTERM and SIGINT in the calling thread (before any other
// thread starts) so that they are taken by the wait for shutdown.
int runProgram(const std::vector<std::string>& arguments, MLXHelperCore::ModelRuntime& runtime);

}  // namespace orvane_mlx_helper
