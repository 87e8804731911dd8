// Starter agents: the templates shipped with the application, written into an
// agents folder as ordinary custom agents through the agent save.
#include <Orvane/chat/StarterAgents.hpp>

#include <exception>
#include <set>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/ShippedResources.hpp>
#include <AgentKit/agents/StarterAgents.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentEditing.hpp>
#include <Orvane/chat/ComposerSources.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using AgentKit::AgentTemplate;
using AgentKit::CustomAgentLibrary;
using AgentKit::CustomCommand;

namespace {

// The file system's comparison sees through links but fails when a path doesn't exist, for
// instance before the agents folder has been created. The comparison of normalised text then
// decides: "/a/b/../c" equals "/a/c".
bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) || a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::vector<AgentTemplate> starterTemplates(const std::optional<fs::path>& resource) {
  return AgentKit::StarterAgents::offered(readAgentTemplates(resource));
}

// The home folder, project root and sources are copied from the command library, so agents and
// commands are looked up in the same places; only the user folder is the agents' own.
CustomAgentLibrary composerAgentLibrary(const AppState& state) {
  const auto commands = composerCommandLibrary(state);
  CustomAgentLibrary library;
  library.userURL = CustomAgentLibrary::defaultUserURL();
  library.homeURL = commands.homeURL;
  library.projectRoot = commands.projectRoot;
  library.sources = commands.sources;
  return library;
}

// The resource is read on the first call and kept for the life of the program, so the returned
// reference stays valid and later changes to the resource aren't picked up.
const std::vector<AgentTemplate>& ChatFlow::starterTemplates() const {
  static const std::vector<AgentTemplate> templates =
      Orvane::starterTemplates(AgentKit::shippedResource("agent-templates.json"));
  return templates;
}

std::optional<std::string> ChatFlow::addStarterAgents(const std::set<std::string>& picked, const fs::path& folder,
                                                      const std::vector<AgentTemplate>& templates) {
  CustomAgentLibrary library;
  // The target folder decides which names count as taken. For the user's own folder these are the
  // names the composer offers, from its other sources too; for another folder, only the user
  // source with that folder in its place is consulted.
  if (sameFile(folder, CustomAgentLibrary::defaultUserURL())) {
    library = composerAgentLibrary(state_);
    library.userURL = folder;
  } else {
    library.userURL = folder;
    library.homeURL = state_.homeFolder;
    library.sources = {CustomCommand::Source::user};
  }
  std::set<std::string> taken;
  for (const auto& agent : library.agents()) taken.insert(agent.name());

  std::vector<std::string> failures;
  for (const auto& starter : templates) {
    // A starter whose name is taken is skipped silently and isn't reported as a failure, so an
    // existing agent isn't overwritten.
    if (!picked.contains(starter.name) || taken.contains(starter.name)) continue;
    // Caught per starter, so that one that can't be parsed or saved doesn't keep the rest from
    // being added.
    try {
      const AgentKit::AgentDraft draft(starter.name, AgentKit::AgentFile(starter.markdown));
      agent_.saveAgent(draft, nullptr, starter.markdown, nullptr, folder);
    } catch (const std::exception& e) {
      failures.push_back(starter.name + ": " + e.what());
    }
  }
  if (failures.empty()) return std::nullopt;
  std::string message = "Some agents weren't added.";
  for (const auto& line : failures) message += " " + line;
  return message;
}

}  // namespace Orvane
