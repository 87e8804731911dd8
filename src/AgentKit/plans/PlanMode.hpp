// Plan mode: while it is on the agent may only look. The tools that run, the
// texts a refused call and an approved or restored plan send, the plan taken
// from a conversation, and the three-valued state a stored session keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/tools/AgentToolName.hpp>

namespace EngineKit {
struct ChatMessage;
}

namespace AgentKit {

struct ExternalToolDescriptor;

enum class PlanState { off, planning, ready };

namespace PlanStates {
std::string_view rawValue(PlanState state);
PlanState make(bool planMode, bool planReady);
// None for `off`, else the raw value.
std::optional<std::string> storedValue(PlanState state);
// "planning" and "ready" exactly; anything else is `off`.
PlanState fromStored(const std::optional<std::string>& stored);
}  // namespace PlanStates

namespace PlanMode {

extern const std::string_view instructions;
inline constexpr std::string_view approvedMessage = "The plan is approved. Carry it out now, step by step.";
inline constexpr std::size_t maxPlanCharacters = 20'000;

bool allows(AgentToolName tool);
// Only an outside tool with no tool class that is marked read-only.
bool allowsExternal(const ExternalToolDescriptor& tool);
std::string refusal(std::string_view tool);
// The last non-system message when it is an assistant reply without tool
// calls and with text.
std::optional<std::string> latestPlan(const std::vector<EngineKit::ChatMessage>& messages);
// Trimmed, and cut at 20,000 characters with a note.
std::string cutPlan(std::string_view text);
std::string approvalMessage(const std::optional<std::string>& modelPlan, const std::optional<std::string>& edited);
std::string restoreMessage(std::string_view text, std::int64_t version);

}  // namespace PlanMode
}  // namespace AgentKit
