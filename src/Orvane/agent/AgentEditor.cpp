// Making agents: checking and writing an agent file with its earlier version
// kept, free names, the shipped templates, drafting an agent with the loaded
// model, what an agent costs in context, and refreshing the sessions that
// use a saved agent.
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/agent/AgentEditing.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <exception>
#include <fstream>
#include <set>
#include <system_error>

#include <AgentKit/agents/AgentBuilder.hpp>
#include <AgentKit/agents/AgentHistory.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/AgentSessionConfiguration.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/JSONValue.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using AgentKit::AgentDraft;
using AgentKit::AgentTemplate;
using AgentKit::CustomAgent;
using AgentKit::PromptBudget;
namespace T = OrvaneCore::TextUnits;

namespace {

// With a hyphen and two digits the stem comes to 37 + 3 = 40 characters, the longest name
// saveAgent accepts.
constexpr std::size_t freeNameStemLength = 37;
constexpr int lastFreeNameSuffix = 99;
// The largest templates resource that is read.
constexpr std::uintmax_t maxAgentTemplatesBytes = 4u << 20;

// Surrounding blanks and capitals are forgiven: “ Note-Taker ” becomes “note-taker”. The name
// check runs on this result.
std::string normalisedAgentName(std::string_view name) { return OrvaneCore::TextUnits::lowercased(T::trimmed(name)); }

// The link itself is looked at, not its target, so a dangling link still counts as a taken name.
// The error code keeps a failed query from throwing.
bool fileExistsQuietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::string EditedAgent::id() const {
  if (const auto* existing = agent()) return existing->fileURL().string();
  // The NUL is built as a one-character string because a literal starting with it would convert to
  // an empty string. Two drafts with the same name share an id, whatever else they contain.
  if (const auto* d = draft()) return std::string(1, '\0') + "drafted-" + d->draft.name;
  return std::string(1, '\0') + "new";
}

std::vector<AgentTemplate> readAgentTemplates(const std::optional<fs::path>& resource) {
  if (!resource) return {};
  const auto text = AgentKit::DefinitionText::readTextFile(*resource, maxAgentTemplatesBytes);
  return text ? AgentTemplate::list(*text) : std::vector<AgentTemplate>{};
}

AgentKit::AgentPackage readAgentPackage(const fs::path& file) {
  using AgentKit::AgentPackage;
  // An oversized file is refused here, before the buffer for its contents is allocated.
  AgentPackage::checkFileSize(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Couldn't open " + file.filename().string());
  // Read to one byte past the limit, in case the file grew since its size was taken.
  std::string data(AgentPackage::maxFileBytes + 1, '\0');
  // A file shorter than the buffer sets the fail and end bits, which is the normal case, so only
  // the bad bit counts as an error. The byte count then trims the buffer, and a count of one past
  // the limit means the file is too large.
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Couldn't read " + file.filename().string());
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > AgentPackage::maxFileBytes)
    throw AgentPackage::PackageError(AgentPackage::PackageError::Kind::tooLarge);
  // The draft is made only for its check and then dropped: it throws when the instructions are
  // missing, so the caller never receives such a package.
  auto package = AgentPackage::decode(data);
  (void)package.draft();
  return package;
}

std::string freeAgentName(const std::string& name, const std::vector<std::string>& taken) {
  const std::set<std::string> names(taken.begin(), taken.end());
  if (!names.contains(name)) return name;
  // The cut counts characters, not bytes. A taken “note-taker” gives “note-taker-2”, while a taken
  // name of 40 characters loses its last three first, so that even -99 fits.
  const std::string stem(T::leadingCharacters(name, freeNameStemLength));
  for (int suffix = 2; suffix <= lastFreeNameSuffix; ++suffix) {
    std::string candidate = stem + "-" + std::to_string(suffix);
    if (!names.contains(candidate)) return candidate;
  }
  // With the name and all 98 suffixed forms taken, the duplicate goes back to the caller.
  // saveAgent still refuses it for a new agent if its file exists in the target folder.
  return name;
}

// The name, instructions, clash and size checks come before the first write, so a refusal by them
// leaves the folder untouched. After that the order is avatar, agent file, removal of a renamed
// agent's old file, and last the open sessions.
fs::path AgentFlow::saveAgent(const AgentDraft& draft, const CustomAgent* editing, std::string_view base,
                              const AgentKit::AgentPackage* package, const fs::path& defaultFolder) {
  const std::string name = normalisedAgentName(draft.name);
  if (!AgentKit::CustomCommand::isValidName(name) || name == "off")
    throw AgentEditorError("Use a name of lowercase letters, digits, - and _ (at most 40), like “note-taker”.");
  if (T::trimmed(draft.instructions).empty()) throw AgentEditorError("Write the agent's instructions first.");

  const fs::path folder = editing ? editing->fileURL().parent_path() : defaultFolder;
  const fs::path file = folder / (name + ".md");
  // An edit that keeps its name may overwrite its own file. A new agent, or one being renamed, may
  // not land on an existing file.
  if ((!editing || editing->name() != name) && fileExistsQuietly(file))
    throw AgentEditorError("There is already an agent called “" + name + "”.");

  AgentDraft prepared = draft;
  prepared.name = name;
  // The packaged image is used only while the draft still names an image file; an avatar changed
  // to something else stays. The image is renamed after the final agent name, which may differ
  // from the name in the package.
  if (package && package->avatarImage && prepared.options.avatar &&
      AgentKit::AgentPackage::isImageFileName(*prepared.options.avatar))
    prepared.options.avatar = AgentKit::AgentPackage::avatarFileName(name, package->avatarImage->name);

  // An edited agent's own file keeps the keys and layout the draft does not
  // carry; the caller's base stands in when it cannot be read.
  std::string current(base);
  // Reading allows 262,144 bytes, four times the limit for saving, so a file that has grown too
  // long can still serve as the base and be shortened.
  if (editing) {
    if (auto text = AgentKit::DefinitionText::readTextFile(editing->fileURL(), maxAgentFileBytes * 4))
      current = std::move(*text);
  }
  const std::string text = prepared.fileText(current);
  // The size is taken from the finished text, because keys kept from the current file count too.
  // Exactly 65,536 bytes still passes.
  if (text.size() > maxAgentFileBytes) throw AgentEditorError("The agent is longer than 64 KB.");

  // The image goes first, so that the agent file does not name a picture that is yet to be
  // written. If this throws, the agent file has not been touched.
  if (package) package->writeAvatar(prepared, folder);
  AgentKit::AgentHistory::save(text, file, std::chrono::system_clock::now());
  // The old file goes only after the new one is saved, so a failed save loses nothing. Comparing
  // normalised paths keeps a different spelling of the same path, such as “agents/./a.md”, from
  // deleting the file just written.
  if (editing && editing->fileURL().lexically_normal() != file.lexically_normal()) {
    std::error_code ignored;
    fs::remove(editing->fileURL(), ignored);
  }
  state_.agents.skillRevision.set(state_.agents.skillRevision() + 1);
  // Open sessions still hold the name from before the edit, so they are looked up by that one.
  refreshPersonas(editing ? editing->name() : name);
  return file;
}

void AgentFlow::refreshPersonas(const std::string& name) {
  const auto library = editorAgentLibrary();
  for (const auto& [thread, controller] : state_.agents.agents()) {
    // A session in the middle of a turn is passed over and keeps the persona it is working with.
    if (!controller || !controller->persona() || controller->persona()->name != name || controller->isRunning())
      continue;
    std::optional<AgentKit::AgentPersona> fresh;
    if (const auto agent = library.agent(name)) fresh = agent->persona();
    // An unchanged persona is not set again. If the library has no agent of that name, the session
    // ends up without a persona.
    if (fresh != controller->persona()) controller->persona.set(std::move(fresh));
  }
}

std::string AgentFlow::uniqueAgentName(const std::string& name) const {
  std::vector<std::string> taken;
  // Names from the whole editor library count as taken, which is wider than the single folder
  // saveAgent checks.
  for (const auto& agent : editorAgentLibrary().agents()) taken.push_back(agent.name());
  return freeAgentName(name, taken);
}

const std::vector<AgentTemplate>& AgentFlow::agentTemplates() const { return AgentTemplate::bundled(); }

conc::Task<AgentDraft> AgentFlow::draftAgent(std::string description) {
  // The flow only refers to the state, so this pointer keeps the state alive while the coroutine
  // is suspended.
  const auto self = state_.shared_from_this();
  const auto model = state_.loadedChatModel();
  if (!model) throw AgentEditorError("Load a model to draft an agent, or start from a blank one.");
  if (T::trimmed(description).empty()) throw AgentEditorError("Describe the agent first.");

  const bool structured = model->engine.capabilities.contains(EngineKit::EngineCapabilities::jsonSchema);
  auto request = AgentKit::AgentBuilder::request(model->modelID().rawValue(), description, structured);
  const auto engine = loading_.chatEngine(*model);
  auto stream = engine->streamChat(std::move(request));
  std::string reply;
  while (auto chunk = co_await stream.next()) reply += chunk->content;

  AgentDraft draft = AgentKit::AgentBuilder::parse(reply);
  // The model may pick a name already in use. It is made free after the reply has ended, against
  // the agents present at that moment.
  draft.name = uniqueAgentName(draft.name);
  co_return draft;
}

conc::Task<AgentContextCost> AgentFlow::promptBudget(AgentKit::AgentPersona persona) {
  const auto self = state_.shared_from_this();
  const auto project = state_.activeProject();
  // Without a project the temporary folder stands in, so the tools can still be listed and
  // counted.
  const fs::path folder = project ? fs::path(project->rootPath) : fs::temp_directory_path();
  std::optional<AgentKit::ProjectRoot> root;
  try {
    root.emplace(folder);
  } catch (const std::exception&) {}

  std::vector<EngineKit::JSONValue> tools;
  if (root) {
    // The random id belongs to no open session. The override supplies the persona, so the tools
    // match the agent being edited and not a running one.
    if (auto provider = agentTools(*root, OrvaneCore::UUID::random(), PersonaOverride{persona})) {
      // If the schemas cannot be had, the cost is worked out without tools instead of failing.
      try {
        auto schemas = provider->toolSchemas();
        tools = co_await std::move(schemas);
      } catch (const std::exception&) {}
    }
  }

  // The state is read again after the wait for the tools.
  const auto now = state_.activeProject();
  const auto& s = state_.settings();
  AgentKit::SkillRegistry::Configuration skills{
      .orvaneSkillsURL = AgentKit::userSkillsFolder(),
      .projectRoot = now ? std::optional(fs::path(now->rootPath)) : std::nullopt,
      .homeURL = state_.homeFolder,
      .enabledSources = s.enabledSkillSources(),
      .disabledSkillNames = {s.skillDisabledNames().begin(), s.skillDisabledNames().end()},
      .bundledSkillsURL = AgentKit::SkillRegistry::Configuration::defaultBundledSkillsURL()};
  const std::string skillsText =
      AgentKit::SkillRegistry(std::move(skills)).promptListing([](std::string_view) { return false; }).text;

  const auto model = state_.loadedChatModel();
  std::optional<AgentRunSettings> run;
  if (model) run = agentRunSettings(*model);
  const std::int64_t memory = s.memoryActive() ? s.memoryBudget() : 0;
  // Without a loaded model the shell is assumed to be on and the compact profile off.
  const bool shell = !run || run->shellMode != AgentKit::ShellMode::off;
  const bool compact = run && run->profile.compact;
  const auto parts = PromptBudget::Parts::make(persona, root, skillsText, tools, memory, shell, compact);

  AgentContextCost cost;
  cost.contextLength = model ? model->request.contextLength : assumedContextLength;
  cost.budget.memoryTokens = parts.memoryTokens;
  // Without a model, or with Apple's built-in one, the three texts are estimated and the result is
  // marked inexact.
  if (!model || model->isAppleFoundation) {
    cost.budget.systemTokens = PromptBudget::estimate(parts.system);
    cost.budget.toolTokens = PromptBudget::estimate(parts.tools);
    cost.budget.skillsTokens = PromptBudget::estimate(parts.skills);
    cost.exact = false;
    co_return cost;
  }
  const EngineKit::EngineClient client(*model);
  cost.exact = true;
  // Each text is paired with the field for its count. One failed count falls back to an estimate
  // for that text alone, yet marks the whole cost inexact; an empty text is skipped and leaves the
  // mark as it is.
  for (auto [text, count] :
       {std::pair{&parts.system, &cost.budget.systemTokens}, std::pair{&parts.tools, &cost.budget.toolTokens},
        std::pair{&parts.skills, &cost.budget.skillsTokens}}) {
    if (text->empty()) continue;
    try {
      auto counting = client.tokenize(*text, false);
      *count = static_cast<std::int64_t>((co_await std::move(counting)).size());
    } catch (const std::exception&) {
      *count = PromptBudget::estimate(*text);
      cost.exact = false;
    }
  }
  co_return cost;
}

}  // namespace Orvane
