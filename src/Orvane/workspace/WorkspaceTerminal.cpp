/*
 * Computes as plain data what a terminal's shell is started with and which colours it is drawn in.
 * `TerminalLaunchInputs::current` gathers the account, environment lookup and PATH, and
 * `terminalLaunch` turns them into a launch without reading the process environment itself, so
 * other inputs can be substituted.
 */
#include <Orvane/workspace/WorkspaceTerminal.hpp>

#include <Orvane/workspace/WorkspaceLayout.hpp>

#include <cstdlib>
#include <filesystem>

namespace Orvane {

TerminalLaunchInputs TerminalLaunchInputs::current() {
  TerminalLaunchInputs inputs;
  inputs.account = AgentKit::LoginShellPath::Account::current();
  inputs.environment = [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  inputs.path = AgentKit::LoginShellPath::currentPath();
  return inputs;
}

TerminalLaunch terminalLaunch(const std::string& cwd, const TerminalLaunchInputs& inputs) {
  TerminalLaunch launch;
  launch.executable = inputs.account.shell;
  // Calling an empty `std::function` throws, so a missing lookup counts as every variable being
  // unset.
  auto env = [&](const char* name) { return inputs.environment ? inputs.environment(name) : std::nullopt; };

  auto& e = launch.environment;
  e.push_back("TERM=xterm-256color");
  e.push_back("COLORTERM=truecolor");
  // Debian generates other locales only on request; a missing one makes
  // every program warn, so the application's own LANG wins when it has one.
  auto lang = env("LANG");
  // An empty LANG is treated like a missing one, whereas the variables below are passed on even
  // when empty.
  e.push_back("LANG=" + (lang && !lang->empty() ? *lang : std::string("C.UTF-8")));
  for (const char* name : {"LOGNAME", "USER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "LC_CTYPE", "HOME"})
    if (auto value = env(name)) e.push_back(std::string(name) + "=" + *value);
  e.push_back("PATH=" + inputs.path);
  e.push_back("SHELL=" + launch.executable);
  e.push_back("TERM_PROGRAM=ORVANE");

  std::error_code error;
  // The `error_code` overload reports failure without throwing; a folder that cannot be examined
  // then falls back to home.
  const bool exists = !cwd.empty() && std::filesystem::exists(cwd, error);
  launch.workingDirectory = exists ? cwd : inputs.account.home;
  // A leading dash in the program name is the Unix convention for a login shell: "/bin/bash" gives
  // "-bash" and "-l".
  launch.arguments = {"-" + lastPathComponent(launch.executable), "-l"};
  return launch;
}

TerminalColours terminalColours(bool isDark, bool highContrast) {
  const auto& palette = OrvaneCore::ThemePalette::palette(highContrast);
  return {isDark ? palette.card.dark : palette.card.light, isDark ? palette.foreground.dark : palette.foreground.light};
}

}  // namespace Orvane
