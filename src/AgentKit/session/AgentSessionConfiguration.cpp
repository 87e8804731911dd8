/*
 * Fills in the settings that follow from others, such as the call limit, shell mode and result
 * size, and finds the user's home and skills folders.
 */
#include <AgentKit/session/AgentSessionConfiguration.hpp>

#include <sys/Folders.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace AgentKit {

namespace fs = std::filesystem;

AgentSessionConfiguration::AgentSessionConfiguration(std::string model, ProjectRoot root, PermissionPolicy policy,
                                                     std::int64_t contextLength, bool isBeginner,
                                                     std::optional<ShellMode> shellMode)
    : model(std::move(model)),
      root(std::move(root)),
      policy(std::move(policy)),
      contextLength(contextLength),
      maxCallsPerTurn(isBeginner ? 25 : 100),
      shellMode(shellMode.value_or(defaultShellMode(this->policy.mode, isBeginner))),
      home(currentHome()),
      maxToolResultCharacters(toolResultCharacters(contextLength)) {}

std::int64_t AgentSessionConfiguration::toolResultCharacters(std::int64_t contextLength) {
  // A context length of 2000 gives 4000, 32000 stays 32000, and 200000 gives 60000.
  return std::clamp(contextLength, minToolResultCharacters, maxToolResultCharactersCap);
}

ShellMode AgentSessionConfiguration::defaultShellMode(PermissionMode mode, bool isBeginner) {
  if (isBeginner || mode != PermissionMode::modelDecides) return ShellMode::ask;
  return ShellMode::autoReview;
}

std::vector<AgentPersona> AgentSessionConfiguration::offeredSubAgents() const {
  // An absent list allows every persona, whereas a list that is present but empty allows none.
  if (!delegationLimits.allowedAgents) return subAgents;
  const auto& allowed = *delegationLimits.allowedAgents;
  std::vector<AgentPersona> offered;
  for (const auto& persona : subAgents) {
    if (std::find(allowed.begin(), allowed.end(), persona.name) != allowed.end()) offered.push_back(persona);
  }
  return offered;
}

std::string AgentSessionConfiguration::currentHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found must be checked too. pw_dir
  // points into buffer and is copied into the returned string.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

fs::path userSkillsFolder() { return sys::Folders::fromEnvironment().data / "skills"; }

}  // namespace AgentKit
