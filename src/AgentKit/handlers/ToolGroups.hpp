// The groups of the agent's tools, one class each, held by the tool table.
#pragma once

#include <AgentKit/handlers/AgentTool.hpp>

namespace AgentKit {

// The project's files: listing and reading them, and writing, editing,
// deleting and patching them, each change asked about as the user's rules
// and permission mode say and recorded into the turn's checkpoint.
class ProjectFilesTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  conc::Task<std::string> run(ToolContext& context) const override;
  conc::Task<std::string> lookup(ToolInvocation invocation, LookupTools tools) const override;
};

// Finding text and file names in the project: search and glob.
class SearchTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  conc::Task<std::string> run(ToolContext& context) const override;
  conc::Task<std::string> lookup(ToolInvocation invocation, LookupTools tools) const override;
};

// run_command: the gates a command passes (shell mode, rules, the
// classifier, saved approvals, the judge and the reviewer, the user), an
// activity entry for every decision, the run with streamed output, and the
// files the command changed recorded into the turn's checkpoint.
class ShellTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  conc::Task<std::string> run(ToolContext& context) const override;
};

// The project's repository: status, diff and log as lookups, and a commit of
// the changed files, asked about unless a rule or the shell mode allows it.
class GitTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  conc::Task<std::string> run(ToolContext& context) const override;
  conc::Task<std::string> lookup(ToolInvocation invocation, LookupTools tools) const override;
};

// The enabled skills: listing them and reading one.
class SkillTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  conc::Task<std::string> run(ToolContext& context) const override;
  conc::Task<std::string> lookup(ToolInvocation invocation, LookupTools tools) const override;
};

// What the session keeps itself: the todo list, and reading the messages of
// this or another session.
class SessionTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  conc::Task<std::string> run(ToolContext& context) const override;
};

// The two sub-agent tools: explore hands read-only questions to the explore
// runner; delegate runs one turn of a child session in the same project,
// whose changes join this turn's checkpoint and whose approvals reach this
// session's approver. Their schemas name the user's agents on offer.
class SubAgentTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override;
  EngineKit::JSONValue schema(AgentToolName tool, const ToolOffer& offer) const override;
  conc::Task<std::string> run(ToolContext& context) const override;
};

// The tools the application lends: run with the user's rules and the tool's
// own wish to be approved, refused in plan mode unless they only read; and
// the checklist, which the session keeps itself.
class AppTool final : public AgentTool {
 public:
  std::span<const Entry> entries() const override { return {}; }
  conc::Task<std::string> run(ToolContext& context) const override;
};

}  // namespace AgentKit
