/*
 * Loads agents from definition files and describes them in short texts. The library walks the
 * folders in order, parses each acceptable file through a draft and builds an agent from it; the
 * agent's constructor then strips what project files may not bring, so personas and summaries made
 * later work on the stripped values. Nothing is cached: a lookup by name reads the folders again.
 */
#include <AgentKit/agents/CustomAgent.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <sys/Folders.hpp>

#include <algorithm>

namespace AgentKit {

namespace T = DefinitionText;
namespace fs = std::filesystem;

CustomAgent::CustomAgent(std::string name, std::string description, std::string instructions,
                         std::optional<std::vector<std::string>> tools, std::optional<std::string> model,
                         ToolRules approvals, std::optional<std::vector<std::string>> knowledge, bool autoSpeak,
                         AgentOptions options, Source source, fs::path fileURL)
    : name_(std::move(name)),
      description_(std::move(description)),
      instructions_(std::move(instructions)),
      tools_(std::move(tools)),
      model_(std::move(model)),
      approvals_(std::move(approvals)),
      knowledge_(std::move(knowledge)),
      autoSpeak_(autoSpeak),
      options_(std::move(options)),
      source_(source),
      fileURL_(std::move(fileURL)) {
  if (source_ == Source::project || source_ == Source::projectClaude) {
    // This runs after the members are set, whichever source the values came from. Rules other than
    // allow stay, since a project may tighten what the agent does.
    options_.folder.reset();
    std::erase_if(approvals_.byTool,
                  [](const auto& rule) { return rule.second == ToolRule::allow || rule.first.empty(); });
  }
}

bool CustomAgent::isEditable() const { return source_ == Source::project || source_ == Source::user; }

AgentDraft CustomAgent::draft() const {
  // The draft comes from the file's text, not from the fields stripped by the constructor, so it
  // must not be taken for what the agent may do in a session.
  auto text = T::readTextFile(fileURL_).value_or("");
  return AgentDraft(name_, AgentFile(text));
}

AgentPersona CustomAgent::persona() const {
  return AgentPersona(name_, instructions_, tools_, description_, model_, approvals_, knowledge_, autoSpeak_, options_);
}

namespace {

// The title with its first letter lower-cased (all titles begin with ASCII).
std::string lowerFirst(std::string_view title) {
  std::string out(title);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace

std::string CustomAgent::toolSummary() const {
  const auto& writeTools = AgentOptions::changingTools();
  if (tools_) {
    std::vector<std::string> kept;
    for (const auto& entry : *tools_) {
      // Patterns are listed as written; neither the read-only setting nor the abilities are
      // applied to them here.
      if (!entry.empty() && entry.back() == '*') {
        kept.push_back(entry);
        continue;
      }
      if (options_.folderReadOnly && writeTools.count(entry)) continue;
      // A tool that belongs to no ability stays in the list.
      auto ability = AgentAbilities::fromToolName(entry);
      if (ability && !options_.allows(*ability)) continue;
      kept.push_back(entry);
    }
    return kept.empty() ? "no tools" : T::join(kept, ", ");
  }
  std::string base = options_.folderReadOnly ? "read-only tools" : "all tools";
  if (!options_.abilities) return base;
  std::vector<std::string> excluded;
  for (auto ability : AgentAbilities::allCases) {
    // Memory is left to summary(), which has its own words for it, and opt-in abilities are not
    // named as exceptions.
    if (ability == AgentAbility::memory || AgentAbilities::isOptIn(ability)) continue;
    if (options_.abilities->count(ability)) continue;
    const auto& names = AgentAbilities::toolNames(ability);
    // all_of is true for an empty range, so without the first test an ability with no tool names
    // would count as write-only and go unmentioned for a read-only agent.
    bool allWrite = !names.empty() &&
                    std::all_of(names.begin(), names.end(), [&](const auto& n) { return writeTools.count(n) > 0; });
    // "read-only tools" already says that these are missing.
    if (options_.folderReadOnly && allWrite) continue;
    excluded.push_back(lowerFirst(AgentAbilities::title(ability)));
  }
  if (excluded.empty()) return base;
  return base + " except " + T::join(excluded, ", ");
}

std::string CustomAgent::summary() const {
  std::vector<std::string> parts{toolSummary()};
  if (model_) parts.push_back("model " + *model_);
  if (knowledge_ && !knowledge_->empty()) parts.push_back("knowledge " + T::join(*knowledge_, ", "));
  if (autoSpeak_) parts.push_back("reads replies aloud");
  if (model_ && options_.lockModel) parts.push_back("model locked");
  if (options_.memory == AgentMemoryMode::off) parts.push_back("no memory");
  if (options_.memory == AgentMemoryMode::scope) parts.push_back("own memories");
  // The prefix test avoids saying it twice: "read-only tools" stands alone, while a listed
  // "read_file" gets "read-only" added at the end.
  if (options_.folderReadOnly && parts[0].rfind("read-only", 0) != 0) parts.push_back("read-only");
  return T::join(parts, " \u00B7 ");
}

fs::path CustomAgentLibrary::defaultUserURL() { return sys::Folders::fromEnvironment().data / "agents"; }

std::vector<CustomAgent> CustomAgentLibrary::agents() const {
  std::vector<CustomAgent> taken;
  std::set<std::string> names;
  for (const auto& [source, folder] : definitionFolders("agents", userURL, projectRoot, homeURL, sources)) {
    // Folder order and then byte order settle who wins a name. "Helper.md" and "helper.md" both
    // mean "helper", and the first wins because "H" sorts before "h".
    for (const auto& entry : T::sortedEntryNames(folder)) {
      // The limit counts accepted agents and applies before the final sort, so later folders lose
      // out, not later names.
      if (taken.size() >= maxAgents) break;
      auto name = T::definitionName(entry);
      // "off" is the word that turns an agent off in the "/agent" command.
      if (!name || !CustomCommand::isValidName(*name) || *name == "off" || names.count(*name)) continue;
      auto path = folder / entry;
      auto text = T::readTextFile(path, CustomCommand::maxFileBytes);
      if (!text) continue;
      AgentDraft draft(*name, AgentFile(*text));
      if (draft.instructions.empty()) continue;
      // The name is claimed only now, so an unreadable file or one without instructions does not
      // block a good file of the same name in a later folder.
      names.insert(*name);
      taken.emplace_back(std::move(draft.name), std::move(draft.description), std::move(draft.instructions),
                         std::move(draft.tools), std::move(draft.model), ToolRules::fromText(draft.approvals),
                         std::move(draft.knowledge), draft.autoSpeak, std::move(draft.options), source, path);
    }
  }
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return taken;
}

std::optional<CustomAgent> CustomAgentLibrary::agent(std::string_view named) const {
  auto wanted = OrvaneCore::TextUnits::lowercased(T::trimWhitespace(named));
  if (wanted.empty()) return std::nullopt;
  auto all = agents();
  // The exact pass must come first: "review" would otherwise be ambiguous beside "reviewer".
  for (auto& a : all)
    if (a.name() == wanted) return std::move(a);
  std::optional<CustomAgent> found;
  for (auto& a : all)
    if (a.name().rfind(wanted, 0) == 0) {
      // A second match makes the prefix ambiguous: "re" finds nothing when both "research" and
      // "review" exist.
      if (found) return std::nullopt;
      found = std::move(a);
    }
  return found;
}

}  // namespace AgentKit
