/*
 * Translates between an agent's file and its editable draft. The constructor reads the keys into
 * fields, and apply reads the file into a second draft, compares the two field by field and sets
 * the keys that differ. Because meanings are compared and not spellings, an untouched setting
 * keeps the line its writer gave it. Optional fields separate a missing key from an empty list,
 * and apply has to keep that difference when it writes. fileText runs apply on a text, and persona
 * hands the same fields on as an AgentPersona.
 */
#include <AgentKit/agents/AgentDraft.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/tools/ToolRules.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace AgentKit {

namespace T = DefinitionText;

namespace {

// The first line that is not blank, or the name, cut to 80 characters.
std::string derivedDescription(std::string_view instructions, std::string_view name) {
  auto line = T::firstNonBlankLine(instructions);
  return T::prefixCharacters(line ? *line : name, AgentDraft::derivedDescriptionLength);
}

// Keeps the first spelling and the order: "Notes, maps, notes" gives "Notes" and "maps".
std::vector<std::string> withoutRepeatsIgnoringCase(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& name : names) {
    auto lower = OrvaneCore::TextUnits::lowercased(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(name);
  }
  return out;
}

// A JSON array on one line, items separated by ", "; nothing when the
// starters cannot be written as JSON.
std::optional<std::string> startersText(const std::vector<std::string>& starters) {
  try {
    // Indent -1 keeps the array on one line, as a key's value needs, and non-ASCII characters are
    // written as they are. The strict handler throws on invalid UTF-8, which ends in the catch
    // below.
    auto text = nlohmann::json(starters).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return T::replaceAll(std::move(text), "\",\"", "\", \"");
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Two steps depend on order: memory is read before abilities, which it corrects, and instructions
// before description, which may be derived from them.
AgentDraft::AgentDraft(std::string agentName, const AgentFile& file) : name(std::move(agentName)) {
  options.lockModel = file.flag("lock_model");
  auto memoryText = file.string("memory");
  // A word that fromWord does not know leaves the default mode in place.
  if (memoryText)
    if (auto mode = AgentMemoryModes::fromWord(*memoryText)) options.memory = *mode;
  // An explicit memory key wins over the ability list: `abilities: web` with `memory: on` gives
  // web and memory, while `memory: off` removes memory from the set even if it is listed. Without
  // an abilities key the option stays unset, which differs from an empty set.
  if (auto raw = file.value("abilities")) {
    auto listed = AgentAbilities::list(*raw);
    std::set<AgentAbility> set(listed.begin(), listed.end());
    if (options.memory == AgentMemoryMode::off)
      set.erase(AgentAbility::memory);
    else if (file.value("memory"))
      set.insert(AgentAbility::memory);
    options.abilities = std::move(set);
  }
  options.folder = file.string("folder");
  options.folderReadOnly = file.flag("folder_read_only");
  options.helperModel = AgentFile::modelName(file.string("helper_model"));
  options.avatar = file.string("avatar");
  if (auto raw = file.value("starters")) {
    auto items = AgentFile::list(*raw);
    // Surplus starters are cut in the draft only. As apply compares against a list cut in the same
    // way, the file keeps its extra ones until the starters are edited.
    if (items.size() > AgentOptions::maxStarters) items.resize(AgentOptions::maxStarters);
    options.starters = std::move(items);
  }

  instructions = std::string(T::trimWhitespace(file.body));
  auto given = file.string("description");
  description = given ? *given : derivedDescription(instructions, name);

  // A missing or blank key leaves tools unset, while `tools: []` gives a list with no entries.
  if (auto raw = file.value("tools")) tools = AgentFile::toolList(*raw);
  model = AgentFile::modelName(file.string("model"));
  approvals = file.string("approvals").value_or("");
  if (auto raw = file.value("knowledge")) knowledge = withoutRepeatsIgnoringCase(AgentFile::list(*raw));
  autoSpeak = file.flag("speak");
}

void AgentDraft::apply(AgentFile& file) const {
  // Must be read before the first set below, as it records what the file meant before any change.
  // It uses the draft's own name, so a description derived from the name comes out the same on
  // both sides.
  const AgentDraft current(name, file);

  auto newDescription = std::string(T::trimWhitespace(description));
  if (newDescription != current.description) {
    // A description equal to the derived one is not added to a file that has none, so it goes on
    // following the instructions. If the file already states one, the new text is written even
    // when it equals the derived one.
    auto derived = derivedDescription(instructions, name);
    if (newDescription != derived || file.value("description"))
      file.set("description", newDescription);
    else
      file.set("description", std::nullopt);
  }

  if (tools) {
    // An empty list needs "[]": AgentFile::set removes the key when given empty text, and the file
    // would then read as having tools unset.
    if (!current.tools || *current.tools != *tools) file.set("tools", tools->empty() ? "[]" : T::join(*tools, ", "));
  } else if (current.tools) {
    file.set("tools", std::nullopt);
  }

  if (model != current.model) file.set("model", model);
  if (options.lockModel != current.options.lockModel)
    file.set("lock_model", options.lockModel ? std::optional<std::string>("yes") : std::nullopt);

  // Compares parsed rules, so a draft text that differs in form but yields the same rules leaves
  // the line alone.
  auto rules = ToolRules::fromText(approvals);
  if (rules != ToolRules::fromText(current.approvals))
    file.set("approvals", rules.empty() ? std::nullopt : std::optional<std::string>(rules.text()));

  // On is expressed by the absence of the key; other modes are written as words.
  if (options.memory != current.options.memory)
    file.set("memory", options.memory == AgentMemoryMode::on
                           ? std::nullopt
                           : std::optional<std::string>(AgentMemoryModes::rawValue(options.memory)));

  if (knowledge) {
    if (!current.knowledge || *current.knowledge != *knowledge) {
      std::vector<std::string> written;
      // A name with a comma is put in quotes so that AgentFile::list reads it back as one item:
      // `Maps, old` is written as `"Maps, old"`.
      for (const auto& name : *knowledge)
        if (name.find(',') == std::string::npos) {
          written.push_back(name);
        } else {
          std::string quoted(1, '"');
          quoted += name;
          quoted += '"';
          written.push_back(std::move(quoted));
        }
      // Unlike tools and abilities, an empty knowledge list removes the key, so it reads back as
      // unset.
      file.set("knowledge", written.empty() ? std::nullopt : std::optional<std::string>(T::join(written, ", ")));
    }
  } else if (current.knowledge) {
    file.set("knowledge", std::nullopt);
  }

  if (options.abilities) {
    if (!current.options.abilities || *current.options.abilities != *options.abilities) {
      std::vector<std::string> names;
      for (auto ability : *options.abilities) names.emplace_back(AgentAbilities::rawValue(ability));  // declared order
      // The brackets are written even around nothing: `[]` keeps an empty set apart from a missing
      // key.
      std::string text(1, '[');
      text += T::join(names, ", ");
      text += ']';
      file.set("abilities", text);
    }
  } else if (current.options.abilities) {
    file.set("abilities", std::nullopt);
  }

  if (options.folder != current.options.folder) file.set("folder", options.folder);
  if (options.folderReadOnly != current.options.folderReadOnly)
    file.set("folder_read_only", options.folderReadOnly ? std::optional<std::string>("yes") : std::nullopt);
  if (options.helperModel != current.options.helperModel) file.set("helper_model", options.helperModel);
  if (options.avatar != current.options.avatar) file.set("avatar", options.avatar);
  if (autoSpeak != current.autoSpeak) file.set("speak", autoSpeak ? std::optional<std::string>("yes") : std::nullopt);

  // Brings the draft's starters into the form the constructor produces (trimmed, no blanks,
  // capped), so that stray spaces alone do not cause a write.
  std::vector<std::string> starters;
  for (const auto& starter : options.starters) {
    auto trimmed = T::trimWhitespace(starter);
    if (!trimmed.empty() && starters.size() < AgentOptions::maxStarters) starters.emplace_back(trimmed);
  }
  if (starters != current.options.starters)
    file.set("starters", starters.empty() ? std::nullopt : startersText(starters));

  // Both sides are trimmed, so blank lines around the body do not count as a change. A new body is
  // stored trimmed, and AgentFile::text adds the final line break.
  auto newBody = T::trimWhitespace(instructions);
  if (newBody != T::trimWhitespace(file.body)) file.body = std::string(newBody);
}

// An empty current text yields a file without entries, so a new agent's file receives just the
// settings that differ from the defaults.
std::string AgentDraft::fileText(std::string_view currentText) const {
  AgentFile file(currentText);
  apply(file);
  return file.text();
}

AgentPersona AgentDraft::persona() const {
  return AgentPersona(name, instructions, tools, description, model, ToolRules::fromText(approvals), knowledge,
                      autoSpeak, options);
}

}  // namespace AgentKit
