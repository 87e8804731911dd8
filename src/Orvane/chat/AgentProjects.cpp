// The project a chat with a custom agent works in: the folder its file names,
// a folder a read-only agent is asked for once and remembers, the current
// project, a new workspace folder of its own, or a folder the person picks.
#include <exception>
#include <memory>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Continuation.hpp>
#include <sys/Folders.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/chat/StarterAgents.hpp>
#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using AgentKit::CustomAgent;
using ChatKit::StoredProject;

namespace {

// The folder without the separator a directory path ends with.
fs::path withoutTrailingSeparator(const fs::path& folder) {
  // "/home/me/Notes/" becomes "/home/me/Notes". The loop stops at one character, so that the root
  // "/" stays "/" and does not turn into an empty path.
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// "~/…" for a folder inside the home folder, else the path as it is.
std::string homeRelative(const fs::path& folder, const fs::path& home) {
  // Both sides lose their trailing separator first, so that "/home/me/" and "/home/me" compare
  // equal.
  const std::string path = withoutTrailingSeparator(folder).string();
  const std::string root = withoutTrailingSeparator(home).string();
  // The home folder itself needs its own case, because the prefix test below asks for a separator
  // after the root.
  if (path == root) return "~";
  // The separator is part of the prefix, so with the home "/home/me" the folder "/home/me/Notes"
  // becomes "~/Notes" while "/home/message" stays whole. A home of "/" is left out, since every
  // absolute path would lie inside it.
  if (root != "/" && path.starts_with(root + "/")) return "~" + path.substr(root.size());
  return path;
}

// The panel's answer; empty when the person cancelled.
conc::Task<std::vector<fs::path>> askForFolder(std::shared_ptr<FilePanel> panel, OpenPanelRequest request) {
  // The lambda may capture by reference: panel and request are parameters of this coroutine, so
  // they live in its frame until the panel's answer resumes it. The inner callback copies the
  // resumer, because it runs after the lambda has returned.
  co_return co_await conc::withContinuation<std::vector<fs::path>>([&](conc::Resumer<std::vector<fs::path>> resumer) {
    panel->open(request, [resumer](std::vector<fs::path> folders) { resumer.resume(std::move(folders)); });
  });
}

}  // namespace

// Finds the project first, starts a session in it, and only then gives that session the agent's
// persona. Without a project no session is started and the person sees a notice instead.
conc::Task<void> ChatFlow::startChat(CustomAgent agent) {
  // Holds the state, and with it this flow, alive while the coroutine is suspended.
  const auto self = state_.shared_from_this();
  auto finding = project(agent);
  const auto found = co_await std::move(finding);
  if (!found) {
    state_.agents.agentNotice.set("Add a project folder first, or give “" + agent.name() + "” a folder.");
    co_return;
  }
  auto starting = agent_.startSession(*found, false);
  co_await std::move(starting);
  // The new session is read back from the selection, since the result of startSession is not used.
  // With nothing selected the persona is not set anywhere.
  const auto session = state_.chats.selectedSessionID();
  if (!session) co_return;
  // A session can be without a controller, or have an empty one, so both are checked before the
  // persona is set.
  const auto controller = state_.agents.agents().find(*session);
  if (controller != state_.agents.agents().end() && controller->second)
    controller->second->persona.set(agent.persona());
}

// Tries the sources in a fixed order: the folder the agent's file names, a picked folder for a
// read-only agent, the current project, a new workspace, and last a picked folder for a coding
// agent. An empty result means that the person cancelled or that the folder could not be added.
conc::Task<std::optional<StoredProject>> ChatFlow::project(CustomAgent agent) {
  const auto self = state_.shared_from_this();
  const AgentKit::AgentOptions options = agent.options();
  if (const auto url = options.folderURL(state_.homeFolder)) {
    const fs::path folder = withoutTrailingSeparator(*url);
    std::error_code error;
    // The overload with an error code does not throw. A folder that is gone or can't be looked up
    // counts as not there, and the choice goes on below as if the agent named none.
    if (fs::exists(folder, error)) {
      auto adding = agent_.addProjectFolder(folder);
      co_return co_await std::move(adding);
    }
  }
  // A read-only agent leaves the method inside this branch, so it is never given the current
  // project or a workspace without being asked about.
  if (options.folderReadOnly) {
    auto picking = pickAgentFolder(agent);
    const auto chosen = co_await std::move(picking);
    if (!chosen) co_return std::nullopt;
    auto adding = agent_.addProjectFolder(*chosen);
    const auto added = co_await std::move(adding);
    // Remembered only once the project was added, so that a folder that was turned down is not
    // written into the agent's file.
    if (added) rememberAgentFolder(*chosen, agent);
    co_return added;
  }
  const bool codes = options.allows(AgentKit::AgentAbility::code);
  // An agent that doesn't code takes whatever project is current. One that codes takes it only if
  // the project allows coding, and otherwise goes on to the folder panel.
  if (const auto current = agent_.currentProject(); current && (current->allowCoding || !codes)) co_return current;
  if (!codes) {
    // No project at all: a workspace of the agent's own.
    auto making = agent_.makeWorkspaceProject(OrvaneCore::TextUnits::capitalisedWords(agent.name()));
    co_return co_await std::move(making);
  }
  // Reached only by an agent that codes and has no project to code in. This pick is not written to
  // its file, unlike that of a read-only agent.
  auto picking = pickAgentFolder(agent);
  const auto chosen = co_await std::move(picking);
  if (!chosen) co_return std::nullopt;
  auto adding = agent_.addProjectFolder(*chosen);
  co_return co_await std::move(adding);
}

conc::Task<std::optional<fs::path>> ChatFlow::pickAgentFolder(CustomAgent agent) {
  const auto self = state_.shared_from_this();
  // Without a panel the answer is the same as for a cancelled one, so callers have one empty case
  // to handle.
  if (!state_.filePanel) co_return std::nullopt;
  OpenPanelRequest request;
  request.title = "Pick a Folder for " + OrvaneCore::TextUnits::capitalisedWords(agent.name());
  request.message =
      "“" + agent.name() +
      (agent.options().folderReadOnly
           ? "” reads the files in this folder and never changes them. Pick a folder inside Documents or Downloads, "
             "such as Documents/Notes; the whole Documents folder is too big to hand over."
           : "” can read and change files in this folder, and run commands in it after you approve them.");
  request.prompt = "Use Folder";
  request.canChooseFiles = false;
  request.canChooseFolders = true;
  request.allowsMultipleSelection = false;
  request.startingFolder = sys::Folders::documents(state_.homeFolder);
  auto waiting = askForFolder(state_.filePanel, std::move(request));
  const auto chosen = co_await std::move(waiting);
  if (chosen.empty()) co_return std::nullopt;
  co_return chosen.front();
}

void ChatFlow::rememberAgentFolder(const fs::path& folder, const CustomAgent& agent) {
  // Only agents of these two sources have their file rewritten; for others the picked folder
  // serves this chat and is not remembered.
  if (agent.source() != CustomAgent::Source::project && agent.source() != CustomAgent::Source::user) return;
  // A file that can't be read within the size limit is left as it is.
  const auto text = AgentKit::DefinitionText::readTextFile(agent.fileURL(), AgentKit::CustomCommand::maxFileBytes);
  if (!text) return;
  // The draft starts from the text now in the file and then changes only the folder option, so the
  // agent's other settings carry over.
  AgentKit::AgentDraft draft(agent.name(), AgentKit::AgentFile(*text));
  draft.options.folder = homeRelative(folder, state_.homeFolder);
  try {
    // The agent's own file is replaced where it is.
    agent_.saveAgent(draft, &agent, *text, nullptr, agent.fileURL().parent_path());
  } catch (const std::exception&) {
    // The project is used all the same.
  }
}

}  // namespace Orvane
