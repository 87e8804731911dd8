// The search path (PATH) that the user's own login shell sets up, so that the
// agent's commands find the same tools as the user's terminal. Found once per
// run of the application by starting the login shell and reading back what it
// prints between two markers; when that fails, built from the usual tool
// folders that exist here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit::LoginShellPath {

struct Account {
  std::string shell;  // absolute path of the login shell
  std::string home;
  std::string name;
  bool operator==(const Account&) const = default;

  // From the user database, its shell through `usableShell`.
  static Account current();
  // The shell itself when it is an executable absolute path, else the first
  // of "/bin/zsh", "/bin/bash" and "/bin/sh" that is.
  static std::string usableShell(std::string_view shell);
};

struct Resolved {
  std::string path;
  bool fromLoginShell = false;
  bool operator==(const Resolved&) const = default;
};

constexpr std::string_view marker = "__ORVANE_LOGIN_PATH_5d1c__";
constexpr std::chrono::seconds defaultTimeout{6};
constexpr std::int64_t outputCap = 262'144;

// The system folders (the command runner's default) with the Homebrew bin
// folders in front where they exist; also the PATH the probe itself gets.
std::string basePath();
// Split at ":", one trailing "/" removed, absolute pieces kept once in order.
std::string normalized(const std::vector<std::string>& paths);
// The bin folder of the newest version below ~/.nvm/versions/node, when it exists.
std::optional<std::string> nvmBinFolder(std::string_view home);
// The user tool folders that exist, the base path and the Homebrew sbin folders.
std::string fallback(std::string_view home);
// The text between the last two markers of a probe's output, normalised; none
// when there are fewer than two markers or it is empty.
std::optional<std::string> probeAnswer(std::string_view output);

// Runs the probe for `account` and returns the answer without keeping it.
Resolved resolve(const Account& account, std::chrono::duration<double> timeout = defaultTimeout);

// This run's answer: computed on first use (concurrent first callers wait for
// the same probe), then kept.
const Resolved& resolved();
inline const std::string& path() { return resolved().path; }
// Never waits: the kept path once resolved, else the fallback, not kept.
std::string currentPath();
// Starts the resolution in the background and returns at once.
void warmUp();

}  // namespace AgentKit::LoginShellPath
