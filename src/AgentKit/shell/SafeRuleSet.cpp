/*
 * Decides whether a single parsed command call may pass as a reading command or a usual build or
 * test step. The program name picks the route: listed programs, find, sed and git are judged by
 * checks on their arguments, and the rest must begin with a known sequence of words, built in or
 * given to the constructor. Sed scripts get a small scanner of their own. The answer is a plain
 * yes or no, and a command that no rule recognises gets no.
 */
#include <AgentKit/shell/SafeRuleSet.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <set>

namespace AgentKit {

namespace {

using Set = std::set<std::string, std::less<>>;
using Args = std::vector<std::string>;

// A program listed here is accepted with whatever arguments it has unless `safeProgramAllows`
// holds a branch for it, so adding a name may call for a branch as well. find, sed and git are
// absent because `allows` sends them to their own checks.
const Set& safePrograms() {
  static const Set programs{"ls",      "cat",      "head",     "tail",         "wc",      "grep",   "egrep", "fgrep",
                            "rg",      "ag",       "fd",       "pwd",          "echo",    "printf", "which", "type",
                            "uname",   "whoami",   "date",     "stat",         "file",    "diff",   "cmp",   "sort",
                            "uniq",    "cut",      "tr",       "jq",           "tree",    "du",     "df",    "basename",
                            "dirname", "realpath", "readlink", "true",         "false",   "test",   "[",     "nl",
                            "fold",    "fmt",      "column",   "comm",         "join",    "paste",  "rev",   "strings",
                            "shasum",  "md5",      "cksum",    "xxd",          "hexdump", "od",     "man",   "printenv",
                            "id",      "sw_vers",  "sysctl",   "xcode-select", "xcrun"};
  return programs;
}

// Being listed is necessary but not sufficient: grep, config, branch and tag are narrowed further
// in `gitAllows`, since some of their forms change things or start a program.
const Set& gitReadOnly() {
  static const Set subcommands{"status",     "diff",      "log",          "show",         "branch",
                               "tag",        "rev-parse", "ls-files",     "ls-tree",      "blame",
                               "shortlog",   "describe",  "reflog",       "grep",         "cat-file",
                               "merge-base", "rev-list",  "for-each-ref", "check-ignore", "config"};
  return subcommands;
}

// Matched word by word from the start, with anything allowed to follow. {"pytest"} therefore
// covers pytest with further arguments, while "tsc -p x --noEmit" does not match {"tsc",
// "--noEmit"} because the order differs.
const std::vector<Args>& defaultPrefixes() {
  static const std::vector<Args> prefixes{{"swift", "test"},
                                          {"swift", "build"},
                                          {"swift", "package", "describe"},
                                          {"swift", "package", "show-dependencies"},
                                          {"swift", "--version"},
                                          {"xcodebuild", "test"},
                                          {"xcodebuild", "build"},
                                          {"xcodebuild", "-list"},
                                          {"xcodebuild", "-version"},
                                          {"npm", "test"},
                                          {"npm", "run", "test"},
                                          {"npm", "run", "build"},
                                          {"npm", "run", "lint"},
                                          {"npm", "run", "typecheck"},
                                          {"pnpm", "test"},
                                          {"pnpm", "run", "test"},
                                          {"pnpm", "run", "build"},
                                          {"pnpm", "run", "lint"},
                                          {"pnpm", "run", "typecheck"},
                                          {"yarn", "test"},
                                          {"yarn", "build"},
                                          {"yarn", "lint"},
                                          {"bun", "test"},
                                          {"pytest"},
                                          {"python3", "-m", "pytest"},
                                          {"python3", "-m", "unittest"},
                                          {"cargo", "test"},
                                          {"cargo", "check"},
                                          {"cargo", "build"},
                                          {"cargo", "clippy"},
                                          {"go", "test"},
                                          {"go", "vet"},
                                          {"go", "build"},
                                          {"jest"},
                                          {"vitest"},
                                          {"tsc", "--noEmit"},
                                          {"eslint"},
                                          {"swiftlint"},
                                          {"swiftformat", "--lint"}};
  return prefixes;
}

// "-abc" (not "--..."): its letters; nothing for other arguments.
std::string_view cluster(std::string_view arg) {
  if (!arg.starts_with("-") || arg.starts_with("--")) return {};
  return arg.substr(1);
}
bool isShortOptionCluster(std::string_view arg) { return arg.starts_with("-") && !arg.starts_with("--"); }
// Looks at each letter of the group without knowing which options take a value, so an attached
// value can also match. That errs towards refusing.
bool clusterHas(std::string_view arg, std::string_view letters) {
  return isShortOptionCluster(arg) && cluster(arg).find_first_of(letters) != std::string_view::npos;
}
bool anyArg(const Args& args, auto&& test) {
  for (const auto& a : args)
    if (test(std::string_view(a))) return true;
  return false;
}

// Returns true for programs without a branch. In the date branch, 's' counts only if it precedes
// the letters that take a value: "-us" is refused because none of them occurs, while "-Iseconds"
// passes because 'I' comes before the 's'.
bool safeProgramAllows(const std::string& program, const Args& args) {
  // -R writes a listing file into every folder.
  if (program == "tree") return !anyArg(args, [](std::string_view a) { return clusterHas(a, "R"); });
  // Setting the clock, and compiling a magic file next to it.
  if (program == "date")
    return !anyArg(args, [](std::string_view a) {
      // In "-Iseconds" or "-dtoday" the letters after the first take a value.
      return a.starts_with("--set") || (isShortOptionCluster(a) && a.find('s') < a.find_first_of("Idfr"));
    });
  if (program == "file")
    return !anyArg(args, [](std::string_view a) { return clusterHas(a, "C") || a.starts_with("--compile"); });
  // xcrun starts other developer tools, so this branch works the other way round: a few forms are
  // accepted and the rest, including a bare call, are refused.
  if (program == "xcrun") {
    if (args.empty()) return false;
    if (args[0] == "--version" || args[0] == "--find") return true;
    if (args[0] == "simctl") return args.size() > 1 && (args[1] == "list" || args[1] == "help" || args[1] == "getenv");
    return false;
  }
  // -p, -f, --load and --system load settings from files.
  if (program == "sysctl")
    return !anyArg(args, [](std::string_view a) {
      // An argument with "=" is an assignment such as "name=1", which sets a value even without
      // -w.
      return a == "-w" || clusterHas(a, "wpf") || a.find('=') != std::string_view::npos || a.starts_with("--load") ||
             a.starts_with("--system");
    });
  if (program == "sort")
    return !anyArg(args, [](std::string_view a) {
      // Besides the output file, sort can be told to run a program that compresses its temporary
      // files.
      return clusterHas(a, "o") || a.starts_with("--output") || a.starts_with("--compress-program");
    });
  if (program == "fd")
    return !anyArg(args, [](std::string_view a) {
      // These run a command on the results. The letter test catches groups such as "-Hx", at the
      // price of refusing "-exml", where the x belongs to the extension.
      return a == "-x" || a == "-X" || a == "--exec" || a == "--exec-batch" || a.starts_with("--exec") ||
             clusterHas(a, "xX");
    });
  if (program == "rg")
    return !anyArg(args, [](std::string_view a) {
      // --pre runs a program on the searched files, and -z starts external decompressors. The
      // prefix test also turns away the harmless "--pretty".
      return a.starts_with("--pre") || a.starts_with("--search-zip") || clusterHas(a, "z");
    });
  if (program == "man")
    return !anyArg(args, [](std::string_view a) {
      // These choose a pager or browser to start, or send the page through a formatter.
      return clusterHas(a, "PHt") || a.starts_with("--pager") || a.starts_with("--html") || a.starts_with("--troff");
    });
  return true;
}

// find's actions are whole words, so exact comparison is enough. Position is ignored: "-name
// -delete" is refused too, though there the word is only a pattern.
bool findAllows(const Args& args) {
  static const Set actions{"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  return !anyArg(args, [](std::string_view a) { return actions.contains(a); });
}

// Accepts known options only, so -i (edit in place) and -f (script from a file) are refused by not
// being listed. The first operand is the script unless -e gave one; later operands are input files
// and are not examined. Example: "-ne", "p", "f.txt" checks "p" as the script and passes over
// "f.txt".
bool sedAllows(const Args& args) {
  static const Set longOptions{"--quiet", "--silent", "--regexp-extended", "--posix", "--debug", "--sandbox"};
  constexpr std::string_view plain = "nErsuz";
  bool scriptSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      // After "--" the next word is the script even if it begins with a dash, so it is checked
      // here before leaving the loop.
      if (!scriptSeen && i + 1 < args.size()) return SafeRuleSet::isSafeSedScript(args[i + 1]);
      return true;
    }
    if (a.starts_with("--")) {
      if (!longOptions.contains(a)) return false;
      continue;
    }
    if (a.starts_with("-") && a.size() > 1) {
      auto letters = a.substr(1);
      auto e = letters.find('e');
      if (e == std::string_view::npos) {
        if (letters.find_first_not_of(plain) != std::string_view::npos) return false;
        continue;
      }
      // Letters before the 'e' must be plain flags, which refuses "-ie". What follows the 'e' is
      // script text and not more flags.
      if (letters.substr(0, e).find_first_not_of(plain) != std::string_view::npos) return false;
      std::string_view script = letters.substr(e + 1);
      // With nothing attached, -e takes the next argument; advancing `i` keeps the loop from
      // reading that argument a second time.
      if (script.empty()) {
        if (i + 1 >= args.size()) return false;
        script = args[++i];
      }
      if (!SafeRuleSet::isSafeSedScript(script)) return false;
      scriptSeen = true;
      continue;
    }
    if (scriptSeen) continue;
    if (!SafeRuleSet::isSafeSedScript(a)) return false;
    scriptSeen = true;
  }
  return true;
}

// Walks over the options in front of the subcommand, checks the subcommand's name, then its
// arguments. For "git --no-pager log -3" the loop stops at index 1, `sub` is "log" and `rest`
// holds "-3".
bool gitAllows(const Args& args) {
  if (args.empty()) return false;
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    const std::string_view a = args[i];
    // Another repository, configuration or program folder: any of them can
    // make git run commands (hooks, fsmonitor, pagers, aliases).
    if (a.starts_with("-c") || a.starts_with("--config") || a == "-C" || a.starts_with("--git-dir") ||
        a.starts_with("--work-tree") || a.starts_with("--exec-path"))
      return false;
    ++i;
  }
  // Options alone, as in "git --version", leave no subcommand and are refused.
  if (i >= args.size()) return false;
  const std::string& sub = args[i];
  if (!gitReadOnly().contains(sub)) return false;
  const Args rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  // Applied to each subcommand: these options write a file or let git start a pager, diff or
  // conversion program.
  if (anyArg(rest, [](std::string_view a) {
        return a.starts_with("--output") || a.starts_with("--open-files-in-pager") || a == "--ext-diff" ||
               a == "--textconv";
      }))
    return false;
  auto hasPositional = [&] { return anyArg(rest, [](std::string_view a) { return !a.starts_with("-"); }); };
  // For git grep, -O opens the matching files in a pager, with or without a program name attached.
  if (sub == "grep") return !anyArg(rest, [](std::string_view a) { return a.starts_with("-O") || clusterHas(a, "O"); });
  if (sub == "config") {
    // Each word must be a known reading option or a key of the three sections. "user.name Bob"
    // fails at "Bob", which would be a new value.
    for (const std::string_view a : rest) {
      bool known = a == "--get" || a == "--get-all" || a == "--list" || a == "-l" || a == "--show-origin" ||
                   a.starts_with("user.") || a.starts_with("remote.") || a.starts_with("branch.");
      if (!known) return false;
    }
    // Known words alone are not enough: "config user.name user.x" passes the loop, yet it would
    // set a value. An explicit reading option is therefore required.
    return anyArg(rest, [](std::string_view a) { return a == "--list" || a == "-l" || a == "--get"; });
  }
  if (sub == "branch") {
    static const Set refused{"-d", "-D", "-m", "-M", "-c", "-C", "--delete", "--move", "--copy"};
    if (anyArg(rest, [](std::string_view a) { return refused.contains(a); })) return false;
    // A bare name creates a branch, so words without a dash are refused. This also turns away
    // reading forms such as "--contains main", because the check does not know which options take
    // a value.
    return !hasPositional();
  }
  if (sub == "tag") {
    static const Set refused{"-d", "-a", "-s", "-f", "--delete", "--annotate", "--sign", "--force"};
    if (anyArg(rest, [](std::string_view a) { return refused.contains(a); })) return false;
    // As with branches, a bare name would create a tag; listing with a pattern is refused along
    // with it.
    return !hasPositional();
  }
  return true;
}

// The size check keeps the loop inside `tokens`. An empty prefix would match every command, so
// none may ever be stored.
bool startsWith(const Args& tokens, const Args& prefix) {
  if (prefix.size() > tokens.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (tokens[i] != prefix[i]) return false;
  return true;
}

// Scans to the next unescaped `delimiter` from `i`; its position, or npos.
std::size_t scanTo(const std::vector<std::string_view>& s, std::size_t i, std::string_view delimiter) {
  while (i < s.size()) {
    // A backslash protects the character after it, so both are skipped. In "s/a\/b/c/" the scan
    // from index 2 passes the escaped slash at 4 and stops at 6. A backslash at the very end moves
    // `i` past the size, which ends the loop with npos.
    if (s[i] == "\\") {
      i += 2;
      continue;
    }
    if (s[i] == delimiter) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

// Each line is split at white space with no regard for quotes, so a quoted argument containing a
// space becomes two words and keeps its quote marks.
SafeRuleSet::SafeRuleSet(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    Args tokens;
    std::string token;
    for (auto c : OrvaneCore::TextUnits::characters(line)) {
      if (OrvaneCore::TextUnits::isWhiteSpace(OrvaneCore::TextUnits::firstCodePoint(c))) {
        if (!token.empty()) tokens.push_back(std::move(token));
        // A moved-from string has unspecified contents, so it is cleared before the next word is
        // collected.
        token.clear();
      } else {
        token += c;
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    // Blank lines are dropped here, which keeps out the empty prefix that `startsWith` would match
    // with everything.
    if (!tokens.empty()) extraPrefixes_.push_back(std::move(tokens));
  }
}

bool SafeRuleSet::allows(const ShellCapability::CommandCall& call) const {
  // "./ls" or "/tmp/x/ls" is some other program of that name.
  if (!call.path.empty()) return false;
  const auto& program = call.program;
  const auto& args = call.args;
  // This and the next three routes return at once, so extra lines cannot widen them: a line "git
  // push" has no effect.
  if (safePrograms().contains(program)) return safeProgramAllows(program, args);
  if (program == "find") return findAllows(args);
  if (program == "sed") return sedAllows(args);
  if (program == "git") return gitAllows(args);
  // These options make go run a program of the caller's choice. They must be tested before the
  // prefixes, since "go test" would otherwise match whatever follows it.
  if (program == "go" && anyArg(args, [](std::string_view a) {
        return a.starts_with("-exec") || a.starts_with("--exec") || a.starts_with("-toolexec") ||
               a.starts_with("--toolexec") || a.starts_with("-vettool") || a.starts_with("--vettool");
      }))
    return false;
  Args tokens{program};
  tokens.insert(tokens.end(), args.begin(), args.end());
  for (const auto& prefix : defaultPrefixes())
    if (startsWith(tokens, prefix)) return true;
  for (const auto& prefix : extraPrefixes_)
    if (startsWith(tokens, prefix)) return true;
  return false;
}

// Walks the script character by character without running or fully parsing it. Addresses and
// separators are stepped over, and commands must be known: "1,5p" passes as digits, comma, digit
// and p. Text after a, i or c, and labels after b, t, T or ":", are skipped to their end, so
// letters in them are not taken for commands. An empty script is accepted.
bool SafeRuleSet::isSafeSedScript(std::string_view script) {
  const auto s = OrvaneCore::TextUnits::characters(script);
  static const Set skipped{" ", "\t", "\n", ";", "{", "}", "!", ",", "0", "1", "2",
                           "3", "4",  "5",  "6", "7", "8", "9", "$", "~", "+"};
  static const Set commands{"p", "P", "d", "D", "n", "N", "g", "G", "h", "H", "x", "l", "q", "Q", "=", "z", "I", "M"};
  constexpr auto npos = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = s[i];
    if (skipped.contains(c)) {
      ++i;
    } else if (c == "/") {
      auto end = scanTo(s, i + 1, "/");
      if (end == npos) return false;
      i = end + 1;
    } else if (c == "\\") {
      // A backslash lets an address use another delimiter, as in "\%text%": the character after it
      // is the delimiter, and the pattern starts one further on.
      if (i + 1 >= s.size()) return false;
      auto end = scanTo(s, i + 2, s[i + 1]);
      if (end == npos) return false;
      i = end + 1;
    } else if (c == "s" || c == "y") {
      if (i + 1 >= s.size() || i + 2 >= s.size()) return false;
      const auto delimiter = s[i + 1];
      auto middle = scanTo(s, i + 2, delimiter);
      if (middle == npos) return false;
      // The second scan starts just after the middle delimiter, which serves both halves.
      auto end = scanTo(s, middle + 1, delimiter);
      if (end == npos) return false;
      i = end + 1;
      if (c == "s") {
        // Flags run to ";", a line break or "}". A space does not end them, so "s/a/b/ w out" is
        // refused like "s/a/b/w out". The letters w and e would write the result to a file or run
        // it as a command; y takes no flags and skips this step.
        while (i < s.size() && s[i] != ";" && s[i] != "\n" && s[i] != "}") {
          if (s[i] == "w" || s[i] == "e" || s[i] == "W" || s[i] == "E") return false;
          ++i;
        }
      }
    } else if (c == "a" || c == "i" || c == "c") {
      while (i < s.size() && s[i] != "\n") ++i;
    } else if (c == "b" || c == "t" || c == "T" || c == ":") {
      while (i < s.size() && s[i] != ";" && s[i] != "\n") ++i;
    } else if (commands.contains(c)) {
      ++i;
    } else {
      // Anything unrecognised is refused, so a command added to sed stays refused until it is
      // listed here.
      return false;
    }
  }
  return true;
}

}  // namespace AgentKit
