// The rules of the agent editor's form that need no window: which abilities
// an agent has and how a switch changes them, the abilities caption, the
// model choices, how a chosen folder is written, the source labels and the
// context-cost chip's texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/prompt/PromptBudget.hpp>

namespace StorageKit {
struct LocalModel;
}
namespace Orvane {
struct AgentContextCost;
}

namespace OrvaneViews::AgentEditorRules {

using AgentKit::AgentAbility;
using AgentKit::AgentDraft;

// The switches the form shows, in order: every ability but knowledge, mcp,
// chart and speak.
const std::vector<AgentAbility>& shownAbilities();
// The draft's abilities, or the default set (all but the opt-in ones).
std::set<AgentAbility> effectiveAbilities(const AgentDraft& draft);
// Memory is on only while its memory mode is not off as well.
bool abilityIsOn(const AgentDraft& draft, AgentAbility ability);
// Stores the whole changed set; memory's switch moves the memory mode too.
void setAbility(AgentDraft& draft, AgentAbility ability, bool on);

// ": all", ": none" or ": a, b", then the read-only note when it applies.
std::string toolsSummary(const AgentDraft& draft);
std::string abilitiesCaption(const AgentDraft& draft);

// The library's chat models fit for an agent (any chat model in power mode)
// by display name, then the draft's model and helper model when missing.
std::vector<std::string> modelChoices(const std::vector<StorageKit::LocalModel>& library, bool powerMode,
                                      const AgentDraft& draft);

// A chosen folder as the agent file keeps it: "~" for the home folder and
// "~/…" inside it, the absolute path elsewhere, never a final "/" but "/".
std::string folderSetting(const std::filesystem::path& chosen, const std::filesystem::path& home);

std::string sourceLabel(AgentKit::CustomCommand::Source source);

// "Earlier versions (12)".
std::string versionsHeader(std::size_t count);

struct CostChip {
  AgentKit::PromptBudget::Level level = AgentKit::PromptBudget::Level::low;
  std::string title;       // "Context cost: Medium"
  std::string tooltip;     // "about 1,234 tokens of 16,384 before you type: instructions … ."
  std::string accessible;  // "Context cost Medium, about 1,234 tokens of 16,384"
  bool operator==(const CostChip&) const = default;
};
// `grouped` writes a count with the locale's digit grouping.
CostChip costChip(const Orvane::AgentContextCost& cost, std::string (*grouped)(std::int64_t));

}  // namespace OrvaneViews::AgentEditorRules
