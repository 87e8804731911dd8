// One running engine program (the MLX helper or llama-server) started as a
// child process in a process group of its own, serving the Engine API on a
// loopback port: its output captured to the log file and a ring of recent
// lines, its exit noticed, its readiness awaited through the health route,
// a watchdog shell that ends it with the application, and a graceful stop.
#pragma once

#include "EngineKit/EngineClient.hpp"
#include "EngineKit/EngineLaunch.hpp"
#include "EngineKit/EngineLogClassifier.hpp"
#include "EngineKit/EngineLogWriter.hpp"
#include "EngineKit/LoadedModel.hpp"

#include <conc/Task.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {

class EngineProcess {
 public:
  struct Timeouts {
    std::chrono::milliseconds start{10'000};          // until the first answer on the health route
    std::chrono::milliseconds load{300'000};          // from the first answer until ready
    std::chrono::milliseconds pollInterval{250};      // between two health requests
    std::chrono::milliseconds terminateGrace{5'000};  // SIGTERM to SIGKILL when unloading

    static Timeouts standard() { return {}; }
    bool operator==(const Timeouts&) const = default;
  };

  struct StartError : std::exception {
    enum class Kind { failedToLaunch, exited, timedOut, incompatibleEngineAPI };
    Kind kind = Kind::failedToLaunch;
    std::string message;                             // failedToLaunch
    std::optional<std::int32_t> code;                // exited
    EngineFailure failure = EngineFailure::unknown;  // exited
    std::vector<std::string> log;                    // exited, timedOut
    bool answered = false;                           // timedOut
    std::optional<std::int64_t> found;               // incompatibleEngineAPI

    static StartError failedToLaunch(std::string message);
    static StartError exited(std::optional<std::int32_t> code, EngineFailure failure, std::vector<std::string> log);
    static StartError timedOut(bool answered, std::vector<std::string> log);
    static StartError incompatibleEngineAPI(std::optional<std::int64_t> found);

    const char* what() const noexcept override;
    bool operator==(const StartError& o) const {
      return kind == o.kind && message == o.message && code == o.code && failure == o.failure && log == o.log &&
             answered == o.answered && found == o.found;
    }

   private:
    mutable std::string what_;
  };

  // A TCP port on 127.0.0.1 that was free a moment ago. Throws StartError.
  static int freePort();

  // Starts the program before returning; throws StartError::failedToLaunch
  // and then leaves nothing behind. `environment`: the whole environment,
  // or absent for the application's own less the engine-tuning variables.
  // `currentDirectory`: absent for the folder that holds the program.
  EngineProcess(std::filesystem::path executableURL, std::vector<std::string> arguments, int port,
                std::shared_ptr<EngineLogWriter> logWriter = nullptr,
                std::optional<std::map<std::string, std::string>> environment = std::nullopt,
                std::optional<std::filesystem::path> currentDirectory = std::nullopt,
                std::optional<std::filesystem::path> pidLedgerDirectory = std::nullopt);
  EngineProcess(const EngineLaunch& launch, int port, std::shared_ptr<EngineLogWriter> logWriter = nullptr,
                std::optional<std::filesystem::path> pidLedgerDirectory = std::nullopt);
  // Kills an engine that still runs (its whole group).
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& executableURL() const { return executableURL_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // Also the id of the engine's process group.
  std::int32_t pid() const;

  bool isRunning() const;
  std::vector<std::string> recentLines() const;
  EngineClient client() const;

  // Replaces the exit callback; when the engine has already exited, calls it
  // at once on this thread. Otherwise it runs on the engine's output thread.
  void setOnExit(std::function<void(std::int32_t)> onExit);
  // The exit code: the exit status, or 128 plus the signal number.
  conc::Task<std::int32_t> waitForExit();

  // Waits until the engine reports ready on its health route. Throws
  // StartError (exited, timedOut, incompatibleEngineAPI) or the task's
  // CancellationError; the engine keeps running in every case.
  conc::Task<void> start(Timeouts timeouts, std::optional<std::int64_t> expectedEngineAPI = std::nullopt,
                         std::function<void(LoadPhase)> onPhase = nullptr);
  // SIGTERM to the group, SIGKILL after `grace`; the exit code.
  conc::Task<std::int32_t> stop(std::chrono::milliseconds grace);

  // Bytes of memory of a process and its descendants (at most 256
  // processes), or of one process alone.
  static std::optional<std::uint64_t> memoryFootprint(std::int32_t pid);
  static std::optional<std::uint64_t> processFootprint(std::int32_t pid);
  std::optional<std::uint64_t> memoryFootprint() const { return memoryFootprint(pid()); }

  // The environment less the variables that must not reach an engine.
  static std::map<std::string, std::string> engineEnvironment(const std::map<std::string, std::string>& environment);
  // This process's environment.
  static std::map<std::string, std::string> currentEnvironment();

  // "--- <program> port <port> started <time>" with the time in UTC, for
  // example 2026-01-31T09:05:00Z.
  static std::string startLine(const std::filesystem::path& program, int port,
                               std::chrono::system_clock::time_point now);

  struct Core;

 private:
  std::filesystem::path executableURL_;
  std::vector<std::string> arguments_;
  int port_;
  std::shared_ptr<Core> core_;
};

}  // namespace EngineKit
