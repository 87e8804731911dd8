/*
 * Joins streamed call fragments by slot: add() merges them into pending and notes new slots in
 * order, and calls() reads both without clearing them.
 */
#include <AgentKit/session/ToolCallAssembler.hpp>

namespace AgentKit {

void ToolCallAssembler::add(const std::vector<EngineKit::ChatToolCallDelta>& deltas) {
  for (const auto& delta : deltas) {
    const std::int64_t slot = delta.index.value_or(0);
    auto [entry, inserted] = pending.try_emplace(slot);
    if (inserted) order.push_back(slot);
    Pending& call = entry->second;
    // A later non-empty id replaces the earlier one, while name and arguments are appended:
    // argument fragments `{"a"` and `:1}` become `{"a":1}`.
    if (delta.id && !delta.id->empty()) call.id = *delta.id;
    if (!delta.function) continue;
    if (delta.function->name) call.name += *delta.function->name;
    if (delta.function->arguments) call.arguments += *delta.function->arguments;
  }
}

std::vector<EngineKit::ChatToolCall> ToolCallAssembler::calls() const {
  std::vector<EngineKit::ChatToolCall> out;
  out.reserve(order.size());
  for (std::int64_t slot : order) {
    const Pending& call = pending.at(slot);
    out.emplace_back(call.id.value_or("call_" + std::to_string(slot)),
                     EngineKit::ChatToolCall::Function{call.name, call.arguments});
  }
  return out;
}

}  // namespace AgentKit
