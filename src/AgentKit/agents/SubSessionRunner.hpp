// Read-only explore sub-agents: small loops of chat requests that may only
// list, read and search the project's files, look at git and read skills.
// Up to three questions are answered, `maxParallel` at a time, within a round
// limit each and one shared time limit; each comes back as a short report.
// Also the description of images by a model that can see them.
#pragma once

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/AgentSkill.hpp>
#include <AgentKit/agents/DelegationLimits.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/ToolCallStyle.hpp>
#include <AgentKit/tools/AgentToolName.hpp>

#include <EngineKit/ChatRequest.hpp>

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace EngineKit {
class ChatEngine;
}

namespace AgentKit {

class SubSessionRunner {
 public:
  struct Report {
    std::string task;
    std::string summary;
    std::int64_t rounds = 0;
    bool operator==(const Report&) const = default;
  };
  // Called from the task that runs the question: once with no report when
  // it starts, once with its report when it ends; possibly from several
  // tasks at the same time.
  using Progress =
      std::function<void(std::int64_t index, const std::string& task, const std::optional<Report>& report)>;

  static constexpr std::size_t maxTasks = 3;
  // Every tool an explore sub-agent can ever be offered, in offering order.
  static constexpr std::array<AgentToolName, 8> readOnlyTools{
      AgentToolName::listFiles, AgentToolName::readFile, AgentToolName::search, AgentToolName::glob,
      AgentToolName::gitStatus, AgentToolName::gitDiff,  AgentToolName::gitLog, AgentToolName::readSkill};

  // `maxParallel` is kept within 1 … 3, `maxRounds` at least 1.
  SubSessionRunner(ProjectRoot root, std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model,
                   std::int64_t maxParallel, std::int64_t maxRounds, std::set<AgentSkill::Source> skillSources,
                   ToolCallStyle toolCallStyle, bool grammar, std::optional<std::int64_t> maxOutputTokens,
                   std::optional<std::chrono::duration<double>> maxDuration);
  // From the user's sub-agent limits: reply tokens, the time limit, and at
  // most 6 rounds.
  SubSessionRunner(ProjectRoot root, std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model,
                   const DelegationLimits& limits, std::int64_t maxParallel, std::set<AgentSkill::Source> skillSources,
                   ToolCallStyle toolCallStyle, bool grammar);

  ProjectRoot root;
  std::shared_ptr<const EngineKit::ChatEngine> engine;
  std::string model;
  std::int64_t maxParallel = 2;
  std::int64_t maxRounds = 6;
  std::set<AgentSkill::Source> skillSources;
  ToolCallStyle toolCallStyle = ToolCallStyle::native;
  bool grammar = false;
  std::optional<std::int64_t> maxOutputTokens;
  std::optional<std::chrono::duration<double>> maxDuration;
  // The user's home folder, where the user-wide skill folders are looked up.
  std::string home;
  // The clock of the shared time limit; none: the system's.
  conc::Clock* clock = nullptr;

  // One report per question (the first three), in question order. Never
  // throws; cancelling the awaiting task stops every question after its
  // current round.
  conc::Task<std::vector<Report>> run(std::vector<std::string> tasks, std::optional<AgentPersona> persona,
                                      std::optional<CommandToolLimit> commandTools, Progress onProgress) const;

  // The read-only tools the persona allows, in offering order.
  static std::vector<AgentToolName> readOnlyToolsFor(const std::optional<AgentPersona>& persona);

  // A model's description of the images (chat content parts); the stream's
  // error is passed on unchanged.
  static conc::Task<std::string> describeImages(std::vector<EngineKit::ChatContentPart> images,
                                                std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model);

 private:
  struct Question;
  static conc::Task<std::vector<Report>> runCopy(SubSessionRunner runner, std::vector<std::string> tasks,
                                                 std::optional<AgentPersona> persona,
                                                 std::optional<CommandToolLimit> commandTools, Progress onProgress);
  static conc::Task<Report> explore(std::shared_ptr<const Question> question);
};

}  // namespace AgentKit
