// A model's call of a built-in tool, checked and typed: the invocation with
// its arguments and the model's own risk rating, or a ToolCallError whose
// message tells the model exactly what to fix. Defaults named in the tool
// descriptions are left to the code that runs the tool.
#pragma once

#include <AgentKit/tools/AgentTodoItem.hpp>
#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/ToolCallError.hpp>
#include <EngineKit/JSONValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace AgentKit {

// One exact-text replacement of edit_file and multi_edit.
struct FileEdit {
  std::string old;
  std::string new_;
  bool replaceAll = false;
  bool operator==(const FileEdit&) const = default;
};

struct ToolInvocation {
  struct ListFiles {
    std::string path;
    std::optional<std::string> glob;
    bool operator==(const ListFiles&) const = default;
  };
  struct ReadFile {
    std::string path;
    std::optional<std::int64_t> offset, limit;
    bool operator==(const ReadFile&) const = default;
  };
  struct Search {
    std::string pattern;
    std::optional<std::string> glob;
    bool operator==(const Search&) const = default;
  };
  struct WriteFile {
    std::string path, content;
    bool operator==(const WriteFile&) const = default;
  };
  struct EditFile {
    std::string path, old, new_;
    bool replaceAll = false;
    bool operator==(const EditFile&) const = default;
  };
  struct DeleteFile {
    std::string path;
    bool operator==(const DeleteFile&) const = default;
  };
  struct RunCommand {
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::int64_t> timeout;
    bool operator==(const RunCommand&) const = default;
  };
  struct TodoWrite {
    std::vector<AgentTodoItem> items;
    bool operator==(const TodoWrite&) const = default;
  };
  struct GitStatus {
    bool operator==(const GitStatus&) const = default;
  };
  struct GitDiff {
    std::optional<std::string> path;
    bool staged = false;
    bool operator==(const GitDiff&) const = default;
  };
  struct GitLog {
    std::optional<std::int64_t> limit;
    bool operator==(const GitLog&) const = default;
  };
  struct ListSkills {
    bool operator==(const ListSkills&) const = default;
  };
  struct ReadSkill {
    std::string name;
    bool operator==(const ReadSkill&) const = default;
  };
  struct ReadSession {
    std::string sessionID;
    std::optional<std::int64_t> offset, limit;
    bool operator==(const ReadSession&) const = default;
  };
  struct Glob {
    std::string pattern;
    bool operator==(const Glob&) const = default;
  };
  struct Explore {
    std::vector<std::string> tasks;
    std::optional<std::string> agent;
    bool operator==(const Explore&) const = default;
  };
  struct MultiEdit {
    std::string path;
    std::vector<FileEdit> edits;
    bool operator==(const MultiEdit&) const = default;
  };
  struct GitCommit {
    std::string message;
    std::vector<std::string> paths;
    bool operator==(const GitCommit&) const = default;
  };
  struct ApplyPatch {
    std::string patch;
    bool operator==(const ApplyPatch&) const = default;
  };
  struct Delegate {
    std::string task;
    std::optional<std::string> agent;
    bool operator==(const Delegate&) const = default;
  };

  // Alternatives in the order of AgentToolName.
  using Payload = std::variant<ListFiles, ReadFile, Search, WriteFile, EditFile, DeleteFile, RunCommand, TodoWrite,
                               GitStatus, GitDiff, GitLog, ListSkills, ReadSkill, ReadSession, Glob, Explore, MultiEdit,
                               GitCommit, ApplyPatch, Delegate>;
  Payload payload;

  struct Parsed;
  // The function name and argument text of one model tool call. Never throws.
  static std::variant<Parsed, ToolCallError> parse(std::string_view name, std::string_view argumentsJSON);
  // Checks the arguments of a known tool; throws ToolCallError.
  ToolInvocation(AgentToolName name, const EngineKit::JSONValue::Object& arguments);
  template <class P>
  requires std::is_constructible_v<Payload, P> ToolInvocation(P p) : payload(std::move(p)) {}

  AgentToolName toolName() const { return static_cast<AgentToolName>(payload.index()); }
  template <class P>
  const P* get() const {
    return std::get_if<P>(&payload);
  }

  // The `items` argument of a checklist call; `toolName` names the tool in
  // messages. Throws ToolCallError.
  static std::vector<AgentTodoItem> todoItems(const EngineKit::JSONValue::Object& arguments, std::string_view toolName);

  bool operator==(const ToolInvocation&) const = default;
};

struct ToolInvocation::Parsed {
  ToolInvocation invocation;
  std::optional<CallRisk> risk;
  bool operator==(const Parsed&) const = default;
};

}  // namespace AgentKit
