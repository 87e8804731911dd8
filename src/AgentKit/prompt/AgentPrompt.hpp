// The system message of a coding-agent session: who the model is, where it
// works, what the shell and the permission mode allow, its tools, its rules
// and what it already knows (instructions, checklist, skills, references and
// a short listing of the project). Pure: only the listing reads the disk.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/project/ProjectInstructions.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/shell/CommandSandbox.hpp>
#include <AgentKit/tools/AgentTodoItem.hpp>
#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/PermissionPolicy.hpp>

namespace AgentKit {

namespace AgentPrompt {

inline constexpr std::size_t fullListingLimit = 200;
inline constexpr std::size_t compactListingLimit = 60;
inline constexpr std::size_t compactInstructionCharacters = 3'000;

struct Inputs {
  ProjectRoot root;
  PermissionMode mode = PermissionMode::ask;
  bool askForRisk = false;
  std::optional<ProjectInstructions::Loaded> instructions{};
  std::vector<AgentTodoItem> todos{};
  std::string skillsIndex{};
  std::string references{};
  bool shellEnabled = true;
  bool planMode = false;
  std::optional<CommandSandbox> sandbox{};
  bool compact = false;
  std::optional<AgentPersona> persona{};
  std::optional<CommandToolLimit> commandTools{};
  std::set<AgentToolName> excludedTools{};
  std::string osVersion{};  // see osVersion(); empty leaves nothing after "OS: "
  std::string shell{};    // the shell run_command uses; empty: AgentShell::path()
};

std::string build(const Inputs& inputs);

// The tool names the prompt lists, in catalogue order.
std::vector<std::string> toolNames(const Inputs& inputs);

// Two levels of the project folder, at most `limit` lines.
std::string projectListing(const ProjectRoot& root, std::size_t limit);

// PRETTY_NAME of /etc/os-release and the kernel release, e.g.
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"; either alone when
// the other cannot be read; empty when neither can.
std::string osVersion();

}  // namespace AgentPrompt
}  // namespace AgentKit
