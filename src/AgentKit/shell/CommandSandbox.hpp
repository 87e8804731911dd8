// The limits the agent's shell commands run under, enforced by bubblewrap:
// the system and the home folder readable but not writable; writing inside
// the project (except the parts of .git from which git runs commands), in
// the package caches of the home folder and in any extra folders; private
// temporary folders; the user's key and password places hidden; no socket
// of the desktop reachable (its runtime folder hidden, no Unix socket can be
// opened, its session variables not passed); optionally no network but a
// loopback of the command's own. It makes the words the command runner puts
// in front of the shell, a note for the agent's instructions, and a hint for
// a command that ran into the limits.
#pragma once

#include <array>
#include <map>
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
  // Folders of the home folder that only hold downloaded packages and build
  // results; never one whose files a shell or a package manager runs
  // (~/.cargo/bin, ~/.cargo/env, ~/.local/bin and the like stay read-only).
  static constexpr std::array<std::string_view, 23> packageCacheFolders{
      ".cache/pip",     ".cache/uv",         ".cache/pypoetry",        ".cache/go-build",
      ".cache/yarn",    ".cache/node-gyp",   ".cache/ccache",          ".cache/sccache",
      ".cache/deno",    ".cache/bazel",      ".cache/composer",        ".npm/_cacache",
      ".npm/_logs",     ".yarn/berry/cache", ".bun/install/cache",     ".cargo/registry",
      ".cargo/git",     ".gradle/caches",    ".m2/repository",         ".pub-cache/hosted",
      ".pub-cache/git", "go/pkg/mod",        ".local/share/pnpm/store"};
  // Variables that lead to the desktop's services, never passed into the sandbox.
  static constexpr std::array<std::string_view, 11> desktopVariables{"DBUS_SESSION_BUS_ADDRESS",
                                                                     "DBUS_SYSTEM_BUS_ADDRESS",
                                                                     "SSH_AUTH_SOCK",
                                                                     "SSH_AGENT_PID",
                                                                     "GPG_AGENT_INFO",
                                                                     "DISPLAY",
                                                                     "WAYLAND_DISPLAY",
                                                                     "XAUTHORITY",
                                                                     "XDG_RUNTIME_DIR",
                                                                     "GNOME_KEYRING_CONTROL",
                                                                     "SESSION_MANAGER"};
  // The descriptor on which bubblewrap reads the socket filter.
  static constexpr int filterDescriptor = 3;

  // `home` and each extra folder are stored as their real paths when they
  // resolve, else unchanged.
  CommandSandbox(const ProjectRoot& root, std::string_view home, bool blockNetwork,
                 std::vector<std::string> extraWritable = {});

  std::string root;
  std::string home;
  bool blockNetwork = false;
  std::vector<std::string> extraWritable;
  std::string executable{executablePath};  // the bubblewrap program this sandbox starts

  // bwrap is an executable file (tested on every call) and one probe run of
  // it with the sandbox's namespaces and filter succeeded (kept for the
  // process).
  static bool isAvailable();
  // Why the probe run failed (its output), or none when it succeeded.
  static std::optional<std::string> probeFailure();
  // Why this sandbox cannot start: the probe's answer for the installed
  // bwrap, a probe of its own for another program.
  std::optional<std::string> startFailure() const;
  // Why a run did not start (after "Could not start the command: "): the
  // sandbox could not start, so the command was not run.
  static std::string notStartedMessage(std::string_view reason);

  // Where writing is allowed, in order: the project, the package caches, the
  // extra folders.
  std::vector<std::string> writablePaths() const;
  // The places of the home folder that are hidden (see SecretFiles::homePlaces).
  std::vector<std::string> hiddenPlaces() const;
  // The bwrap command line up to and including "--", for the project and the
  // home folder as they are now (only places that exist are hidden or
  // protected). Paths are words of their own, never parsed, so any path is
  // safe.
  std::vector<std::string> arguments() const;
  // The bytes the runner hands to bwrap on descriptors 3, 4, …: the socket filter.
  std::vector<std::string> descriptorData() const { return {socketFilter()}; }
  // A seccomp program that refuses to make Unix sockets (named or in the
  // abstract namespace) and io_uring instances with "Operation not
  // permitted"; socket pairs between a command's own processes still work.
  static std::string socketFilter();
  // Drops the desktop variables from an environment.
  static void removeDesktopVariables(std::map<std::string, std::string>& environment);
  std::string promptNote() const;

  static std::optional<std::string> hint(const sys::ProcessResult& result, bool blockNetwork);
  std::optional<std::string> hint(const sys::ProcessResult& result) const { return hint(result, blockNetwork); }

  bool operator==(const CommandSandbox&) const = default;
};

}  // namespace AgentKit
