/*
 * Gives the shell modes their display texts, lists the modes to choose from and works out which
 * one applies. Nothing is stored: the results depend on the arguments and the fixed allCases
 * table.
 */
#include <AgentKit/shell/ShellMode.hpp>

namespace AgentKit::ShellModes {

std::string_view title(ShellMode mode) {
  switch (mode) {
    case ShellMode::off: return "Off";
    case ShellMode::ask: return "Ask every time";
    case ShellMode::autoReview: return "Auto Review";
    case ShellMode::allowAll: return "Allow all";
  }
  // Reached only by a value outside the enum, which then gets an empty text.
  return {};
}

std::string_view detail(ShellMode mode) {
  switch (mode) {
    case ShellMode::off: return "Shell commands are disabled for this session.";
    case ShellMode::ask: return "Ask before every shell command.";
    case ShellMode::autoReview: return "Safe commands run automatically; others are reviewed before asking.";
    case ShellMode::allowAll: return "Run shell commands without asking (hard-deny rules still apply).";
  }
  return {};
}

std::vector<ShellMode> choices(bool limited) {
  if (limited) return {ShellMode::ask, ShellMode::off};
  return {allCases.begin(), allCases.end()};
}

ShellMode resolve(std::optional<ShellMode> explicitMode, std::optional<ShellMode> inherited, ShellMode fallback,
                  bool limited) {
  // An inherited allowAll is not passed on: without an explicit mode and with ask as the fallback,
  // it yields ask. An explicit allowAll stays, unless limited turns it into ask below.
  ShellMode mode = explicitMode                                        ? *explicitMode
                   : (!inherited || *inherited == ShellMode::allowAll) ? fallback
                                                                       : *inherited;
  if (limited) return mode == ShellMode::off ? ShellMode::off : ShellMode::ask;
  return mode;
}

}  // namespace AgentKit::ShellModes
