// Runs one shell command line of the coding agent in a project folder: the
// shell with its safe options, a small fixed environment, optionally under
// the command sandbox, on a thread of its own so that the awaiting task holds
// no thread. Cancelling the task stops the command and everything it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/shell/CommandSandbox.hpp>
#include <conc/Task.hpp>
#include <sys/ProcessRunner.hpp>

namespace AgentKit {

using CommandResult = sys::ProcessResult;

// The text the agent receives for a result: the status sentence, a note when
// output was dropped, and the output or " (no output)".
std::string toolText(const CommandResult& result);

// Non-empty, an ASCII letter or "_" first, then ASCII letters, digits and "_".
bool isValidVariableName(std::string_view name);

class CommandRunner {
 public:
  using Control = sys::ProcessControl;
  using OutputCallback = sys::OutputCallback;

  static constexpr std::string_view defaultPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  static constexpr std::int64_t defaultOutputCap = 102'400;

  explicit CommandRunner(std::int64_t outputCap = defaultOutputCap,
                         std::map<std::string, std::string> extraEnvironment = {},
                         std::vector<std::string> wrapper = {}, std::optional<CommandSandbox> sandbox = {});

  std::string shell;  // "/bin/zsh" where it is installed, else "/bin/bash"
  std::int64_t outputCap = defaultOutputCap;
  std::map<std::string, std::string> extraEnvironment;
  std::vector<std::string> wrapper;
  std::optional<CommandSandbox> sandbox;
  std::optional<std::string> path;  // none: the login shell's PATH

  // The words between the shell and "-c": zsh without start-up files, bare
  // glob qualifiers or multiple redirections; bash without start-up files.
  static std::vector<std::string> shellOptions(std::string_view shell);
  // "en_US.UTF-8" where that locale is installed, else "C.UTF-8".
  static const std::string& language();

  std::vector<std::string> arguments(std::string_view command) const;
  // With a sandbox, the variables that lead to the desktop's services are
  // left out, even when the settings name them.
  std::map<std::string, std::string> environment(const std::string& home) const;

  // Never throws: every failure is a failedToStart ending. With a sandbox
  // that cannot run here the command is not run unconfined; it fails to
  // start with a message that says so and why.
  conc::Task<CommandResult> run(std::string command, std::filesystem::path folder,
                                std::chrono::duration<double> timeout = std::chrono::seconds(120),
                                OutputCallback onOutput = {}) const;

  bool operator==(const CommandRunner&) const = default;

 private:
  // The run works on a copy, so the runner may go away while it is awaited.
  static conc::Task<CommandResult> runCopy(CommandRunner runner, std::string command, std::filesystem::path folder,
                                           std::chrono::duration<double> timeout, OutputCallback onOutput);
};

}  // namespace AgentKit
