/*
 * Works out what the agent editor shows and stores, as functions over a draft and the values
 * passed in, with no state but one fixed list. A draft without an ability set stands for the
 * defaults; setAbility() replaces that with an explicit set and keeps the memory mode in step with
 * it. The remaining functions turn models, folders and costs into the texts of the form.
 */
#include <Orvane/Views/agents/AgentEditorRules.hpp>

#include <algorithm>

#include <StorageKit/LocalModel.hpp>

#include <Orvane/agent/AgentEditing.hpp>

namespace OrvaneViews::AgentEditorRules {

using AgentKit::AgentMemoryMode;
namespace Abilities = AgentKit::AgentAbilities;

// Built on the first call, in the order of allCases. The four left out here still count in
// effectiveAbilities(), so switching another ability keeps their state.
const std::vector<AgentAbility>& shownAbilities() {
  static const std::vector<AgentAbility> shown = [] {
    std::vector<AgentAbility> out;
    for (const auto ability : Abilities::allCases)
      if (ability != AgentAbility::knowledge && ability != AgentAbility::mcp && ability != AgentAbility::chart &&
          ability != AgentAbility::speak)
        out.push_back(ability);
    return out;
  }();
  return shown;
}

std::set<AgentAbility> effectiveAbilities(const AgentDraft& draft) {
  // A missing set and an empty one differ: missing means every ability that is not opt-in, empty
  // means none.
  if (draft.options.abilities) return *draft.options.abilities;
  std::set<AgentAbility> out;
  for (const auto ability : Abilities::allCases)
    if (!Abilities::isOptIn(ability)) out.insert(ability);
  return out;
}

bool abilityIsOn(const AgentDraft& draft, AgentAbility ability) {
  if (!effectiveAbilities(draft).contains(ability)) return false;
  // Memory needs both its place in the set and a mode other than off.
  return ability != AgentAbility::memory || draft.options.memory != AgentMemoryMode::off;
}

void setAbility(AgentDraft& draft, AgentAbility ability, bool on) {
  // Starts from the effective set, so turning one default off in a draft without a set stores all
  // the other defaults explicitly.
  auto set = effectiveAbilities(draft);
  if (on)
    set.insert(ability);
  else
    set.erase(ability);
  draft.options.abilities = std::move(set);
  // Switching memory on replaces only the off mode; a draft set to scope stays at scope.
  if (ability != AgentAbility::memory) return;
  if (!on)
    draft.options.memory = AgentMemoryMode::off;
  else if (draft.options.memory == AgentMemoryMode::off)
    draft.options.memory = AgentMemoryMode::on;
}

// No tools list gives ": all", an empty one ": none", and a list of "a" and "b" gives ": a, b".
std::string toolsSummary(const AgentDraft& draft) {
  std::string out = ": ";
  if (!draft.tools) {
    out += "all";
  } else if (draft.tools->empty()) {
    out += "none";
  } else {
    for (std::size_t i = 0; i < draft.tools->size(); ++i) out += (i ? ", " : "") + (*draft.tools)[i];
  }
  if (draft.options.folderReadOnly) out += ", without the ones that change files (read only is on)";
  return out;
}

std::string abilitiesCaption(const AgentDraft& draft) {
  return "File tools, git and skills follow the `tools:` line" + toolsSummary(draft) +
         ". Calculator, questions, and checklist are off until you turn them on.";
}

std::vector<std::string> modelChoices(const std::vector<StorageKit::LocalModel>& library, bool powerMode,
                                      const AgentDraft& draft) {
  std::vector<std::string> out;
  for (const auto& model : library) {
    const auto& c = model.capabilities;
    if (!c.chat || c.embeddings || c.rerank) continue;
    // Outside power mode a chat model must also be able to code or call tools.
    if (!powerMode && !c.coding && !c.toolCalling) continue;
    out.push_back(model.displayName);
  }
  // The draft's own models are added even if the library lacks them or the filter dropped them, so
  // the current choice stays in the list. Searching `out` each time keeps a helper equal to the
  // model from appearing twice.
  for (const auto* current : {&draft.model, &draft.options.helperModel})
    if (*current && std::ranges::find(out, **current) == out.end()) out.push_back(**current);
  return out;
}

std::string folderSetting(const std::filesystem::path& chosen, const std::filesystem::path& home) {
  // Both as folder paths ending in "/", so that "/home/ann" is not taken as
  // the start of "/home/anna".
  const auto asFolder = [](std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
  };
  std::string path = asFolder(chosen.lexically_normal().string());
  const std::string homePath = asFolder(home.lexically_normal().string());
  // With home "/home/ann", "/home/ann/work" becomes "~/work/" here and "~/work" below, and the
  // home folder itself ends as "~". A home of "/", which an empty path also becomes, is passed
  // over, as every absolute path would match it.
  if (homePath != "/" && path.starts_with(homePath)) path = "~/" + path.substr(homePath.size());
  // The size test keeps the root folder "/" from becoming empty.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string sourceLabel(AgentKit::CustomCommand::Source source) {
  return std::string(AgentKit::CustomCommand::rawValue(source));
}

std::string versionsHeader(std::size_t count) { return "Earlier versions (" + std::to_string(count) + ")"; }

CostChip costChip(const Orvane::AgentContextCost& cost, std::string (*grouped)(std::int64_t)) {
  const auto& b = cost.budget;
  // An inexact count is marked in words: 1200 tokens read "about 1,200 tokens" when `grouped` uses
  // commas.
  const std::string tokens = (cost.exact ? "" : "about ") + grouped(b.total()) + " tokens";
  const std::string context = grouped(cost.contextLength);
  CostChip chip;
  chip.level = b.level(cost.contextLength);
  const std::string word(AgentKit::PromptBudget::label(chip.level));
  chip.title = "Context cost: " + word;
  chip.tooltip = tokens + " of " + context + " before you type: " + b.summary() + ".";
  chip.accessible = "Context cost " + word + ", " + tokens + " of " + context;
  return chip;
}

}  // namespace OrvaneViews::AgentEditorRules
