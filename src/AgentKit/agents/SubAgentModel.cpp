/*
 * Holds the release-once state behind a sub-agent's model and decides, from names alone, whether
 * an agent's model name means the session's model or another installed one. The plan carries an
 * index or a notice and touches no engine.
 */
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/SubAgentModel.hpp>

#include <algorithm>
#include <atomic>

namespace AgentKit {

// Shared by all copies of one SubAgentModel through release_, so the flag is common to them.
struct SubAgentModel::ReleaseOnce {
  std::atomic<bool> done{false};
  std::function<conc::Task<void>()> action;
};

SubAgentModel::SubAgentModel(std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model, std::string name,
                             std::int64_t contextLength, ToolCallStyle toolCallStyle, bool grammar, bool compactPrompt,
                             std::function<conc::Task<void>()> release)
    : engine(std::move(engine)),
      model(std::move(model)),
      name(std::move(name)),
      contextLength(contextLength),
      toolCallStyle(toolCallStyle),
      grammar(grammar),
      compactPrompt(compactPrompt),
      release_(std::make_shared<ReleaseOnce>()) {
  release_->action = std::move(release);
}

conc::Task<void> SubAgentModel::release() const {
  // The local pointer keeps the state and its action alive while the action is awaited, even if
  // the model value is destroyed meanwhile.
  std::shared_ptr<ReleaseOnce> once = release_;
  // exchange sets the flag and reads its old value in one step, so of two simultaneous calls just
  // one runs the action. The other returns at once, without waiting for it to finish.
  if (once->done.exchange(true) || !once->action) co_return;
  co_await once->action();
}

SubAgentModelPlan SubAgentModelPlan::make(std::string_view agentModel,
                                          const std::vector<std::vector<std::string>>& candidates,
                                          const std::vector<std::string>& names,
                                          std::optional<std::size_t> sessionIndex) {
  const AgentModelMatch match = AgentModelMatch::match(agentModel, candidates);
  const std::string quoted = "\u201C" + std::string(agentModel) + "\u201D";
  switch (match.kind) {
    case AgentModelMatch::Kind::one:
      // An empty sessionIndex equals no index, so the match then becomes other.
      if (match.indices.front() == sessionIndex) return session(std::nullopt);
      return other(match.indices.front());
    case AgentModelMatch::Kind::several: {
      const auto& indices = match.indices;
      // An ambiguous name that also fits the session's model is settled in its favour, without a
      // notice.
      if (sessionIndex && std::find(indices.begin(), indices.end(), *sessionIndex) != indices.end())
        return session(std::nullopt);
      std::string list;
      // The notice looks at the first three matches at most: indices 0, 2, 5 and 6 name models 0,
      // 2 and 5.
      for (std::size_t i = 0; i < indices.size() && i < 3; ++i) {
        if (indices[i] >= names.size()) continue;
        list += (list.empty() ? "" : ", ") + names[indices[i]];
      }
      return session("The agent's model " + quoted + " matches several installed models (" + list +
                     "), so the sub-agent worked with the session's model.");
    }
    case AgentModelMatch::Kind::none: break;
  }
  return session("The agent's model " + quoted +
                 " is not installed, so the sub-agent worked with the session's model.");
}

}  // namespace AgentKit
