/*
 * Judges a shell command line by its text and answers allow, ask with reasons, or deny. classify
 * starts collect, which parses the text, walks its commands in order and calls itself for
 * subshells and substitutions. The order matters, because a `cd` moves the folder from which the
 * later commands' paths are resolved. resolveTarget sorts a path into inside, outside, sensitive
 * or dynamic, and the read and write checks turn that into reasons in one shared Reasons, where a
 * single denial outweighs the questions. isCovered is a separate path that compares a command with
 * earlier approvals, sharing effectiveWords with the rest.
 */
#include <AgentKit/shell/CommandClassifier.hpp>

#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/shell/CommandTables.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/PathPieces.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <pwd.h>
#include <unistd.h>

namespace AgentKit {

namespace CommandTables {

const Names& shellPrograms() {
  static const Names names{"sh", "bash", "zsh", "dash", "ksh", "fish", "tcsh", "csh"};
  return names;
}

// Starts from shellPrograms, so a shell added there counts as an interpreter too. eval, source and
// "." are listed because they also run text or files given to them.
const Names& interpreters() {
  static const Names names = [] {
    Names n = shellPrograms();
    n.insert({"python", "python3", "python2", "perl", "ruby", "node", "php", "osascript", "eval", "source", "."});
    return n;
  }();
  return names;
}

const Names& downloadPrograms() {
  static const Names names{"curl", "wget", "fetch", "aria2c", "http", "https"};
  return names;
}

// Reduces a program's path to the form used in the name tables: "/usr/bin/Git" becomes "git". A
// lone "/" is kept, so the result is empty only for empty text.
std::string programName(std::string_view text) {
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  auto slash = text.rfind('/');
  if (slash != std::string_view::npos && text != "/") text = text.substr(slash + 1);
  return OrvaneCore::TextUnits::lowercased(text);
}

// The part before the first "=" must be a valid variable name: "A1=x" passes, "1A=x" and "=x" do
// not.
bool isAssignment(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto name = text.substr(0, eq);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Works on the text alone and follows no links: "/a/./b/../c" becomes "/a/c", and ".." at the top
// is dropped. The result starts with "/" whatever the input, so a relative path has to be joined
// to its folder beforehand.
std::string normalized(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto piece : sys::pathPieces(path)) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string out;
  for (auto p : parts) out += "/" + std::string(p);
  return out.empty() ? "/" : out;
}

// Resolves links in the longest part of the path that exists and keeps the rest as written,
// because a write target often does not exist yet. If /link leads to /data and nothing lies below
// it, "/link/new/file" becomes "/data/new/file". The path must be absolute.
std::string linkedPath(const std::string& path) {
  if (path == "/" || path.size() >= PATH_MAX) return path;
  std::string current = path;
  std::vector<std::string> dropped;
  while (current != "/" && !current.empty()) {
    char buffer[PATH_MAX];
    if (::realpath(current.c_str(), buffer)) {
      std::string out = buffer;
      // The parts were taken off from the end, so they go back on in reverse. No slash is added
      // after a bare "/", which already ends in one.
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) out += (out == "/" ? "" : "/") + *it;
      return out;
    }
    auto slash = current.rfind('/');
    dropped.push_back(current.substr(slash + 1));
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return path;
}

// Keeps the words that are not options. A lone "-" counts as an operand, and so does everything
// after "--". The value of an option is not recognised as such: "-n 5 file" gives "5" and "file".
std::vector<ShellWord> operands(const std::vector<ShellWord>& words) {
  std::vector<ShellWord> out;
  bool ended = false;
  for (const auto& w : words) {
    if (ended) {
      out.push_back(w);
    } else if (w.text == "--") {
      ended = true;
    } else if (!(w.text.starts_with("-") && w.text.size() >= 2)) {
      out.push_back(w);
    }
  }
  return out;
}

// Finds the script text that a shell receives through its `c` option. `args` leaves out the
// shell's own name. For "-o pipefail -c ls", -o skips its value, -c is noted and the result is
// index 3, the first word after the options. Without a `c` option the default result comes back.
ShellScript shellScript(const std::vector<ShellWord>& args) {
  bool sawScriptOption = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& t = args[i].text;
    if (t == "--" || t == "-") {
      ++i;
      break;
    }
    if ((!t.starts_with("-") && !t.starts_with("+")) || t.size() < 2) break;
    if (t.starts_with("--")) {
      // These two long options take a file name as the next word, which must not be taken for the
      // end of the options.
      if (t == "--rcfile" || t == "--init-file") ++i;
      ++i;
      continue;
    }
    // Short options may be joined, so the letter is searched in the whole word: "-lc" counts as
    // well as "-c".
    if (t.find('c', 1) != std::string::npos) sawScriptOption = true;
    if (t.back() == 'o' || t.back() == 'O') ++i;
    ++i;
  }
  if (!sawScriptOption) return {};
  if (i >= args.size()) return {ShellScript::Kind::missingScript, 0};
  return {ShellScript::Kind::script, i};
}

}  // namespace CommandTables

namespace {

using namespace CommandTables;

// Paths relative to the home folder. The places of SecretFiles are merged in, each once, so a
// place added there becomes sensitive here too. The list is built on first use and then kept.
const std::vector<std::string>& homeSensitive() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> list{".ssh", ".aws", ".config", ".gnupg", ".netrc", ".zshrc", ".zprofile", ".zshenv",
                                  ".bashrc", ".bash_profile", ".profile", ".kube", ".docker", "Library/Keychains",
                                  "Library/LaunchAgents", "Library/Preferences",
                                  // Linux places that hold keys, passwords or login settings.
                                  ".local/share/keyrings", ".pki", ".password-store", ".bash_aliases", ".bash_login",
                                  ".bash_logout", ".xprofile"};
    for (auto place : SecretFiles::homePlaces())
      if (std::find(list.begin(), list.end(), place) == list.end()) list.emplace_back(place);
    return list;
  }();
  return entries;
}

// Absolute places, compared without regard to case and by whole path parts: "/usr" covers
// "/usr/bin" but not "/usrdata".
const std::vector<std::string>& absoluteSensitive() {
  static const std::vector<std::string> entries{
      "/etc", "/private/etc", "/System", "/Library", "/usr", "/bin", "/sbin", "/private/var/db", "/var/db",
      // Linux system places.
      "/boot", "/lib", "/lib64", "/root", "/proc", "/sys", "/run", "/var/lib", "/var/spool"};
  return entries;
}

// Writing to these creates no file: they discard the output or lead to the terminal or an already
// open descriptor.
bool isIgnoredWriteTarget(std::string_view text) {
  return text == "/dev/null" || text == "/dev/stdout" || text == "/dev/stderr" || text == "/dev/tty" ||
         text.starts_with("/dev/fd/");
}

// Maps each wrapper to those of its options whose value is a separate word. In "stdbuf -o L ls",
// knowing that -o takes a value makes effectiveWords skip "L" too; otherwise "L" would pass for
// the program.
const std::map<std::string, Names, std::less<>>& wrapperValueOptions() {
  static const std::map<std::string, Names, std::less<>> wrappers{{"command", {}},
                                                                  {"builtin", {}},
                                                                  {"exec", {"-a"}},
                                                                  {"nohup", {}},
                                                                  {"time", {}},
                                                                  {"noglob", {}},
                                                                  {"nocorrect", {}},
                                                                  {"coproc", {}},
                                                                  {"caffeinate", {"-t", "-w"}},
                                                                  {"stdbuf", {"-i", "-o", "-e"}},
                                                                  {"unbuffer", {}},
                                                                  {"-", {}}};
  return wrappers;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string lower(std::string_view text) { return OrvaneCore::TextUnits::lowercased(text); }

// Where a folder-changing command goes.
struct FolderChange {
  // With unknown, collect asks and keeps the folder it had; with path, it moves to `path` for the
  // commands that follow.
  enum class Kind { none, unknown, path };
  Kind kind = Kind::none;
  std::string path;
};

// Replaces a leading "~" with HOME, or with the password database's entry when HOME is unset or
// empty. Normalising drops a trailing slash, so that later comparisons can append "/" and a name.
std::string standardisedHome(std::string_view home) {
  std::string text(home);
  if (text.starts_with("~")) {
    const char* env = std::getenv("HOME");
    std::string user = env && *env ? env : "";
    if (user.empty())
      if (auto* pw = ::getpwuid(::getuid())) user = pw->pw_dir;
    text = user + text.substr(1);
  }
  return normalized(text);
}

}  // namespace

// The same reason can arise several times in one command line. It is kept once, at the place where
// it first came up.
void CommandClassifier::Reasons::addAsk(std::string reason) {
  if (std::find(ask.begin(), ask.end(), reason) == ask.end()) ask.push_back(std::move(reason));
}

CommandClassifier::CommandClassifier(ProjectRoot root, std::string_view home)
    : root_(std::move(root)), home_(standardisedHome(home)) {}

// Gathers the reasons first and decides afterwards, so a denial found late still beats a question
// found early. A denial reports its first reason, a question reports the whole list. Without a
// working folder, relative paths start at the project root.
CommandVerdict CommandClassifier::classify(std::string_view command,
                                           const std::optional<ResolvedPath>& workingFolder) const {
  const std::string base = workingFolder ? workingFolder->url.string() : root_.path();
  Reasons reasons;
  collect(command, base, 0, reasons);
  if (!reasons.deny.empty()) return CommandVerdict::deny(reasons.deny.front());
  if (!reasons.ask.empty()) return CommandVerdict::ask(reasons.ask);
  return CommandVerdict::allow();
}

// `depth` counts the nesting of shells and substitutions and bounds the recursion. Text that is
// too deep or can't be parsed ends in a reason to ask, not in silence.
void CommandClassifier::collect(std::string_view text, const std::string& cwd, int depth, Reasons& reasons) const {
  if (depth > maxDepth) {
    reasons.addAsk("The command nests shells too deeply to check.");
    return;
  }
  std::vector<ShellCommand> commands;
  try {
    commands = ShellCommand::parse(text);
  } catch (const ShellParseError& e) {
    reasons.addAsk("The command couldn't be parsed (" + e.message() + "), so it can't be checked.");
    return;
  }
  // Commands joined by pipes are checked together: "a | b; c" gives the groups {a, b} and {c}. A
  // group is left over after the loop when the last command is still marked as piping onwards.
  std::vector<ShellCommand> group;
  for (const auto& c : commands) {
    group.push_back(c);
    if (!c.pipesToNext) {
      checkPipeline(group, reasons);
      group.clear();
    }
  }
  if (!group.empty()) checkPipeline(group, reasons);

  std::string current = cwd;
  for (std::size_t index = 0; index < commands.size(); ++index) {
    const auto& c = commands[index];
    // The folder is handed down as a start value, and the nested call tracks its own copy. A `cd`
    // inside a subshell therefore does not move the commands after it, just as in the shell.
    if (c.subshell) collect(*c.subshell, current, depth + 1, reasons);
    // Substitutions run wherever they stand, so redirect targets are searched as well as the
    // command's words.
    std::vector<const ShellWord*> words;
    for (const auto& w : c.words) words.push_back(&w);
    for (const auto& r : c.redirects) words.push_back(&r.target);
    for (const auto* w : words)
      for (const auto& s : w->substitutions) collect(s, current, depth + 1, reasons);
    // An operator containing ">" counts as a write, which includes ">>" and "<>". A plain "<"
    // counts as a read.
    for (const auto& r : c.redirects) {
      if (r.op.find('>') != std::string::npos)
        checkWrite(r.target, current, reasons);
      else if (r.op == "<")
        checkRead(programName(c.words).empty() ? "The command" : programName(c.words), r.target, current, reasons);
    }
    // Both checks use the folder from before this command. Its own `cd` takes effect further down,
    // for the commands after it.
    checkProgram(c.words, current, depth, reasons);
    checkHereDocuments(c.words, c.redirects, c.heredocs, current, depth, reasons);
    // No command follows the last one, so a folder change there has nothing to affect.
    if (index + 1 == commands.size()) break;

    // Folder tracking for the commands after this one.
    FolderChange change;
    // Wrappers are removed first, so "command cd sub" is recognised as a folder change too.
    auto effective = effectiveWords(c.words);
    const std::string name = effective.empty() ? "" : CommandTables::programName(effective[0].text);
    if (name == "cd" || name == "pushd" || name == "popd" || name == "chdir") {
      if (name == "popd") {
        // The goal of popd depends on the shell's folder stack, which is not tracked here.
        change.kind = FolderChange::Kind::unknown;
      } else {
        std::size_t i = 1;
        while (i < effective.size()) {
          const auto& t = effective[i].text;
          if (t == "--") {
            ++i;
            break;
          }
          // A lone "-" is not an option but an operand of its own, handled below.
          if (!(t.starts_with("-") && t.size() >= 2)) break;
          ++i;
        }
        const std::size_t count = effective.size() - i;
        if (count == 0) {
          change = {FolderChange::Kind::path, home_};
        } else if (count > 1) {
          change.kind = FolderChange::Kind::unknown;
        } else {
          const auto& operand = effective[i];
          // "-" means the previous folder and "+2" an entry of the folder stack; a pattern depends
          // on what exists when the command runs. None of these can be read from the text.
          if (operand.text == "-" || operand.text.starts_with("+") || operand.hasGlob) {
            change.kind = FolderChange::Kind::unknown;
          } else {
            auto target = resolveTarget(operand, current);
            // An inside path comes back relative to the root and is joined to it again: with the
            // root /work/app, "src" becomes "/work/app/src", and an empty path is the root itself.
            // The outside and sensitive kinds already carry an absolute path.
            switch (target.kind) {
              case TargetResolution::Kind::inside:
                change = {FolderChange::Kind::path,
                          target.path.empty() ? root_.path() : root_.path() + "/" + target.path};
                break;
              case TargetResolution::Kind::outside:
              case TargetResolution::Kind::sensitive: change = {FolderChange::Kind::path, target.path}; break;
              case TargetResolution::Kind::dynamic: change.kind = FolderChange::Kind::unknown; break;
            }
          }
        }
      }
    }
    if (change.kind == FolderChange::Kind::unknown) {
      reasons.addAsk(
          "Changes to a folder only known when the command runs, so the commands after it can't be checked.");
    } else if (change.kind == FolderChange::Kind::path) {
      // The new folder is adopted even when it lies outside the project, so later relative paths
      // are resolved from where the shell would be. The resolve call serves only as a test here:
      // it throws PathError when the folder is outside.
      current = change.path;
      try {
        root_.resolve(change.path, false);
      } catch (const PathError&) {
        reasons.addAsk("Changes to " + change.path + ", outside the project folder, before running more commands.");
      }
    }
  }
}

// Expands what the text reveals, makes the path absolute and then sorts it. The project is tried
// first, so a project that itself lies below a sensitive place still counts as inside. For inside,
// the returned path is relative to the root; for outside and sensitive, it is absolute with its
// links resolved; for dynamic, it is empty.
TargetResolution CommandClassifier::resolveTarget(const ShellWord& word, const std::string& cwd) const {
  using Kind = TargetResolution::Kind;
  std::string text = word.text;
  // "~" and "~/x" use the known home. Other forms, such as another user's "~name", can't be told
  // from the text and count as dynamic.
  if (word.tilde) {
    if (text == "~")
      text = home_;
    else if (text.starts_with("~/"))
      text = home_ + text.substr(1);
    else
      return {Kind::dynamic, {}};
  }
  // HOME and the current folder are the only values filled in. A "$" or backquote still left
  // afterwards makes the target dynamic, as in "$OUT/log".
  if (word.hasExpansion) {
    text = replaceAll(std::move(text), "${HOME}", home_);
    text = replaceAll(std::move(text), "$HOME", home_);
    text = replaceAll(std::move(text), "${PWD}", cwd);
    text = replaceAll(std::move(text), "$PWD", cwd);
    if (text.find('$') != std::string::npos || text.find('`') != std::string::npos) return {Kind::dynamic, {}};
  }
  // A pattern is judged by the folder in front of it: "src/a*.c" is cut to "src/a" and then to
  // "src/", while "*.txt" becomes ".", the current folder.
  if (word.hasGlob) {
    text = text.substr(0, text.find_first_of("*?["));
    if (text.empty()) text = ".";
    if (!text.ends_with("/")) {
      auto slash = text.rfind('/');
      text = slash == std::string::npos ? "" : text.substr(0, slash + 1);
      if (text.empty()) text = ".";
    }
  }
  if (!text.starts_with("/")) text = cwd + "/" + text;
  const std::string path = normalized(text);
  try {
    return {Kind::inside, root_.resolve(path, false).relative};
  } catch (const PathError&) {}
  // Links are resolved before the comparison, so a link that leads to a sensitive place is judged
  // by its goal and not by its own name.
  const std::string linked = linkedPath(path);
  const std::string lowered = lower(linked);
  // Compares in lower case and by whole parts: "/etc" matches "/etc" and "/ETC/hosts" but not
  // "/etcetera".
  auto under = [&](const std::string& place) {
    const std::string p = lower(place);
    return lowered == p || lowered.starts_with(p + "/");
  };
  // The linked path has its links resolved; a home folder reached through a
  // link is compared in both spellings.
  const std::string linkedHome = linkedPath(home_);
  for (const auto& entry : homeSensitive())
    if (under(home_ + "/" + entry) || under(linkedHome + "/" + entry)) return {Kind::sensitive, linked};
  for (const auto& entry : absoluteSensitive())
    if (under(entry)) return {Kind::sensitive, linked};
  return {Kind::outside, linked};
}

// A write inside the project adds no reason unless it touches git data. Outside targets lead to a
// question, sensitive ones to a denial. The ignored devices are sorted out first, as they would
// otherwise count as paths outside the project.
void CommandClassifier::checkWrite(const ShellWord& word, const std::string& cwd, Reasons& reasons) const {
  if (isIgnoredWriteTarget(word.text)) return;
  auto target = resolveTarget(word, cwd);
  switch (target.kind) {
    case TargetResolution::Kind::inside: {
      // git runs the commands that its configuration, hooks and attributes
      // name, outside any sandbox, the next time the user runs git.
      const std::string& relative = target.path;
      // Equality is tested first, so when the second half finds the prefix, `relative` is longer
      // than `place` and the index is in range. The slash test keeps ".github" from counting as
      // part of ".git".
      auto under = [&relative](std::string_view place) {
        return relative == place || (relative.starts_with(place) && relative[place.size()] == '/');
      };
      // The narrower places must come first: ".git" covers them as well and would turn the denial
      // into a mere question.
      if (under(".git/config") || under(".git/hooks") || under(".git/info"))
        reasons.addDeny("Writes to " + relative + ", from which git runs commands; the agent never changes it.");
      else if (under(".git"))
        reasons.addAsk("Writes git data (" + relative + "), which can't be undone with a checkpoint.");
      break;
    }
    case TargetResolution::Kind::outside: reasons.addAsk("Writes outside the project folder: " + target.path); break;
    case TargetResolution::Kind::sensitive:
      reasons.addDeny("Writes to " + target.path + ", which holds credentials or system settings.");
      break;
    case TargetResolution::Kind::dynamic:
      reasons.addAsk("Writes to a path only known when the command runs (" + word.text + ").");
      break;
  }
}

// Tests the word as written and then the place it resolves to, since a harmless name may be a link
// to a secret file. `name` serves the wording of the reasons. Reads lead at most to a question,
// not to a denial.
void CommandClassifier::checkRead(const std::string& name, const ShellWord& word, const std::string& cwd,
                                  Reasons& reasons) const {
  const std::string shown = name + " names " + word.text;
  const std::string secret = shown +
                             ", which usually holds passwords, tokens or keys; its contents would be shown "
                             "to the model.";
  if (SecretFiles::isSecret(word.text)) {
    reasons.addAsk(secret);
    return;
  }
  const auto target = resolveTarget(word, cwd);
  switch (target.kind) {
    case TargetResolution::Kind::inside:
      // A link inside the project may lead to a secret file of the project.
      if (SecretFiles::isSecret(target.path)) reasons.addAsk(secret);
      break;
    case TargetResolution::Kind::outside:
    case TargetResolution::Kind::sensitive:
      // Goes from the most specific reason to the most general, and one is given at most. A secret
      // place may be on the sensitive list as well, and the first branch then supplies the clearer
      // text.
      if (isSecretPlace(target.path))
        reasons.addAsk(secret);
      else if (holdsSecretPlace(target.path))
        reasons.addAsk(shown +
                       ", a folder that holds the user's keys and passwords; its contents would be shown to "
                       "the model.");
      else if (target.kind == TargetResolution::Kind::sensitive)
        reasons.addAsk(shown +
                       ", which holds credentials or system settings; its contents would be shown to the "
                       "model.");
      break;
    case TargetResolution::Kind::dynamic: break;
  }
}

// True for a secret place itself and for what lies below it. The argument has its links resolved,
// but home_ may contain one, so both spellings of the home are tried.
bool CommandClassifier::isSecretPlace(const std::string& linkedPath) const {
  const std::string p = lower(linkedPath);
  for (const auto& home : {home_, CommandTables::linkedPath(home_)})
    for (auto place : SecretFiles::homePlaces()) {
      const std::string s = lower(home + "/" + std::string(place));
      if (p == s || p.starts_with(s + "/")) return true;
    }
  return false;
}

// Looks in the opposite direction to isSecretPlace: the path is a folder above a secret place.
// With the home /home/me, both "/home" and "/home/me" qualify. "/" needs its own test, because
// adding a slash would give "//", which starts no path here.
bool CommandClassifier::holdsSecretPlace(const std::string& linkedPath) const {
  const std::string p = lower(linkedPath);
  if (p == "/") return true;
  for (const auto& home : {home_, CommandTables::linkedPath(home_)})
    for (auto place : SecretFiles::homePlaces())
      if (lower(home + "/" + std::string(place)).starts_with(p + "/")) return true;
  return false;
}

// Drops what stands in front of the program that really runs. "A=1 env B=2 timeout -k 5 10s git
// push" loses the assignment, then env with its own, then timeout with its option, value and
// duration, and leaves "git push". The loop starts over after each wrapper, so they may be nested
// in any order. The result is empty when nothing but such words is present.
std::vector<ShellWord> CommandClassifier::effectiveWords(const std::vector<ShellWord>& words) {
  static const Names priority{"nice", "timeout", "gtimeout", "ionice"};
  static const Names priorityValues{"-n", "-s", "-k", "-c"};
  std::size_t i = 0;
  const std::size_t n = words.size();
  // Steps of two can carry the index past the end, as for a lone "repeat", so it is capped at n.
  auto from = [&](std::size_t k) {
    return std::vector<ShellWord>(words.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)), words.end());
  };
  while (i < n) {
    const std::string& text = words[i].text;
    const std::string name = CommandTables::programName(text);
    if (isAssignment(text)) {
      ++i;
      continue;
    }
    if (auto wrapper = wrapperValueOptions().find(name); wrapper != wrapperValueOptions().end()) {
      ++i;
      while (i < n) {
        const std::string& t = words[i].text;
        if (t == "--") {
          ++i;
          break;
        }
        if (!t.starts_with("-")) break;
        i += wrapper->second.contains(t) ? 2 : 1;
      }
      continue;
    }
    if (name == "repeat") {
      // Skips the word and the count that follows it.
      i += 2;
      continue;
    }
    if (name == "env") {
      const std::size_t envAt = i;
      ++i;
      while (i < n) {
        const std::string& t = words[i].text;
        if (t == "--") {
          ++i;
          break;
        }
        // These options make env split a string into a command, change the folder or use another
        // search path, so the words behind them don't tell the whole story. The result then starts
        // at env itself, and callers see "env" as the program.
        if (t.starts_with("--split-string") || t.starts_with("--chdir")) return from(envAt);
        if (t.starts_with("-") && !t.starts_with("--") && t.find_first_of("SPC") != std::string::npos)
          return from(envAt);
        // -u takes the name of a variable as the next word.
        if (t == "-u") {
          i += 2;
          continue;
        }
        if (t.starts_with("-") || isAssignment(t)) {
          ++i;
          continue;
        }
        break;
      }
      continue;
    }
    if (priority.contains(name)) {
      ++i;
      while (i < n && words[i].text.starts_with("-")) i += priorityValues.contains(words[i].text) ? 2 : 1;
      // timeout and gtimeout expect a duration before the program, recognised by its first digit
      // as in "10s". nice and ionice have none, so a numeric word after them is left in place.
      if (name.ends_with("timeout") && i < n && !words[i].text.empty() &&
          OrvaneCore::TextUnits::isNumeric(OrvaneCore::TextUnits::firstCodePoint(words[i].text)))
        ++i;
      continue;
    }
    break;
  }
  return from(i);
}

// Empty when no program is left, for example for a command made of assignments alone.
std::string CommandClassifier::programName(const std::vector<ShellWord>& words) {
  auto effective = effectiveWords(words);
  return effective.empty() ? "" : CommandTables::programName(effective[0].text);
}

// Covers the home folder, the project root and each folder above them, but not their contents.
// With the root /work/app, "/work" and "/work/app" are protected and "/work/app/src" is not. "/"
// is tested separately, because adding a slash to it would match nothing.
bool CommandClassifier::isProtected(const std::string& linkedPath) const {
  const std::string p = lower(linkedPath);
  const std::string r = lower(root_.path());
  for (const auto& home : {home_, CommandTables::linkedPath(home_)}) {
    const std::string h = lower(home);
    if (p == h || h.starts_with(p + "/")) return true;
  }
  return p == "/" || p == r || r.starts_with(p + "/");
}

// An approval is a list of leading words: "git status" covers "git status -s" but not "git stash".
// Each command of the line must be covered, so "git status && rm x" fails on its second half.
// Approvals that can't be parsed or have no words are passed over, and of the others the first
// command counts. If nothing usable remains, or the command itself can't be parsed, the answer is
// false.
bool CommandClassifier::isCovered(std::string_view command, const std::vector<std::string>& approvals) const {
  std::vector<std::vector<std::string>> approved;
  for (const auto& approval : approvals) {
    try {
      auto parsed = ShellCommand::parse(approval);
      if (parsed.empty()) continue;
      std::vector<std::string> words;
      for (const auto& w : parsed[0].words) words.push_back(w.text);
      if (!words.empty()) approved.push_back(std::move(words));
    } catch (const ShellParseError&) {}
  }
  if (approved.empty()) return false;
  std::vector<ShellCommand> commands;
  try {
    commands = ShellCommand::parse(command);
  } catch (const ShellParseError&) {
    return false;
  }
  if (commands.empty()) return false;
  for (const auto& c : commands) {
    // Subshells, here-documents, expansions and substitutions bring in content that the compared
    // words don't show, so no approval applies to them.
    if (c.subshell || !c.heredocs.empty()) return false;
    auto dynamic = [](const ShellWord& w) { return w.hasExpansion || !w.substitutions.empty(); };
    for (const auto& w : c.words)
      if (dynamic(w)) return false;
    for (const auto& r : c.redirects)
      if (dynamic(r.target)) return false;
    auto effective = effectiveWords(c.words);
    // The difference in length is the number of leading words removed. Wrappers such as nohup may
    // be among them, but an assignment or env could change how the approved program behaves:
    // "PATH=x git status" is not covered by "git status".
    const std::size_t dropped = c.words.size() - effective.size();
    for (std::size_t i = 0; i < dropped; ++i)
      if (isAssignment(c.words[i].text) || CommandTables::programName(c.words[i].text) == "env") return false;
    if (!effective.empty() && CommandTables::programName(effective[0].text) == "env") return false;
    bool covered = false;
    for (const auto& list : approved) {
      // An approval longer than the command can't be a prefix of it, and skipping it keeps
      // effective[i] in range.
      if (list.size() > effective.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < list.size() && same; ++i) same = effective[i].text == list[i];
      covered = covered || same;
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace AgentKit
