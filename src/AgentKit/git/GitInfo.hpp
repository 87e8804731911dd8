// A read-only view of the git repository that holds a project folder: the
// texts of the agent's git_status, git_diff and git_log tools, the changed
// files the commit tool checks, a short summary for the status display, and
// the shell command line with which the agent commits. Every run is git
// itself, without a shell, with a fixed environment and a short time limit;
// any failure is an absent result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/project/ProjectRoot.hpp>
#include <conc/Task.hpp>

namespace AgentKit {

class GitInfo {
 public:
  struct Summary {
    std::optional<std::string> branch;  // "detached" for a detached head
    std::int64_t dirtyCount = 0;
    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    bool operator==(const Summary&) const = default;
  };

  static constexpr std::string_view failureText = "Not a git repository (or git timed out).";
  static constexpr std::string_view defaultProgram = "/usr/bin/git";
  static constexpr std::int64_t diffLimit = 65'536;

  explicit GitInfo(ProjectRoot root, std::chrono::duration<double> timeout = std::chrono::seconds(2),
                   std::string program = std::string(defaultProgram))
      : root(std::move(root)), timeout(timeout), program(std::move(program)) {}

  ProjectRoot root;
  std::chrono::duration<double> timeout;
  std::string program;  // tests point it at a stand-in

  // The standard output of a successful run, or nothing. Never throws. Each
  // operation works on a copy of this value, so the GitInfo need not outlive
  // the task.
  conc::Task<std::optional<std::string>> run(std::vector<std::string> arguments) const;

  conc::Task<std::string> status() const;
  conc::Task<std::string> diff(std::optional<std::string> path, bool staged) const;
  conc::Task<std::string> log(std::int64_t limit) const;
  conc::Task<std::optional<Summary>> summary() const;
  // Paths relative to the project folder; files outside it are left out.
  conc::Task<std::optional<std::vector<std::string>>> changedFiles() const;
  conc::Task<std::optional<std::string>> lastCommit() const;

  // "git add -A -- <paths> && git commit -m <message> -- <paths>", each text
  // in single quotes ("." and no trailing paths when none are given).
  static std::string commitCommand(std::string_view message, const std::vector<std::string>& paths);
  // At most `limit` UTF-8 bytes and a note naming the cap in KB.
  static std::string truncated(std::string_view text, std::int64_t limit);
  // The summary of "status --porcelain=v2 -b" output.
  static Summary parseSummary(std::string_view output);
  // The paths of "status --porcelain" output below a repository prefix.
  static std::vector<std::string> parseChangedFiles(std::string_view output, std::string_view prefix);

 private:
  static conc::Task<std::optional<std::string>> runCopy(GitInfo git, std::vector<std::string> arguments);
  static conc::Task<std::string> statusCopy(GitInfo git);
  static conc::Task<std::string> diffCopy(GitInfo git, std::optional<std::string> path, bool staged);
  static conc::Task<std::string> logCopy(GitInfo git, std::int64_t limit);
  static conc::Task<std::optional<Summary>> summaryCopy(GitInfo git);
  static conc::Task<std::optional<std::vector<std::string>>> changedFilesCopy(GitInfo git);
  static conc::Task<std::optional<std::string>> lastCommitCopy(GitInfo git);
};

// One classified line of diff text, for the application's diff views.
struct GitDiffRow {
  enum class Kind { file, meta, hunk, added, removed, context };
  Kind kind = Kind::context;
  std::string text;  // without its line feed

  static std::vector<GitDiffRow> rows(std::string_view diff);
  struct Counts {
    std::int64_t files = 0, added = 0, removed = 0;
    bool operator==(const Counts&) const = default;
  };
  static Counts counts(const std::vector<GitDiffRow>& rows);

  bool operator==(const GitDiffRow&) const = default;
};

}  // namespace AgentKit
