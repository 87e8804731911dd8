/*
 * Holds the fixed facts about each agent tool in one table and answers lookups from it, by
 * enumerator or by wire name. The table position is the enumerator's value, which ties the two
 * orders together. The tool classes and call risks have their own text conversions, where unknown
 * text gives nothing.
 */
#include <AgentKit/tools/AgentToolName.hpp>

namespace AgentKit::AgentToolNames {

namespace {

// A new enumerator needs its row at the same position. A row left out at the end still compiles
// but has an empty wire name. `changing` is true for exactly the rows whose class is not read,
// while `limited` is independent: apply_patch changes things yet is not limited.
struct Row {
  std::string_view wire;
  ToolClass toolClass;
  bool changing;
  bool limited;
};

// Indexed by the enumeration.
constexpr Row rows[count] = {
    {"list_files", ToolClass::read, false, true},   {"read_file", ToolClass::read, false, true},
    {"search", ToolClass::read, false, true},       {"write_file", ToolClass::write, true, true},
    {"edit_file", ToolClass::write, true, true},    {"delete_file", ToolClass::writeDestructive, true, true},
    {"run_command", ToolClass::exec, true, true},   {"todo_write", ToolClass::read, false, false},
    {"git_status", ToolClass::read, false, false},  {"git_diff", ToolClass::read, false, false},
    {"git_log", ToolClass::read, false, false},     {"list_skills", ToolClass::read, false, false},
    {"read_skill", ToolClass::read, false, false},  {"read_session", ToolClass::read, false, false},
    {"glob", ToolClass::read, false, true},         {"explore", ToolClass::read, false, false},
    {"multi_edit", ToolClass::write, true, true},   {"git_commit", ToolClass::exec, true, true},
    {"apply_patch", ToolClass::write, true, false}, {"delegate", ToolClass::write, true, false},
};

// The index is not checked, so the value must be a real enumerator below `count`.
const Row& row(AgentToolName tool) { return rows[static_cast<std::size_t>(tool)]; }

}  // namespace

// Relies on the enumerators running from 0 to count - 1 without gaps. The array is built once, on
// first use.
const std::array<AgentToolName, count>& allCases() {
  static const auto cases = [] {
    std::array<AgentToolName, count> out{};
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<AgentToolName>(i);
    return out;
  }();
  return cases;
}

std::string_view rawValue(AgentToolName tool) { return row(tool).wire; }

// The match is exact, case included.
std::optional<AgentToolName> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < count; ++i)
    if (rows[i].wire == text) return static_cast<AgentToolName>(i);
  return std::nullopt;
}

ToolClass toolClass(AgentToolName tool) { return row(tool).toolClass; }
bool isChanging(AgentToolName tool) { return row(tool).changing; }
bool isLimited(AgentToolName tool) { return row(tool).limited; }

}  // namespace AgentKit::AgentToolNames

namespace AgentKit {

std::string_view rawValue(ToolClass toolClass) {
  switch (toolClass) {
    case ToolClass::read: return "read";
    case ToolClass::write: return "write";
    case ToolClass::writeDestructive: return "writeDestructive";
    case ToolClass::exec: return "exec";
  }
  return {};
}

// Searches through rawValue, so the words are spelled in one place; a new class must also join
// this list to be readable.
std::optional<ToolClass> toolClassFromRawValue(std::string_view text) {
  for (auto c : {ToolClass::read, ToolClass::write, ToolClass::writeDestructive, ToolClass::exec})
    if (rawValue(c) == text) return c;
  return std::nullopt;
}

std::string_view rawValue(CallRisk risk) { return risk == CallRisk::low ? "low" : "high"; }

std::optional<CallRisk> callRiskFromRawValue(std::string_view text) {
  if (text == "low") return CallRisk::low;
  if (text == "high") return CallRisk::high;
  return std::nullopt;
}

}  // namespace AgentKit
