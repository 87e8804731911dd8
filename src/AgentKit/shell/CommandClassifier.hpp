// The rule-based first gate for every shell command the coding agent asks to
// run: it walks the whole line (pipelines, subshells, substitutions,
// here-documents and scripts handed to shells) and answers allow, ask with
// every reason found, or deny with the first deny reason. The rules by
// program live in CommandRules.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/shell/ShellCommand.hpp>

namespace AgentKit {

struct CommandVerdict {
  enum class Kind { allow, ask, deny };
  Kind kind = Kind::allow;
  std::vector<std::string> reasons;  // ask: every reason in order; deny: the one reason

  static CommandVerdict allow() { return {}; }
  static CommandVerdict ask(std::vector<std::string> reasons) { return {Kind::ask, std::move(reasons)}; }
  static CommandVerdict deny(std::string reason) { return {Kind::deny, {std::move(reason)}}; }
  bool operator==(const CommandVerdict&) const = default;
};

// Where a word that names a path leads.
struct TargetResolution {
  enum class Kind { inside, outside, sensitive, dynamic };
  Kind kind = Kind::dynamic;
  std::string path;  // inside: the project-relative path; outside, sensitive: the linked path
  bool operator==(const TargetResolution&) const = default;
};

class CommandClassifier {
 public:
  // The two reason lists of one classification; ask reasons are kept once.
  struct Reasons {
    std::vector<std::string> deny;
    std::vector<std::string> ask;
    void addDeny(std::string reason) { deny.push_back(std::move(reason)); }
    void addAsk(std::string reason);
  };

  // `home` is standardised: a leading "~" expanded, "." and ".." and
  // repeated "/" removed.
  CommandClassifier(ProjectRoot root, std::string_view home);

  const ProjectRoot& root() const { return root_; }
  const std::string& home() const { return home_; }

  CommandVerdict classify(std::string_view command, const std::optional<ResolvedPath>& workingFolder) const;
  // Whether every simple command of the line is covered by one saved approval.
  bool isCovered(std::string_view command, const std::vector<std::string>& approvals) const;

  void collect(std::string_view text, const std::string& cwd, int depth, Reasons& reasons) const;
  TargetResolution resolveTarget(const ShellWord& word, const std::string& cwd) const;
  void checkWrite(const ShellWord& word, const std::string& cwd, Reasons& reasons) const;
  // The read check of one word that `name` is given: a file that holds
  // secrets, a secret place of the home folder, a folder above one, or
  // another sensitive location asks, since its contents would reach the model.
  void checkRead(const std::string& name, const ShellWord& word, const std::string& cwd, Reasons& reasons) const;
  // The words without leading assignments and wrapper programs.
  static std::vector<ShellWord> effectiveWords(const std::vector<ShellWord>& words);
  // The program name of the first effective word; empty when there is none.
  static std::string programName(const std::vector<ShellWord>& words);

  // Rules by program.
  void checkPipeline(const std::vector<ShellCommand>& group, Reasons& reasons) const;
  void checkProgram(const std::vector<ShellWord>& words, const std::string& cwd, int depth, Reasons& reasons) const;
  void checkHereDocuments(const std::vector<ShellWord>& words, const std::vector<ShellRedirect>& redirects,
                          const std::vector<std::string>& heredocs, const std::string& cwd, int depth,
                          Reasons& reasons) const;
  bool isProtected(const std::string& linkedPath) const;
  // Whether a linked path is one of the home folder's secret places or lies
  // below one; whether it is a folder above one ("/" and the home folder too).
  bool isSecretPlace(const std::string& linkedPath) const;
  bool holdsSecretPlace(const std::string& linkedPath) const;

  // The deepest nesting that is walked; deeper texts ask.
  static constexpr int maxDepth = 5;

 private:
  void checkGit(const std::vector<ShellWord>& args, Reasons& reasons) const;
  void checkDelete(const std::string& name, const std::vector<ShellWord>& args, const std::string& cwd,
                   Reasons& reasons) const;
  void checkFind(const std::vector<ShellWord>& args, const std::string& cwd, int depth, Reasons& reasons) const;

  ProjectRoot root_;
  std::string home_;
};

}  // namespace AgentKit
