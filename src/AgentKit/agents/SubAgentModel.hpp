// The model a delegated child works with: one loaded for it, or the session's
// own model with a note saying why.
#pragma once

#include <AgentKit/session/ToolCallStyle.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace EngineKit {
class ChatEngine;
}

namespace AgentKit {

struct SubAgentModel {
  std::shared_ptr<const EngineKit::ChatEngine> engine;
  std::string model;
  std::string name;
  std::int64_t contextLength = 0;
  ToolCallStyle toolCallStyle = ToolCallStyle::native;
  bool grammar = false;
  bool compactPrompt = false;
  // Called once after the sub-agent is done.
  std::function<conc::Task<void>()> release;
};

struct SubAgentModelChoice {
  enum class Kind { use, sessionModel };
  Kind kind = Kind::sessionModel;
  std::optional<SubAgentModel> model;  // `use`
  std::optional<std::string> note;     // `sessionModel`

  static SubAgentModelChoice use(SubAgentModel model) { return {Kind::use, std::move(model), {}}; }
  static SubAgentModelChoice sessionModel(std::optional<std::string> note) {
    return {Kind::sessionModel, {}, std::move(note)};
  }
};

}  // namespace AgentKit
