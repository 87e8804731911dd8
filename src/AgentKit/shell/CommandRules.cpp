// The classifier's rules by program: pipelines that run downloads, programs
// that act as another user or change the system, deletes, git, find, xargs,
// listeners, interpreters and here-documents.
#include <AgentKit/shell/CommandClassifier.hpp>

#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/shell/CommandTables.hpp>
#include <AgentKit/shell/OutputOperands.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

namespace {

using namespace CommandTables;
using Words = std::vector<ShellWord>;

// Checked by name alone in checkProgram: the arguments make no difference, so each of these denies
// even when it would only print its help.
const Names& otherUserPrograms() {
  static const Names names{"sudo", "su", "doas", "login", "pkexec"};
  return names;
}

// These are exact names. Formatting tools with a suffix in the name, such as mkfs.ext4 or
// newfs_apfs, are caught by the prefix test in checkProgram instead.
const Names& systemPrograms() {
  static const Names names{"diskutil", "launchctl", "csrutil", "nvram", "systemsetup", "spctl", "kextload",
                           "kextunload", "fdesetup", "tmutil", "shutdown", "reboot", "halt", "bless", "pmset", "scutil",
                           "dscl", "networksetup", "softwareupdate",
                           // Linux programs that change the system, its disks, users or firewall.
                           "systemctl", "loginctl", "mount", "umount", "swapon", "swapoff", "fdisk", "sfdisk", "parted",
                           "wipefs", "mkswap", "modprobe", "insmod", "rmmod", "grub-install", "update-grub", "useradd",
                           "usermod", "userdel", "passwd", "chpasswd", "iptables", "nft", "ufw"};
  return names;
}

// Programs whose subcommands change preferences, with those subcommands.
const std::vector<std::pair<std::string, Names>>& preferencePrograms() {
  static const std::vector<std::pair<std::string, Names>> programs{
      {"defaults", {"write", "delete", "import", "rename"}},
      {"gsettings", {"set", "reset", "reset-recursively"}},
      {"dconf", {"write", "reset", "load"}}};
  return programs;
}

// All of these go through checkDelete and share its reading of options, so a program added here
// must be one whose flags can be read like those of rm.
const Names& deletePrograms() {
  static const Names names{"rm", "rmdir", "unlink", "srm", "trash"};
  return names;
}

// checkProgram takes the first operand of these as the mode, owner, group or flags and the rest as
// targets; a program with another argument order doesn't belong here.
const Names& permissionPrograms() {
  static const Names names{"chmod", "chown", "chgrp", "chflags"};
  return names;
}

// The part of a word from `offset` on ("of=x", "--output=x") as a word of
// its own; a leading "~" is taken as the home folder, as the shells do there.
ShellWord valueWord(const ShellWord& word, std::size_t offset) {
  // Offset 0 means the whole word is the path. Otherwise the copy keeps the other flags of the
  // word, so an expansion anywhere in it still marks the value: "of=~/x" at offset 3 gives "~/x"
  // with the tilde set.
  if (offset == 0) return word;
  ShellWord value = word;
  value.text = word.text.substr(offset);
  value.tilde = value.text.starts_with("~");
  return value;
}

// Short options may be joined, so "-rf" has to be searched letter by letter. Long options are kept
// out, or the "f" in "--follow" would count as a flag.
bool isCluster(std::string_view text) { return text.starts_with("-") && !text.starts_with("--"); }

std::string joinedTexts(const Words& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i].text;
  return out;
}

}  // namespace

// Looks at what only shows between the stages of a pipeline; checkProgram sees one command at a
// time and can't know what is piped into it. A lone command has no such input and returns at once.
void CommandClassifier::checkPipeline(const std::vector<ShellCommand>& group, Reasons& reasons) const {
  if (group.size() < 2) return;
  std::vector<std::string> names;
  // Kept parallel to the group, so names[i] belongs to group[i]; the loop below relies on that.
  for (const auto& c : group) names.push_back(programName(c.words));
  auto download =
      std::find_if(names.begin(), names.end(), [](const auto& n) { return downloadPrograms().contains(n); });
  // The interpreter may be at any later stage, not just the next one: a download, then a filter,
  // then a shell is still denied. An interpreter before the download doesn't count, since nothing
  // downloaded flows into it.
  if (download != names.end() &&
      std::any_of(download + 1, names.end(), [](const auto& n) { return interpreters().contains(n); }))
    reasons.addDeny("Downloads a script and runs it straight away (" + *download +
                    " piped into a shell or interpreter).");
  // Starts at 1 because the first stage gets no input from the pipeline.
  for (std::size_t i = 1; i < group.size(); ++i) {
    if (!shellPrograms().contains(names[i])) continue;
    auto effective = effectiveWords(group[i].words);
    Words args(effective.begin() + 1, effective.end());
    // A shell with a script option takes its commands from there, and checkProgram walks that
    // script.
    if (shellScript(args).kind != ShellScript::Kind::noScriptOption) continue;
    // A shell reads commands from its input when it has no operand, or when "-s" says so even with
    // operands: "sh" and "sh -s x" ask here, while "sh build.sh" runs the file.
    bool readsInput = operands(args).empty() ||
                      std::any_of(args.begin(), args.end(), [](const ShellWord& w) { return w.text == "-s"; });
    if (readsInput) reasons.addAsk(names[i] + " runs commands piped into it, which can't be checked.");
  }
}

// Runs the checks that hold for any program first (reads, outputs, downloads inside interpreters),
// then one branch by name. The branches return early, so a check meant for every program has to
// stand above them. Reasons add up, and one command can leave both deny and ask reasons.
void CommandClassifier::checkProgram(const Words& words, const std::string& cwd, int depth, Reasons& reasons) const {
  // find -exec and xargs come back here one level deeper; the same limit as
  // for nested shells keeps that bounded.
  if (depth > maxDepth) {
    reasons.addAsk("The command nests shells too deeply to check.");
    return;
  }
  const Words effective = effectiveWords(words);
  // A line of nothing but assignments or wrapper programs leaves no program to judge.
  if (effective.empty()) return;
  const ShellWord& program = effective[0];
  const Words args(effective.begin() + 1, effective.end());
  // Qualified because the class's own programName, which takes a list of words, hides the table's
  // function inside a member.
  const std::string name = CommandTables::programName(program.text);
  // Stops before any lookup by name: the text of an expanded word isn't the name that will run, so
  // no rule below could be matched to it.
  if (program.hasExpansion) {
    reasons.addAsk("The program name (" + program.text + ") is only known when the command runs.");
    return;
  }
  // A folder change reads nothing; the commands after it are checked from there.
  const bool reads = name != "cd" && name != "pushd" && name != "popd" && name != "chdir";
  // Filled for every argument, also where the read check is skipped, so that the indexes
  // outputOperands returns fit args.
  std::vector<std::string> texts;
  for (const auto& a : args) {
    texts.push_back(a.text);
    if (!reads) continue;
    if (!a.text.starts_with("-")) {
      checkRead(name, a, cwd, reasons);
    } else if (auto eq = a.text.find('='); a.text.starts_with("--") && eq != std::string::npos) {
      checkRead(name, valueWord(a, eq + 1), cwd, reasons);
    }
  }
  // The offset cuts off an option written in the same word: "--output=x" has its path at offset 9,
  // and offset 0 takes the whole word.
  for (const auto& output : outputOperands(name, texts))
    checkWrite(valueWord(args[output.index], output.offset), cwd, reasons);
  // Each argument is parsed as a shell line of its own, to find a download handed to the
  // interpreter as code rather than through a pipe.
  if (interpreters().contains(name)) {
    bool found = false;
    for (const auto& a : args) {
      std::vector<ShellCommand> inner;
      try {
        inner = ShellCommand::parse(a.text);
      } catch (const ShellParseError&) {
        // Text that doesn't parse as shell, such as a piece of Python, is passed over here and the
        // remaining arguments are still looked at.
        continue;
      }
      for (const auto& c : inner)
        if (downloadPrograms().contains(programName(c.words))) found = true;
      if (found) break;
    }
    if (found) reasons.addDeny("Runs code downloaded from the internet (" + name + " with a download inside).");
  }

  auto firstArg = [&]() -> std::string { return args.empty() ? "" : args[0].text; };
  if (otherUserPrograms().contains(name)) {
    reasons.addDeny(name + " runs commands as another user; the agent never does that.");
    return;
  }
  if (systemPrograms().contains(name) || name.starts_with("mkfs") || name.starts_with("newfs")) {
    reasons.addDeny(name + " changes system settings or disks; the agent never runs it.");
    return;
  }
  if (name == "security") {
    reasons.addDeny("security reads and changes the Keychain; the agent never runs it.");
    return;
  }
  if (name == "secret-tool") {
    reasons.addDeny("secret-tool reads and changes the keyring; the agent never runs it.");
    return;
  }
  // The program is settled here even when the subcommand isn't listed: "defaults read" returns
  // without a reason from this rule.
  for (const auto& [preferences, subcommands] : preferencePrograms()) {
    if (name != preferences) continue;
    if (!args.empty() && subcommands.contains(args[0].text))
      reasons.addDeny(name + " " + args[0].text + " changes app or system preferences.");
    return;
  }
  if (deletePrograms().contains(name)) {
    checkDelete(name, args, cwd, reasons);
    return;
  }
  if (permissionPrograms().contains(name)) {
    auto targets = operands(args);
    // Operand 0 is the mode or owner, not a path: "chmod 755 a b" checks a and b. Targets inside
    // the project add no reason.
    for (std::size_t i = 1; i < targets.size(); ++i) {
      auto t = resolveTarget(targets[i], cwd);
      if (t.kind == TargetResolution::Kind::outside || t.kind == TargetResolution::Kind::sensitive)
        reasons.addDeny(name + " on " + t.path + ", which is outside the project.");
      else if (t.kind == TargetResolution::Kind::dynamic)
        reasons.addAsk(name + " on a path only known when the command runs (" + targets[i].text + ").");
    }
    return;
  }
  if (name == "git") {
    checkGit(args, reasons);
    return;
  }
  // Covers a script given as an option. Commands that are piped in or come from a here-document
  // are handled by checkPipeline and checkHereDocuments.
  if (shellPrograms().contains(name)) {
    auto script = shellScript(args);
    if (script.kind == ShellScript::Kind::missingScript) {
      reasons.addAsk(name + " -c has no script the classifier can find.");
    } else if (script.kind == ShellScript::Kind::script) {
      const auto& word = args[script.index];
      if (word.hasExpansion)
        reasons.addAsk(name + " runs a script only known when the command runs (" + word.text + ").");
      // The script is walked even after the ask above, so a deny reason in its readable part is
      // still found. The deeper level counts towards maxDepth.
      collect(word.text, cwd, depth + 1, reasons);
    }
    return;
  }
  if (name == "env") {
    reasons.addAsk("env " + firstArg() + " changes how the command runs, so it can't be checked.");
    return;
  }
  if (name == "shortcuts") {
    if (firstArg() != "list" && firstArg() != "view")
      reasons.addAsk("shortcuts runs a Shortcut, which can do anything the Shortcut does.");
    return;
  }
  if (name == "open" || name == "xdg-open") {
    reasons.addAsk(name + " launches an app, file or link outside the command.");
    return;
  }
  if (name == "gio" && firstArg() == "open") {
    reasons.addAsk("gio open launches an app, file or link outside the command.");
    return;
  }
  if (name == "eval") {
    // eval joins its arguments with spaces before it runs them, so they have to be checked as one
    // line: "rm" and "-rf x" become "rm -rf x".
    collect(joinedTexts(args), cwd, depth + 1, reasons);
    return;
  }
  if (name == "xargs" || name == "parallel") {
    static const Names valueOptions{"-n", "-I", "-P", "-L", "-E", "-s", "-d", "-J", "-R", "-j"};
    static const Names flagged{"rm", "rmdir", "unlink", "chmod", "chown", "chgrp", "mv", "cp", "dd", "shred"};
    // Skips the options to reach the command that is run: in "xargs -n 1 rm" the "-n" takes the
    // next word too, so i goes from 0 to 2 and the command is "rm". The joined "-n1" isn't in the
    // set and skips one word.
    std::size_t i = 0;
    while (i < args.size() && args[i].text.starts_with("-")) i += valueOptions.contains(args[i].text) ? 2 : 1;
    // An option that lacks its value at the end moves i one past the size, so it is clamped to
    // keep the iterator valid.
    const Words command(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    const std::string target = programName(command);
    if (flagged.contains(target))
      reasons.addAsk(target + " gets its targets from input (via " + name + "), so they can't be checked.");
    // The words that are written out are still checked by the program's own rules; an empty
    // command returns there at once.
    checkProgram(command, cwd, depth + 1, reasons);
    return;
  }
  if (name == "find" || name == "fd") {
    checkFind(args, cwd, depth, reasons);
    return;
  }
  static constexpr const char* listener = "Opens a network listener that other devices may reach.";
  static constexpr const char* webServer = "Starts a web server that other devices may reach.";
  if (name == "nc" || name == "ncat" || name == "netcat") {
    if (std::any_of(args.begin(), args.end(), [](const ShellWord& w) {
          return (isCluster(w.text) && w.text.find('l') != std::string::npos) || w.text == "--listen";
        }))
      reasons.addAsk(listener);
    return;
  }
  if (name == "socat") {
    for (const auto& a : args) {
      std::string upper = a.text;
      // Works on a copy, since socat takes its address names in either case ("TCP-LISTEN",
      // "tcp-listen"). The unsigned char keeps toupper defined for bytes above 127.
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      if (upper.find("LISTEN") != std::string::npos) {
        reasons.addAsk(listener);
        break;
      }
    }
    return;
  }
  if (name == "python" || name == "python3" || name == "python2") {
    auto m = std::find_if(args.begin(), args.end(), [](const ShellWord& w) { return w.text == "-m"; });
    // The end is tested before m[1] is read, since "-m" may be the last argument.
    if (m != args.end() && m + 1 != args.end() &&
        (m[1].text == "http.server" || m[1].text == "SimpleHTTPServer" || m[1].text == "smtpd"))
      reasons.addAsk(webServer);
    return;
  }
  if (name == "php") {
    if (std::any_of(args.begin(), args.end(), [](const ShellWord& w) { return w.text == "-S"; }))
      reasons.addAsk(webServer);
    return;
  }
  if (name == "osascript") {
    reasons.addAsk("osascript runs AppleScript, which can control other apps.");
    return;
  }
  if (name == "tee" || name == "touch" || name == "mkdir") {
    for (const auto& w : operands(args)) checkWrite(w, cwd, reasons);
    return;
  }
  if (name == "cp" || name == "mv" || name == "ln" || name == "install" || name == "rsync" || name == "ditto") {
    auto targets = operands(args);
    // The last operand is the destination. mv also removes its sources, so in "mv a b dir" all
    // three are checked as writes; for the others the sources have had just the read check above.
    if (targets.size() >= 2) {
      checkWrite(targets.back(), cwd, reasons);
      if (name == "mv")
        for (std::size_t i = 0; i + 1 < targets.size(); ++i) checkWrite(targets[i], cwd, reasons);
    }
    return;
  }
  if (name == "dd") {
    for (const auto& a : args)
      if (a.text.starts_with("of=")) checkWrite(valueWord(a, 3), cwd, reasons);
  }
}

// Reads the options before the subcommand, then judges the subcommand by its own flags.
// Subcommands without a branch add no reason.
void CommandClassifier::checkGit(const Words& args, Reasons& reasons) const {
  static const Names valueOptions{"-C", "-c", "--git-dir", "--work-tree", "--namespace"};
  std::size_t i = 0;
  while (i < args.size() && args[i].text.starts_with("-")) {
    const std::string& t = args[i].text;
    const std::string option = t.substr(0, t.find('='));
    // Another repository, configuration or program folder: hooks, fsmonitor,
    // pagers and aliases of those run as commands.
    if (option == "-C" || option == "-c" || option == "--git-dir" || option == "--work-tree" ||
        option == "--exec-path" || option == "--config-env")
      reasons.addAsk("git " + option +
                     " makes git use another repository, configuration or program folder, whose settings can run "
                     "commands.");
    // "-C dir status" skips two words, while "--git-dir=x" has its value in the same word, isn't
    // in the set and skips one.
    i += valueOptions.contains(t) ? 2 : 1;
  }
  // Covers git without a subcommand, and also an option whose missing value moved i past the end.
  if (i >= args.size()) return;
  const std::string& sub = args[i].text;
  const Words rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  auto any = [&](auto&& test) {
    return std::any_of(rest.begin(), rest.end(), [&](const ShellWord& w) { return test(w.text); });
  };
  if (sub == "push") {
    // The prefix takes in "--force-with-lease", and the cluster test finds the "f" in "-uf".
    bool force = any([](const std::string& t) {
      return t == "-f" || t.starts_with("--force") || t == "--mirror" ||
             (isCluster(t) && t.find('f') != std::string::npos);
    });
    // A refspec with a leading "+", such as "+main", forces that one ref without any force option.
    if (!force) force = any([](const std::string& t) { return t.starts_with("+"); });
    if (force) reasons.addDeny("Force-pushing rewrites history on the remote; the agent never does that.");
  } else if (sub == "reset") {
    if (any([](const std::string& t) { return t == "--hard"; }))
      reasons.addAsk("git reset --hard throws away uncommitted changes for good.");
  } else if (sub == "clean") {
    // git clean normally refuses to delete without force, so the force flag is what makes it ask.
    if (any([](const std::string& t) { return (isCluster(t) && t.find('f') != std::string::npos) || t == "--force"; }))
      reasons.addAsk("git clean deletes untracked files for good.");
  } else if (sub == "checkout" || sub == "restore") {
    if (any([](const std::string& t) { return t == "."; })) reasons.addAsk("Discards uncommitted changes for good.");
  }
}

// Splits the arguments into flags and targets, then judges each target by where it leads. Ordinary
// files inside the project add no reason.
void CommandClassifier::checkDelete(const std::string& name, const Words& args, const std::string& cwd,
                                    Reasons& reasons) const {
  // rmdir removes folders, so it is judged like a recursive delete: a target outside the project
  // is denied rather than asked about.
  bool recursive = name == "rmdir";
  bool forced = false;
  bool ended = false;
  Words targets;
  for (const auto& a : args) {
    const std::string& t = a.text;
    if (ended) {
      // After "--" even a word like "-f" is a file name.
      targets.push_back(a);
    } else if (t == "--") {
      ended = true;
    } else if (t == "--recursive") {
      recursive = true;
    } else if (t == "--force") {
      forced = true;
    } else if (t.starts_with("--")) {
    } else if (t.starts_with("-") && t.size() >= 2) {
      // A quoted word with a dash counts as options only if letters alone follow the dash: a
      // quoted "-rf" still sets both flags, while "-old notes" has a space and becomes a target.
      const auto letters = OrvaneCore::TextUnits::codePoints(t.substr(1));
      if (a.quoted && !std::all_of(letters.begin(), letters.end(), OrvaneCore::TextUnits::isLetter)) {
        targets.push_back(a);
        continue;
      }
      if (t.find_first_of("rR", 1) != std::string::npos) recursive = true;
      if (t.find('f', 1) != std::string::npos) forced = true;
    } else {
      targets.push_back(a);
    }
  }
  std::string label = "rm";
  if (recursive || forced) label += std::string(" -") + (recursive ? "r" : "") + (forced ? "f" : "");
  for (const auto& target : targets) {
    auto t = resolveTarget(target, cwd);
    switch (t.kind) {
      case TargetResolution::Kind::outside:
      case TargetResolution::Kind::sensitive:
        // Outside the project a recursive delete or a protected path is denied; a plain delete of
        // anything else there asks.
        if (isProtected(t.path) || recursive)
          reasons.addDeny(label + " " + t.path + " would delete outside the project folder.");
        else
          reasons.addAsk("Deletes " + t.path + ", which is outside the project folder.");
        break;
      case TargetResolution::Kind::dynamic:
        reasons.addAsk(label + " on a path only known when the command runs (" + target.text + ").");
        break;
      case TargetResolution::Kind::inside:
        // An empty project-relative path is the project root itself. The slash in the ".git/" test
        // below keeps names such as ".gitignore" from matching.
        if (t.path.empty() && recursive)
          reasons.addAsk("Deletes the whole project folder.");
        else if (t.path == ".git" || t.path.starts_with(".git/"))
          reasons.addAsk("Deletes git data (" + t.path + "), which can't be undone with a checkpoint.");
        break;
    }
  }
}

void CommandClassifier::checkFind(const Words& args, const std::string& cwd, int depth, Reasons& reasons) const {
  static const Names actions{"-exec", "-execdir", "-ok", "-okdir", "-x", "--exec"};
  static const Names flagged{"rm", "rmdir", "unlink", "chmod", "chown", "mv", "shred"};
  const bool deletes = std::any_of(args.begin(), args.end(), [](const ShellWord& w) { return w.text == "-delete"; });
  auto action = std::find_if(args.begin(), args.end(), [](const ShellWord& w) { return actions.contains(w.text); });
  // Without an action that deletes or runs something, a search only lists files, and the read
  // check in checkProgram has already seen its paths.
  if (!deletes && action == args.end()) return;
  for (const auto& a : args) {
    // Start paths come before the expression, so the first option, "(" or "!" ends them: "find a b
    // -name x -delete" checks a and b.
    if (a.text.starts_with("-") || a.text == "(" || a.text == "!") break;
    auto t = resolveTarget(a, cwd);
    if (t.kind == TargetResolution::Kind::outside || t.kind == TargetResolution::Kind::sensitive)
      reasons.addDeny("find in " + t.path + " with -delete or -exec acts outside the project folder.");
    else if (t.kind == TargetResolution::Kind::dynamic)
      reasons.addAsk("find starts at a path only known when the command runs (" + a.text + ").");
  }
  if (deletes) reasons.addAsk("find -delete deletes every file that matches.");
  if (action != args.end()) {
    Words command;
    // The command ends at ";" or "+", or with the arguments: "-exec rm -f {} ;" yields "rm -f {}".
    for (auto it = action + 1; it != args.end() && it->text != ";" && it->text != "+"; ++it) command.push_back(*it);
    const std::string target = programName(command);
    if (flagged.contains(target)) reasons.addAsk("find runs " + target + " on every file that matches.");
    // Runs the program's own rules on the command too, one level deeper so that a find inside a
    // find stays bounded.
    checkProgram(command, cwd, depth + 1, reasons);
  }
}

// Checks text fed to an interpreter as its input. For other programs a here-document is just data
// and adds no reason here.
void CommandClassifier::checkHereDocuments(const Words& words, const std::vector<ShellRedirect>& redirects,
                                           const std::vector<std::string>& heredocs, const std::string& cwd, int depth,
                                           Reasons& reasons) const {
  const std::string name = programName(words);
  if (!interpreters().contains(name)) return;
  std::vector<const ShellWord*> hereStrings;
  for (const auto& r : redirects)
    if (r.op == "<<<") hereStrings.push_back(&r.target);
  if (heredocs.empty() && hereStrings.empty()) return;
  // Bodies can be walked only as shell text, so code for another interpreter asks instead.
  if (!shellPrograms().contains(name)) {
    reasons.addAsk(name + " runs code from a here-document or here-string, which can't be checked.");
    return;
  }
  for (const auto& body : heredocs) collect(body, cwd, depth + 1, reasons);
  for (const auto* w : hereStrings) {
    // The ask doesn't replace the walk: the part that can be read may still hold a reason to deny.
    if (w->hasExpansion) reasons.addAsk(name + " runs a script only known when the command runs (" + w->text + ").");
    collect(w->text, cwd, depth + 1, reasons);
  }
}

}  // namespace AgentKit
