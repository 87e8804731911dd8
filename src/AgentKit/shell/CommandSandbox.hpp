// The limits the agent's shell commands run under, enforced by bubblewrap:
// the whole system readable, writing only inside the project, the temporary
// folders, the package caches in the home folder and any extra folders, and
// optionally no network but a loopback of the command's own. It makes the
// words the command runner puts in front of the shell, a note for the agent's
// instructions, and a hint for a command that ran into the limits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/project/ProjectRoot.hpp>
#include <sys/ProcessRunner.hpp>

namespace AgentKit {

class CommandSandbox {
 public:
  static constexpr std::string_view executablePath = "/usr/bin/bwrap";
  static constexpr std::array<std::string_view, 16> packageCacheFolders{"Library/Caches",
                                                                        "Library/Developer",
                                                                        "Library/org.swift.swiftpm",
                                                                        "Library/pnpm",
                                                                        ".cache",
                                                                        ".npm",
                                                                        ".yarn",
                                                                        ".bun",
                                                                        ".cargo",
                                                                        ".rustup",
                                                                        ".swiftpm",
                                                                        ".gradle",
                                                                        ".m2",
                                                                        ".pub-cache",
                                                                        ".local/share/uv",
                                                                        "go/pkg"};
  // What the settings screen says when `isAvailable` is false.
  static constexpr std::string_view unavailableNotice =
      "bubblewrap (bwrap) is not installed or user namespaces are off here, so commands run without a sandbox.";

  // `home`, each extra folder and `$TMPDIR` are stored as their real paths
  // when they resolve, else unchanged.
  CommandSandbox(const ProjectRoot& root, std::string_view home, bool blockNetwork,
                 std::vector<std::string> extraWritable = {});

  std::string root;
  std::string home;
  bool blockNetwork = false;
  std::vector<std::string> extraWritable;
  // The system's temporary folders: "/tmp", "/var/tmp" and `$TMPDIR` when set.
  std::vector<std::string> temporaryFolders;

  // bwrap is an executable file (tested on every call) and one probe run of
  // it succeeded (kept for the process).
  static bool isAvailable();
  // Why the probe run failed (its output), or none when it succeeded.
  static std::optional<std::string> probeFailure();

  // Where writing is allowed, in order: the project, the temporary folders,
  // the package caches, the extra folders.
  std::vector<std::string> writablePaths() const;
  // The bwrap command line up to and including "--". Paths are words of
  // their own, never parsed, so any path is safe.
  std::vector<std::string> arguments() const;
  std::string promptNote() const;

  static std::optional<std::string> hint(const sys::ProcessResult& result, bool blockNetwork);
  std::optional<std::string> hint(const sys::ProcessResult& result) const { return hint(result, blockNetwork); }

  bool operator==(const CommandSandbox&) const = default;
};

}  // namespace AgentKit
