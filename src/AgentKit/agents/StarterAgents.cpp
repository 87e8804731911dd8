/*
 * Turns an agent's options, its description and a list of templates into what a first-start screen
 * can show. The three public functions are independent and keep no state: one builds access rows
 * by filtering the abilities, one searches a description's lines from the end, and one picks
 * templates in the fixed order of the ids.
 */
#include <AgentKit/agents/StarterAgents.hpp>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace AgentKit::StarterAgents {

namespace {

Access starterAbilityRow(AgentAbility ability) {
  switch (ability) {
    case AgentAbility::web: return {"Web search", "globe", true};
    case AgentAbility::memory: return {"Memory", "brain", false};
    case AgentAbility::knowledge: return {"Knowledge", "books.vertical", false};
    case AgentAbility::documents: return {"Documents (PDF, Word, Excel)", "doc.richtext", false};
    case AgentAbility::code: return {"Run commands", "terminal", true};
    case AgentAbility::tasks: return {"Task list", "checklist", false};
    case AgentAbility::subagents: return {"Sub-agents", "person.2", false};
    case AgentAbility::mcp: return {"Connected apps (MCP)", "puzzlepiece.extension", true};
    case AgentAbility::calculator: return {"Calculator", "plus.forwardslash.minus", false};
    case AgentAbility::ask: return {"Ask me questions", "questionmark.bubble", false};
    case AgentAbility::chart: return {"Charts", "chart.bar", false};
    case AgentAbility::checklist: return {"Checklist", "checkmark.square", false};
    case AgentAbility::speak: return {"Speak", "speaker.wave.2", false};
  }
  return {};
}

// Every tool of the ability changes files, so a read-only folder stops it.
bool abilityOnlyChangesFiles(AgentAbility ability) {
  const auto& tools = AgentAbilities::toolNames(ability);
  const auto& changing = AgentOptions::changingTools();
  // The emptiness test matters because all_of is true for an empty range: an ability without tools
  // would otherwise count as one that only changes files.
  return !tools.empty() &&
         std::all_of(tools.begin(), tools.end(), [&](const std::string& tool) { return changing.contains(tool); });
}

std::string starterUpperCasedFirst(std::string_view text) {
  const auto characters = OrvaneCore::TextUnits::characters(text);
  if (characters.empty()) return {};
  auto first =
      icu::UnicodeString::fromUTF8(icu::StringPiece(characters[0].data(), static_cast<int32_t>(characters[0].size())));
  // The root locale keeps the result independent of the user's language. Upper-casing may change
  // the length ("ß" becomes "SS"), so the rest is cut by the byte size of the original character.
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out.append(text.substr(characters[0].size()));
  return out;
}

}  // namespace

std::vector<Access> access(const AgentOptions& options) {
  std::vector<Access> rows;
  rows.push_back(options.folderReadOnly ? Access{"Reads a folder you pick", "folder", false}
                                        : Access{"Reads and changes its folder", "folder.badge.gearshape", true});
  for (auto ability : AgentAbilities::allCases) {
    if (ability == AgentAbility::memory && options.memory == AgentMemoryMode::off) continue;
    // An explicit set of abilities decides alone, so an opt-in ability in it gets a row. Only
    // without a set does the next test drop the opt-in ones.
    if (options.abilities && !options.abilities->contains(ability)) continue;
    if (!options.abilities && AgentAbilities::isOptIn(ability)) continue;
    if (options.folderReadOnly && abilityOnlyChangesFiles(ability)) continue;
    rows.push_back(starterAbilityRow(ability));
  }
  return rows;
}

std::optional<std::string> notFor(std::string_view description) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= a description that is empty or ends in a newline still gives a last, empty line. For
  // "a\nb" start goes 0, 2, 4 and the loop ends after two lines.
  while (start <= description.size()) {
    const auto end = std::min(description.find('\n', start), description.size());
    lines.push_back(description.substr(start, end - start));
    start = end + 1;
  }
  static constexpr std::string_view prefix = "not for:";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto line = DefinitionText::trimSpacesAndTabs(*it);
    if (line.size() < prefix.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < prefix.size() && matches; ++i) {
      char c = line[i];
      // Folding ASCII letters is enough, since the prefix holds nothing else.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      matches = c == prefix[i];
    }
    if (!matches) continue;
    const auto note = DefinitionText::trimSpacesAndTabs(line.substr(prefix.size()));
    // An empty last note ends the search; earlier "Not for:" lines are not tried.
    if (note.empty()) return std::nullopt;
    return starterUpperCasedFirst(note);
  }
  return std::nullopt;
}

std::vector<AgentTemplate> offered(const std::vector<AgentTemplate>& templates) {
  std::vector<AgentTemplate> out;
  for (auto id : ids) {
    auto it = std::find_if(templates.begin(), templates.end(), [&](const AgentTemplate& t) { return t.name == id; });
    // An id without a template is skipped, so the result can be shorter than ids.
    if (it != templates.end()) out.push_back(*it);
  }
  return out;
}

}  // namespace AgentKit::StarterAgents
