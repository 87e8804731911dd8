/*
 * Runs git as a child process for coroutine callers and turns its output into text, summaries,
 * changed paths and diff rows. Each query hands a copy of the GitInfo to a static coroutine, which
 * goes through run and runCopy to a detached thread; there runGuarded calls runBlocking first to
 * list the filter drivers and then for the command itself. A missing output means the run failed,
 * an empty one that git had nothing to say. commitCommand builds a shell line without running it.
 */
#include <AgentKit/git/GitInfo.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Continuation.hpp>
#include <sys/ProcessRunner.hpp>
#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <pthread.h>
#include <thread>

namespace AgentKit {

namespace {

using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

// Bounds what one run keeps in memory; diff text is cut far below this.
constexpr std::int64_t maxOutputBytes = 16 * 1024 * 1024;

// A project from elsewhere must not run code when the agent merely looks at
// it: its own config could name an fsmonitor program, hooks, or filter
// drivers that status and diff would start.
const std::vector<std::string> guardArguments{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};

// Argument lists live outside the coroutines: g++ 12 cannot build an
// initializer list inside a coroutine body.
const std::vector<std::string> statusArguments{"status", "--short", "-b"};
const std::vector<std::string> summaryArguments{"status", "--porcelain=v2", "-b"};
const std::vector<std::string> prefixArguments{"rev-parse", "--show-prefix"};
// Lists the files inside a new directory one by one, where git would by default name just the
// directory.
const std::vector<std::string> changesArguments{"status", "--porcelain", "--untracked-files=all"};
// A signature check would start the configured gpg program.
const std::vector<std::string> logArguments{"-c", "log.showSignature=false", "log", "--no-color", "--oneline", "-n"};
const std::vector<std::string> diffArguments{"diff", "--no-color", "--no-ext-diff", "--no-textconv"};

std::vector<std::string> withLast(std::vector<std::string> arguments, std::string last) {
  arguments.push_back(std::move(last));
  return arguments;
}

std::string gitTrimmed(std::string_view text) { return std::string(OrvaneCore::TextUnits::trimmed(text)); }

// Runs git once on the calling thread; the output of a clean exit, or nothing.
std::optional<std::string> runBlocking(const std::string& program, const std::string& directory,
                                       const std::vector<std::string>& arguments, Seconds timeout,
                                       const sys::ProcessControl& control) {
  // runGuarded may arrive with nothing left of its limit after the lookup.
  if (timeout <= Seconds::zero()) return std::nullopt;
  sys::ProcessRequest request;
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  // GIT_OPTIONAL_LOCKS=0 keeps status from locking the index to save its refresh, which could
  // collide with a git command run elsewhere; GIT_TERMINAL_PROMPT=0 makes git fail instead of
  // asking for credentials.
  request.environment = {{"PATH", "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin"},
                         {"GIT_OPTIONAL_LOCKS", "0"},
                         {"GIT_TERMINAL_PROMPT", "0"},
                         {"LC_ALL", "C"}};
  request.directory = directory;
  request.timeout = timeout;
  request.outputCap = maxOutputBytes;
  request.keepsHead = true;
  request.discardErrors = true;
  auto result = sys::runProcess(request, control);
  if (result.ending != sys::ProcessEnding::exited(0)) return std::nullopt;
  return std::move(result.output);
}

// The names of the filter drivers that the repository's configuration
// defines, read from NUL-separated "filter.<name>.<key>" entries.
std::vector<std::string> filterDrivers(std::string_view entries) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < entries.size()) {
    auto end = std::min(entries.find('\0', start), entries.size());
    auto entry = entries.substr(start, end - start);
    start = end + 1;
    const auto lastDot = entry.rfind('.');
    // 7 is the length of "filter.". In "filter.lfs.clean" the last dot is at 10, so the name is
    // the three characters from 7, "lfs". Searching from the end keeps dots that belong to a name.
    if (!entry.starts_with("filter.") || lastDot == std::string_view::npos || lastDot <= 7) continue;
    std::string name(entry.substr(7, lastDot - 7));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// The guarded run: filter drivers of the repository are switched off for the
// command (an empty command runs nothing), all within one time limit.
std::optional<std::string> runGuarded(const std::string& program, const std::string& directory,
                                      const std::vector<std::string>& arguments, Seconds timeout,
                                      const sys::ProcessControl& control) {
  const auto start = Clock::now();
  std::vector<std::string> lookup = guardArguments;
  lookup.insert(lookup.end(), {"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
  auto drivers = runBlocking(program, directory, lookup, timeout, control);
  std::vector<std::string> full = guardArguments;
  // git config exits with 1 when no key matches, so a missing list is the ordinary case of a
  // repository without drivers. required=false goes with the empty commands because git treats a
  // required filter that does not run as an error.
  if (drivers)
    for (const auto& name : filterDrivers(*drivers))
      full.insert(full.end(), {"-c", "filter." + name + ".clean=", "-c", "filter." + name + ".process=", "-c",
                               "filter." + name + ".required=false"});
  // The -c options have to stand before the subcommand, so the arguments go last.
  full.insert(full.end(), arguments.begin(), arguments.end());
  // If the lookup took 2 of 5 seconds, the command gets 3.
  const auto left = timeout - std::chrono::duration_cast<Seconds>(Clock::now() - start);
  return runBlocking(program, directory, full, left, control);
}

std::vector<std::string_view> nonEmptyOutputLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The whole text must be a number: "12x", an empty text and an overflow give nothing. from_chars
// accepts a leading minus but no plus, so parseSummary cuts the sign off first.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Within single quotes a POSIX shell expands nothing. A quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

conc::Task<std::optional<std::string>> GitInfo::run(std::vector<std::string> arguments) const {
  return runCopy(*this, std::move(arguments));
}

// Takes the GitInfo by value so that the suspended coroutine does not depend on the object it was
// called on. control is shared by the cancel callback and the thread, which is how a cancellation
// reaches the running process.
conc::Task<std::optional<std::string>> GitInfo::runCopy(GitInfo git, std::vector<std::string> arguments) {
  auto control = std::make_shared<sys::ProcessControl>();
  auto token = co_await conc::currentToken();
  auto registration = token.onCancel([control] { control->cancel(); });

  // What the detached thread reads. The thread holds its own shared pointer, so the data lives
  // until the run ends, whatever becomes of the coroutine.
  struct Job {
    std::string program;
    std::string directory;
    std::vector<std::string> arguments;
    Seconds timeout;
    std::shared_ptr<sys::ProcessControl> control;
  };
  auto job = std::make_shared<Job>(Job{git.program, git.root.path(), std::move(arguments), git.timeout, control});
  // The lambda captures only a pointer: g++ 12 may destroy non-trivial
  // captures of a lambda in a co_await expression twice.
  const std::shared_ptr<Job>* holder = &job;
  auto output = co_await conc::withContinuation<std::optional<std::string>>(
      [holder](conc::Resumer<std::optional<std::string>> resumer) {
        std::thread([job = *holder, resumer] {
          ::pthread_setname_np(::pthread_self(), "orvane.git");
          resumer.resume(runGuarded(job->program, job->directory, job->arguments, job->timeout, *job->control));
        }).detach();
      });
  registration.reset();
  co_return output;
}

conc::Task<std::string> GitInfo::status() const { return statusCopy(*this); }
conc::Task<std::string> GitInfo::statusCopy(GitInfo git) {
  auto output = co_await git.run(statusArguments);
  if (!output) co_return std::string(failureText);
  // Trimming the front costs no status column, because -b puts a "##" branch line first; otherwise
  // a first entry like " M a.txt" would lose its leading space.
  auto text = gitTrimmed(*output);
  if (text.empty()) text = "Working tree clean.";
  co_return text;
}

conc::Task<std::string> GitInfo::diff(std::optional<std::string> path, bool staged) const {
  return diffCopy(*this, std::move(path), staged);
}
conc::Task<std::string> GitInfo::diffCopy(GitInfo git, std::optional<std::string> path, bool staged) {
  // External diff programs and text conversions named by the repository
  // would run code of the project's choosing.
  std::vector<std::string> arguments = diffArguments;
  if (staged) arguments.push_back("--staged");
  // After "--" git reads the argument as a path, even if it starts with a dash or equals a branch
  // name. An empty path counts as none and gives the whole diff.
  if (path && !path->empty()) arguments = withLast(withLast(std::move(arguments), "--"), *path);
  auto output = co_await git.run(std::move(arguments));
  if (!output) co_return std::string(failureText);
  // Trimmed for this test alone; the text goes out untrimmed.
  if (gitTrimmed(*output).empty()) {
    std::string none = staged ? "No staged changes." : "No unstaged changes.";
    co_return none;
  }
  co_return truncated(*output, diffLimit);
}

conc::Task<std::string> GitInfo::log(std::int64_t limit) const { return logCopy(*this, limit); }
conc::Task<std::string> GitInfo::logCopy(GitInfo git, std::int64_t limit) {
  // 0 becomes 1 and 500 becomes 50. logArguments ends in -n, so the number has to follow as the
  // last argument.
  const auto n = std::clamp<std::int64_t>(limit, 1, 50);
  auto output = co_await git.run(withLast(logArguments, std::to_string(n)));
  if (!output) co_return std::string(failureText);
  auto text = gitTrimmed(*output);
  if (text.empty()) text = "No commits yet.";
  co_return text;
}

conc::Task<std::optional<std::string>> GitInfo::lastCommit() const { return lastCommitCopy(*this); }
conc::Task<std::optional<std::string>> GitInfo::lastCommitCopy(GitInfo git) {
  auto output = co_await git.run(withLast(logArguments, "1"));
  if (!output) co_return std::nullopt;
  co_return gitTrimmed(*output);
}

conc::Task<std::optional<GitInfo::Summary>> GitInfo::summary() const { return summaryCopy(*this); }
conc::Task<std::optional<GitInfo::Summary>> GitInfo::summaryCopy(GitInfo git) {
  auto output = co_await git.run(summaryArguments);
  if (!output) co_return std::nullopt;
  co_return parseSummary(*output);
}

// 14 and 12 are the lengths of the two header prefixes. Without an upstream git leaves out the
// branch.ab line, and ahead and behind keep the values Summary starts with. Each line that is not
// a header counts as one dirty entry, untracked ones included.
GitInfo::Summary GitInfo::parseSummary(std::string_view output) {
  Summary summary;
  for (auto line : nonEmptyOutputLines(output)) {
    if (line.starts_with("# branch.head ")) {
      auto rest = line.substr(14);
      summary.branch = rest == "(detached)" ? std::string("detached") : std::string(rest);
    } else if (line.starts_with("# branch.ab ")) {
      auto rest = line.substr(12);
      std::size_t start = 0;
      while (start < rest.size()) {
        const auto end = std::min(rest.find(' ', start), rest.size());
        auto part = rest.substr(start, end - start);
        start = end + 1;
        if (part.size() < 2) continue;
        // From "+2 -1", cutting the first character of each part gives ahead 2 and behind 1, both
        // without a sign.
        auto value = decimal(part.substr(1));
        if (!value) continue;
        if (part.front() == '+') summary.ahead = *value;
        if (part.front() == '-') summary.behind = *value;
      }
    } else if (!line.starts_with("#")) {
      ++summary.dirtyCount;
    }
  }
  return summary;
}

conc::Task<std::optional<std::vector<std::string>>> GitInfo::changedFiles() const { return changedFilesCopy(*this); }
// Two runs in turn, each with the full timeout; if either fails there is no result. Porcelain
// status names paths from the top of the repository, so the directory's prefix is needed to make
// them relative to it.
conc::Task<std::optional<std::vector<std::string>>> GitInfo::changedFilesCopy(GitInfo git) {
  auto prefix = co_await git.run(prefixArguments);
  if (!prefix) co_return std::nullopt;
  auto output = co_await git.run(changesArguments);
  if (!output) co_return std::nullopt;
  co_return parseChangedFiles(*output, gitTrimmed(*prefix));
}

// Keeps the paths below prefix and strips it: with "sub/", the line "R  old.txt -> sub/new.txt"
// yields "new.txt". The slash git puts at the end keeps "subway/a" from matching. At the top of
// the repository the prefix is empty and no path is dropped for it.
std::vector<std::string> GitInfo::parseChangedFiles(std::string_view output, std::string_view prefix) {
  std::vector<std::string> paths;
  for (auto line : nonEmptyOutputLines(output)) {
    if (line.size() < 4) continue;
    auto path = line.substr(3);
    if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    // Comes after the rename step because git quotes each side of the arrow on its own.
    if (path.size() > 1 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (!prefix.empty()) {
      if (!path.starts_with(prefix)) continue;
      path.remove_prefix(prefix.size());
    }
    paths.emplace_back(path);
  }
  return paths;
}

std::string GitInfo::commitCommand(std::string_view message, const std::vector<std::string>& paths) {
  // Without paths the commit takes the whole index, including what was staged outside the current
  // directory.
  if (paths.empty()) return "git add -A -- . && git commit -m " + shellQuoted(message);
  std::string quoted;
  for (const auto& path : paths) {
    if (!quoted.empty()) quoted += ' ';
    quoted += shellQuoted(path);
  }
  // The paths are repeated after commit so that other files already staged stay out of it. -A also
  // stages deletions, and && skips the commit when add fails.
  return "git add -A -- " + quoted + " && git commit -m " + shellQuoted(message) + " -- " + quoted;
}

// The limit is in bytes and may fall inside a UTF-8 sequence, hence the repair of the cut text.
// The note comes on top of the limit, and its size is rounded down: 1500 gives "1 KB".
std::string GitInfo::truncated(std::string_view text, std::int64_t limit) {
  if (limit < 0) limit = 0;
  if (static_cast<std::int64_t>(text.size()) <= limit) return std::string(text);
  return textcoding::toValidUTF8(text.substr(0, static_cast<std::size_t>(limit))) + "\n\u2026 [truncated at " +
         std::to_string(limit / 1024) + " KB]";
}

std::vector<GitDiffRow> GitDiffRow::rows(std::string_view diff) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= the position after a final newline is visited too, giving an empty piece that is
  // removed below. An empty diff takes the same way and ends with no rows.
  while (start <= diff.size()) {
    const auto end = std::min(diff.find('\n', start), diff.size());
    lines.push_back(diff.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  std::vector<GitDiffRow> rows;
  // Tells headers from content: before the first "@@" of a file, "--- a/x" and "+++ b/x" are meta,
  // not a removed and an added line.
  bool inHunk = false;
  for (auto line : lines) {
    Kind kind;
    if (line.starts_with("diff --git ")) {
      kind = Kind::file;
      inHunk = false;
    } else if (line.starts_with("@@")) {
      kind = Kind::hunk;
      inHunk = true;
    } else if (!inHunk) {
      kind = Kind::meta;
    } else if (line.starts_with("+")) {
      kind = Kind::added;
    } else if (line.starts_with("-")) {
      kind = Kind::removed;
    } else if (line.starts_with("\\")) {
      kind = Kind::meta;
    } else {
      kind = Kind::context;
    }
    rows.push_back({kind, std::string(line)});
  }
  return rows;
}

// A modified line counts once as removed and once as added, as the diff shows it.
GitDiffRow::Counts GitDiffRow::counts(const std::vector<GitDiffRow>& rows) {
  Counts counts;
  for (const auto& row : rows) {
    if (row.kind == Kind::file) ++counts.files;
    if (row.kind == Kind::added) ++counts.added;
    if (row.kind == Kind::removed) ++counts.removed;
  }
  return counts;
}

}  // namespace AgentKit
