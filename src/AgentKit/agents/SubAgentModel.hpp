// The model a sub-agent works with: one the application made ready for it,
// or the session's own model with a notice saying why; and the first step of
// that choice, made from the models' names alone.
#pragma once

#include <AgentKit/session/ToolCallStyle.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {
class ChatEngine;
}

namespace AgentKit {

class SubAgentModel {
 public:
  SubAgentModel(std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model, std::string name,
                std::int64_t contextLength, ToolCallStyle toolCallStyle, bool grammar, bool compactPrompt,
                std::function<conc::Task<void>()> release);

  std::shared_ptr<const EngineKit::ChatEngine> engine;
  std::string model;
  std::string name;  // shown in reports
  std::int64_t contextLength = 0;
  ToolCallStyle toolCallStyle = ToolCallStyle::native;
  bool grammar = false;
  bool compactPrompt = false;

  // Tells the application the sub-agent no longer needs the model. Acts once
  // for this value and all its copies, however often it is called: a second
  // release would lower the in-use count of a model that another sub-agent
  // may still be using. Safe from any task.
  conc::Task<void> release() const;

 private:
  struct ReleaseOnce;
  std::shared_ptr<ReleaseOnce> release_;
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

// Which model the agent's model name means, from the installed models' names.
struct SubAgentModelPlan {
  enum class Kind { session, other };
  Kind kind = Kind::session;
  std::optional<std::string> notice;  // session
  std::size_t index = 0;              // other: the candidate's index

  static SubAgentModelPlan session(std::optional<std::string> notice) { return {Kind::session, std::move(notice), 0}; }
  static SubAgentModelPlan other(std::size_t index) { return {Kind::other, std::nullopt, index}; }

  // `candidates` holds, per installed model, the names an agent file may use
  // for it; `names` their display names; `sessionIndex` the session's model
  // among them.
  static SubAgentModelPlan make(std::string_view agentModel, const std::vector<std::vector<std::string>>& candidates,
                                const std::vector<std::string>& names, std::optional<std::size_t> sessionIndex);

  bool operator==(const SubAgentModelPlan&) const = default;
};

}  // namespace AgentKit
