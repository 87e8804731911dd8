/*
 * Decides which tools may run during planning, maps the plan state to and from its stored text,
 * and builds the messages around a plan. Nothing is remembered between calls; each result depends
 * on the arguments alone. A plan taken from the conversation can be compared with the user's edit
 * when the approval message is built, and edited and restored plans both pass through the same
 * cut.
 */
#include <AgentKit/plans/PlanMode.hpp>

#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit {

namespace TU = OrvaneCore::TextUnits;

// These words end up in stored sessions and must match the ones `fromStored` compares with, or a
// saved state reads back as `off`.
std::string_view PlanStates::rawValue(PlanState state) {
  switch (state) {
    case PlanState::off: return "off";
    case PlanState::planning: return "planning";
    case PlanState::ready: return "ready";
  }
  return {};
}

// `planReady` counts only while `planMode` is set; without it the state is `off` either way.
PlanState PlanStates::make(bool planMode, bool planReady) {
  if (!planMode) return PlanState::off;
  return planReady ? PlanState::ready : PlanState::planning;
}

std::optional<std::string> PlanStates::storedValue(PlanState state) {
  if (state == PlanState::off) return std::nullopt;
  return std::string(rawValue(state));
}

PlanState PlanStates::fromStored(const std::optional<std::string>& stored) {
  // An empty optional equals no string, so a session without a stored value falls through to
  // `off`.
  if (stored == "planning") return PlanState::planning;
  if (stored == "ready") return PlanState::ready;
  return PlanState::off;
}

const std::string_view PlanMode::instructions =
    "PLAN MODE IS ON. You cannot change anything yet.\n"
    "- Only read-only tools work: you can list, read and search files, look at git, and keep a todo list. Writing, "
    "editing, deleting files and running commands are refused.\n"
    "- Investigate as much as you need, then reply with a plan: a short numbered list of the changes you would make, "
    "naming the files, and how you would check the result.\n"
    "- If something important is unclear, ask the user instead of guessing.\n"
    "- Do not say the work is done. End with the plan; the user will approve it or ask for changes.";

bool PlanMode::allows(AgentToolName tool) {
  // Bits 0, 1, 2 and 7 to 15 of the tool order: the looking tools.
  const auto bit = static_cast<unsigned>(tool);
  // Relies on the numeric order of `AgentToolName`: 2 and 7 pass, 3 to 6 and 16 do not. Inserting
  // or moving an enumerator changes which tools run, while one appended after 15 is refused until
  // it is added here.
  return bit <= 2 || (bit >= 7 && bit <= 15);
}

bool PlanMode::allowsExternal(const ExternalToolDescriptor& tool) { return !tool.toolClass && tool.readOnly; }

std::string PlanMode::refusal(std::string_view tool) {
  return "Plan mode is on: " + std::string(tool) +
         " was not run and nothing was changed. Finish investigating with read-only tools, then reply with your "
         "plan for the user to approve.";
}

// The newest message that is not a system one decides alone; the search does not go on to older
// replies. After a plan and then a user message the result is none, and a reply with tool calls
// does not count as a plan.
std::optional<std::string> PlanMode::latestPlan(const std::vector<EngineKit::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == EngineKit::ChatRole::system) continue;
    if (it->role != EngineKit::ChatRole::assistant || (it->toolCalls && !it->toolCalls->empty())) return std::nullopt;
    auto text = TU::trimmed(it->content);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::string PlanMode::cutPlan(std::string_view text) {
  const auto trimmed = TU::trimmed(text);
  const auto characters = TU::characters(trimmed);
  if (characters.size() <= maxPlanCharacters) return std::string(trimmed);
  std::string cut;
  for (std::size_t i = 0; i < maxPlanCharacters; ++i) cut += characters[i];
  // The note comes on top of the 20,000 characters, so a cut plan is slightly longer than the
  // limit.
  return cut + "\n[The rest of the plan was cut: it was too long.]";
}

std::string PlanMode::approvalMessage(const std::optional<std::string>& modelPlan,
                                      const std::optional<std::string>& edited) {
  // A blank edit counts as no edit, and one that differs from the model's plan only in surrounding
  // whitespace counts as unchanged. Without a model plan, any edit with text is sent in full
  // wording.
  if (!edited || TU::trimmed(*edited).empty()) return std::string(approvedMessage);
  if (modelPlan && TU::trimmed(*modelPlan) == TU::trimmed(*edited)) return std::string(approvedMessage);
  return "I changed the plan. Carry out this version now, step by step, and ignore your earlier plan where it "
         "differs:\n\n" +
         cutPlan(*edited);
}

// `PlanHistory` keeps up to 60,000 characters of a version, so a long one can be stored whole and
// still arrive here shortened.
std::string PlanMode::restoreMessage(std::string_view text, std::int64_t version) {
  return "I went back to an earlier plan (version " + std::to_string(version) +
         "). Carry it out now, step by step. The files may have changed since it was written, so read them again "
         "first and do the work with tools; do not answer from memory:\n\n" +
         cutPlan(text);
}

}  // namespace AgentKit
