/*
 * Turns one command line into a statement of what it would do, working on the commands that
 * ShellCommand::parse finds in it. analyze walks them in order and takes redirections first, then
 * leading assignments, then the program name and its arguments. What it cannot judge by reading
 * becomes a sentence in unknowns, and the walk goes on to the next command. Brace expansions are
 * counted, not carried out, and summary turns the finished statement into text.
 */
#include <AgentKit/shell/ShellCapability.hpp>

#include <AgentKit/shell/OutputOperands.hpp>
#include <AgentKit/shell/ShellCommand.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <charconv>
#include <optional>
#include <set>

namespace AgentKit {

namespace {

// Stands for "more than 1000 or not countable". Counts are cut back to it after each
// multiplication, so a product never exceeds 1001 * 1001 before the cut and cannot overflow.
constexpr std::int64_t cap = 1001;

const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> words{
      "if",     "then",  "else",  "elif",    "fi",       "for",   "while",  "until", "do",
      "done",   "case",  "esac",  "select",  "function", "eval",  "source", ".",     "exec",
      "export", "unset", "local", "declare", "typeset",  "alias", "cd",     "pushd", "popd"};
  return words;
}

// "^[A-Za-z_][A-Za-z0-9_]*="
bool isLeadingAssignment(std::string_view text) {
  auto isStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (text.empty() || !isStart(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '=') return true;
    if (!isStart(text[i]) && !(text[i] >= '0' && text[i] <= '9')) return false;
  }
  return false;
}

// The text of such a word is not what the program would receive, so it can be neither a known
// program name nor a known file.
bool isDynamic(const ShellWord& w) { return w.hasExpansion || w.hasGlob || !w.substitutions.empty(); }

// Trailing slashes go first, so "/usr/bin/git/" gives "git", while "//" shrinks to "/" and stays
// that.
std::string lastComponent(std::string_view text) {
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  if (text == "/") return "/";
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// A whole decimal integer: an optional sign and digits only; nothing when it
// does not fit in 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  const std::size_t digits = (text.starts_with('+') || text.starts_with('-')) ? 1 : 0;
  if (text.size() == digits) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // from_chars accepts a minus sign but no plus sign, so the plus has to go before the call.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts the words of a range from its first two parts: "1..5" gives 5, and so does "5..1". A step
// is ignored, so "1..10..2" counts as 10, which is never too low. Ends that are not whole numbers,
// as in "a..e", give the cap.
std::int64_t rangeCount(std::string_view inner) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = inner.find("..", start);
    if (at == std::string_view::npos) {
      parts.push_back(inner.substr(start));
      break;
    }
    parts.push_back(inner.substr(start, at - start));
    start = at + 2;
  }
  if (parts.size() < 2) return cap;
  auto a = wholeNumber(parts[0]);
  auto b = wholeNumber(parts[1]);
  if (!a || !b) return cap;
  // The difference of two 64-bit numbers may not fit in 64 bits.
  __int128 d = static_cast<__int128>(*b) - static_cast<__int128>(*a);
  if (d < 0) d = -d;
  return d < 1000 ? static_cast<std::int64_t>(d) + 1 : cap;
}

}  // namespace

// Multiplies the counts of the brace groups from left to right: "{a,b}{1..3}" gives 2 * 3 = 6. A
// group ends at the first closing brace, so "{a,{b,c}}" is read as "a,{b,c" with two commas and
// gives 3. A group with neither a comma nor ".." counts as 1.
std::int64_t ShellCapability::alternatives(std::string_view word) {
  if (word.find('{') == std::string_view::npos || word.find('}') == std::string_view::npos) return 1;
  std::int64_t product = 1;
  std::size_t i = 0;
  while (i < word.size()) {
    if (word[i] != '{') {
      ++i;
      continue;
    }
    auto close = word.find('}', i + 1);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    auto inner = word.substr(i + 1, close - i - 1);
    std::int64_t count = 1;
    if (inner.find("..") != std::string_view::npos) {
      count = rangeCount(inner);
    } else if (inner.find(',') != std::string_view::npos) {
      std::int64_t pieces = 1;
      for (char c : inner) pieces += c == ',';
      count = std::min(pieces, cap);
    }
    product = std::min(product * count, cap);
    i = close + 1;
  }
  return product;
}

ShellCapability ShellCapability::analyze(std::string_view line) {
  ShellCapability out;
  auto trimmed = OrvaneCore::TextUnits::trimmed(line);
  if (trimmed.empty()) {
    out.unknowns.push_back("Empty command.");
    return out;
  }
  std::vector<ShellCommand> commands;
  try {
    commands = ShellCommand::parse(trimmed);
  } catch (const ShellParseError& e) {
    // Nothing of an unreadable line is kept; the reason is the whole result.
    out.unknowns.push_back("Parse error: " + e.message());
    return out;
  }
  for (const auto& command : commands) {
    if (command.subshell) out.unknowns.push_back("Subshell '(\u2026)' requires review.");
    if (!command.heredocs.empty()) out.unknowns.push_back("Here-document requires review.");
    // Redirections are recorded before any of the early exits below, so a command that is given up
    // on still reports the files it writes.
    for (const auto& r : command.redirects) {
      if (isDynamic(r.target)) out.unknowns.push_back("Dynamic redirect target '" + r.target.text + "'.");
      // The test is for the sign anywhere in the operator, so "<>", which opens a file for reading
      // and writing, counts as a write too.
      if (r.op.find('>') != std::string::npos) out.writeTargets.push_back(r.target.text);
    }
    std::size_t w = 0;
    // Afterwards w is the index of the program name: in "A=1 B=2 make all" it is 2.
    while (w < command.words.size() && !command.words[w].quoted && isLeadingAssignment(command.words[w].text))
      out.envAssignments.push_back(command.words[w++].text);
    // Only assignments, redirections or a subshell were there, so no program is called.
    if (w >= command.words.size()) continue;
    const auto& word = command.words[w];
    if (isDynamic(word)) {
      out.unknowns.push_back("Dynamic program name '" + word.text + "'.");
      continue;
    }
    const std::string name = lastComponent(word.text);
    // These names are also in keywords(), so the command ends below as an unknown; the flag has to
    // be set before that.
    if (name == "cd" || name == "pushd" || name == "popd") out.changesCwd = true;
    if (name == "env") {
      out.envAssignments.push_back("env");
      out.unknowns.push_back("'env' can alter the environment.");
      continue;
    }
    if (keywords().contains(name)) {
      out.unknowns.push_back("Shell keyword/builtin '" + name + "' requires review.");
      continue;
    }
    // "f () {" arrives as the separate words "f", "()" and "{", which is why the word after the
    // name is looked at as well.
    if (name.ends_with("()") || (w + 1 < command.words.size() && command.words[w + 1].text == "()") || name == "{" ||
        name == "}") {
      out.unknowns.push_back("Shell function or compound block requires review.");
      continue;
    }
    CommandCall call{name, {}, false, 1, {}};
    // The program field holds the last component alone, so the path is what tells "./git" from
    // "git".
    if (word.text.find('/') != std::string::npos) call.path = word.text;
    for (std::size_t a = w + 1; a < command.words.size(); ++a) {
      const auto& arg = command.words[a];
      if (arg.hasExpansion || !arg.substitutions.empty()) {
        out.unknowns.push_back("Dynamic expansion in '" + arg.text + "'.");
        if (arg.hasExpansion && arg.hasGlob) out.unknowns.push_back("Globbing of dynamic variable '" + arg.text + "'.");
        call.hasDynamicArgs = true;
      }
      // The counts of the arguments multiply, so "{a,b} {1..3}" gives 6 for the call, although it
      // makes only five words.
      if (!arg.quoted) call.alternatives = std::min(call.alternatives * alternatives(arg.text), cap);
      call.args.push_back(arg.text);
    }
    // This reads the call, so it has to come before the call is moved into the list.
    for (auto& file : outputFiles(call.program, call.args)) out.writeTargets.push_back(std::move(file));
    out.commands.push_back(std::move(call));
  }
  return out;
}

// Arguments are joined by blanks without their quotes, so the text is for reading and cannot be
// split back into words. A line with only a shell comment has nothing to report and gives
// "(empty)".
std::string ShellCapability::summary() const {
  auto joined = [](const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
  };
  std::vector<std::string> lines;
  if (!commands.empty()) {
    std::vector<std::string> calls;
    for (const auto& c : commands) {
      std::string text = c.path.empty() ? c.program : c.path;
      for (const auto& a : c.args) text += " " + a;
      calls.push_back(std::move(text));
    }
    lines.push_back("Commands: " + joined(calls, "; "));
  }
  if (!writeTargets.empty()) lines.push_back("Write targets: " + joined(writeTargets, ", "));
  if (!envAssignments.empty()) lines.push_back("Env assignments: " + joined(envAssignments, ", "));
  if (changesCwd) lines.push_back("Changes working directory");
  if (!unknowns.empty()) lines.push_back("Unknown/dynamic constructs: " + joined(unknowns, "; "));
  return lines.empty() ? "(empty)" : joined(lines, "\n");
}

}  // namespace AgentKit
