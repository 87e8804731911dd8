// Starter agents: the templates shipped with the application, written into an
// agents folder as ordinary custom agents, and the checks and write of an
// agent file that every save goes through.
#include <Orvane/chat/StarterAgents.hpp>

#include <exception>
#include <set>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/agents/ShippedResources.hpp>
#include <AgentKit/agents/StarterAgents.hpp>
#include <OrvaneCore/TextUnits.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/AppState.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using AgentKit::AgentTemplate;
using AgentKit::CustomAgentLibrary;
using AgentKit::CustomCommand;

namespace {

// The largest templates resource that is read.
constexpr std::uintmax_t maxTemplatesBytes = 4u << 20;

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) || a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::vector<AgentTemplate> starterTemplates(const std::optional<fs::path>& resource) {
  if (!resource) return {};
  const auto text = AgentKit::DefinitionText::readTextFile(*resource, maxTemplatesBytes);
  if (!text) return {};
  return AgentKit::StarterAgents::offered(AgentTemplate::list(*text));
}

CustomAgentLibrary composerAgentLibrary(const AppState& state) {
  CustomAgentLibrary library;
  library.userURL = CustomAgentLibrary::defaultUserURL();
  library.homeURL = state.homeFolder;
  if (const auto project = state.activeProject()) library.projectRoot = fs::path(project->rootPath);
  library.sources = {CustomCommand::Source::project, CustomCommand::Source::user, CustomCommand::Source::projectClaude,
                     CustomCommand::Source::claudeUser};
  return library;
}

const std::vector<AgentTemplate>& AppState::starterTemplates() const {
  static const std::vector<AgentTemplate> templates =
      Orvane::starterTemplates(AgentKit::shippedResource("agent-templates.json"));
  return templates;
}

std::optional<std::string> AppState::addStarterAgents(const std::set<std::string>& picked, const fs::path& folder,
                                                      const std::vector<AgentTemplate>& templates) {
  CustomAgentLibrary library;
  if (sameFile(folder, CustomAgentLibrary::defaultUserURL())) {
    library = composerAgentLibrary(*this);
    library.userURL = folder;
  } else {
    library.userURL = folder;
    library.homeURL = homeFolder;
    library.sources = {CustomCommand::Source::user};
  }
  std::set<std::string> taken;
  for (const auto& agent : library.agents()) taken.insert(agent.name());

  std::vector<std::string> failures;
  for (const auto& starter : templates) {
    if (!picked.contains(starter.name) || taken.contains(starter.name)) continue;
    try {
      const AgentKit::AgentDraft draft(starter.name, AgentKit::AgentFile(starter.markdown));
      saveAgent(draft, nullptr, starter.markdown, folder);
    } catch (const std::exception& e) {
      failures.push_back(starter.name + ": " + e.what());
    }
  }
  if (failures.empty()) return std::nullopt;
  std::string message = "Some agents weren't added.";
  for (const auto& line : failures) message += " " + line;
  return message;
}

fs::path AppState::saveAgent(const AgentKit::AgentDraft& draft, const AgentKit::CustomAgent* replacing,
                             std::string_view text, const fs::path& folder) {
  using Kind = AgentSaveError::Kind;
  const std::string& name = draft.name;
  if (!CustomCommand::isValidName(name) || name == "off")
    throw AgentSaveError(Kind::badName,
                         "An agent's name uses lower-case letters, digits, “-” and “_”, at most 40 characters.");
  if (OrvaneCore::TextUnits::trimmed(draft.instructions).empty())
    throw AgentSaveError(Kind::noInstructions, "Write the agent's instructions first.");
  const fs::path file = folder / (name + ".md");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto entryName = AgentKit::DefinitionText::definitionName(entry.path().filename().string());
    if (entryName != name) continue;
    if (replacing && sameFile(entry.path(), replacing->fileURL())) continue;
    throw AgentSaveError(Kind::nameTaken, "There is already an agent named “" + name + "”.");
  }
  // An empty text keeps what the replaced agent's file holds beside the
  // draft's keys.
  std::string current(text);
  if (current.empty() && replacing) {
    if (auto read = AgentKit::DefinitionText::readTextFile(replacing->fileURL(), CustomCommand::maxFileBytes))
      current = std::move(*read);
  }
  const std::string written = draft.fileText(current);
  if (written.size() > CustomCommand::maxFileBytes)
    throw AgentSaveError(Kind::tooLarge, "The agent is longer than 64 KB.");
  fs::create_directories(folder);
  sys::writeFileAtomically(file, written);
  return file;
}

}  // namespace Orvane
