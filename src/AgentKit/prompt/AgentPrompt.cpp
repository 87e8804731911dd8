/*
 * Assembles the system message as one string, section by section, in either a full layout or a
 * compact one with shorter rules, a smaller file listing and cut project instructions. build takes
 * the tool names that survive the session's filters from toolNames, then appends the shell,
 * permission, rule and context sections and skips optional ones that are empty. projectListing
 * walks the folder through FileTools and supplies the last section of both layouts. No state is
 * kept between calls. build does not call osVersion itself, so the caller has to put its result
 * into the inputs.
 */
#include <AgentKit/prompt/AgentPrompt.hpp>

#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/plans/PlanMode.hpp>
#include <AgentKit/shell/AgentShell.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/PathPieces.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace AgentKit::AgentPrompt {

namespace {

// The empty entry is a placeholder: build puts one of two sentences about tests in its place,
// depending on shellEnabled. A second empty entry would print that sentence twice.
constexpr std::string_view fullRules[] = {
    "- Stay inside the project folder. Paths outside it are refused.",
    "- When you need several files or searches, ask for them in one reply; read-only calls run together.",
    "- Read a file before editing it. Prefer small edit_file changes over rewriting whole files; for several changes "
    "to one file use one multi_edit call, and for changes across several files one apply_patch call.",
    "- Explain what you are about to do before destructive actions (deleting files, removing folders).",
    "",  // the tests line
    "- If a tool returns an error, read it and adjust instead of repeating the same call.",
    "- If the user skips an action, don't retry it; ask or choose another approach.",
    "- When the task is done, reply with a short summary of what changed.",
};

// These are printed as they stand, with no placeholder handling, so an empty entry here would give
// a blank line.
constexpr std::string_view compactRules[] = {
    "- Paths are relative to the project root. Stay inside it.",
    "- Work one step at a time: call a tool, read its result, then decide the next step.",
    "- Read a file before you edit it. Use edit_file for one small change and multi_edit for several changes to one "
    "file.",
    "- If a tool returns an error, fix the call. Do not repeat the same call.",
    "- When the task is done, reply with a short summary and no tool call.",
};

// Goes in when the shell is on and the session is not planning, because it steers the model away
// from run_command.
constexpr std::string_view fullCommitLine =
    "- Commit only when the user asks, and then with git_commit, not with git through run_command.";
constexpr std::string_view compactCommitLine =
    "- To commit, call git_commit with a message. Commit only when the user asks.";
// Shared by both layouts; planning leaves it out even when askForRisk is set.
constexpr std::string_view riskLine =
    "- Set \"risk\": \"high\" for anything that deletes data, touches git history, installs software or reaches the "
    "network.";

// Without a default label a compiler can warn about an enumerator that has no sentence; the return
// after the switch covers a value that matches no case.
std::string_view modeSentence(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ask: return "Ask every time: the user approves each file change and command before it runs.";
    case PermissionMode::auto_:
      return "Auto-approve: file edits apply at once; deletes and most commands still need the user's approval.";
    case PermissionMode::modelDecides:
      return "Model decides: file edits apply at once; set \"risk\" on each call (\"low\" runs at once, \"high\" asks "
             "the user).";
  }
  return {};
}

// Plan mode is tested first, so a planning session with the shell enabled still gets the planning
// sentence.
std::string shellParagraph(const Inputs& in) {
  if (in.planMode) return "Shell commands are not available while planning.";
  if (!in.shellEnabled) return "Shell commands are turned off for this session; there is no run_command tool.";
  std::string text = "Shell for run_command: " + (in.shell.empty() ? AgentShell::path() : in.shell) +
                     ", started in the project root with a minimal environment and the user's PATH.";
  if (in.sandbox) text += "\n" + in.sandbox->promptNote();
  return text;
}

// A trailing star matches by prefix: "git_*" admits "git_commit", and a lone "*" admits every
// name. A star elsewhere is compared literally, and an empty list admits nothing.
bool patternAdmits(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    if (!p.empty() && p.back() == '*') return name.starts_with(std::string_view(p).substr(0, p.size() - 1));
    return p == name;
  });
}

// Line breaks go between items and not after the last, so the caller controls the spacing to the
// next section.
std::string todoLines(const std::vector<AgentTodoItem>& todos) {
  std::string text;
  for (std::size_t i = 0; i < todos.size(); ++i) {
    if (i > 0) text += "\n";
    text += "- [" + std::string(AgentTodoItem::rawValue(todos[i].status)) + "] " + todos[i].content;
  }
  return text;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Counts characters rather than bytes, so the cut cannot split a multi-byte one. A text of exactly
// 3,000 characters comes back unchanged; one of 3,001 loses its last character and gains the note.
std::string cutInstructions(const ProjectInstructions::Loaded& loaded) {
  const auto characters = OrvaneCore::TextUnits::characters(loaded.content);
  if (characters.size() <= compactInstructionCharacters) return loaded.content;
  std::string cut;
  for (std::size_t i = 0; i < compactInstructionCharacters; ++i) cut += characters[i];
  return cut + "\n… (cut; read " + loaded.filename + " for the rest)";
}

}  // namespace

// A tool must pass three filters: the exclusions, the persona and the command's patterns. A
// missing persona or command limit filters nothing, whereas a command limit with an empty pattern
// list drops every tool.
std::vector<std::string> toolNames(const Inputs& in) {
  std::vector<std::string> names;
  for (auto tool : ToolSchemas::availableTools(in.shellEnabled, in.planMode, in.compact)) {
    if (in.excludedTools.count(tool)) continue;
    const std::string_view name = AgentToolNames::rawValue(tool);
    if (in.persona && !in.persona->allowsTool(name)) continue;
    if (in.commandTools && !patternAdmits(in.commandTools->tools, name)) continue;
    names.emplace_back(name);
  }
  return names;
}

std::string build(const Inputs& in) {
  // Joined once up front, because both layouts print the list and the compact one also searches
  // it.
  const std::string tools = join(toolNames(in));
  std::string text;
  if (!in.compact) {
    text = "You are a coding agent working inside one project folder on the user's computer.\n\nProject root: " +
           in.root.path();
    text += "\nOS: " + in.osVersion;
    text += "\n" + shellParagraph(in);
    text += "\nPermission mode: " + std::string(modeSentence(in.mode));
    text += "\n\nTools: " + tools + ".";
    text += "\nPaths are relative to the project root.\n\nRules:";
    for (auto rule : fullRules) {
      text += "\n";
      if (!rule.empty())
        text += rule;
      else
        text += in.shellEnabled ? "- When the project has tests, run them after changing code and fix what fails."
                                : "- You can't run tests here; say which ones the user should run after your changes.";
    }
    // The planning instructions take the place of the commit and risk lines.
    if (in.planMode) {
      text += "\n\n" + std::string(PlanMode::instructions);
    } else {
      if (in.shellEnabled) text += "\n" + std::string(fullCommitLine);
      if (in.askForRisk) text += "\n" + std::string(riskLine);
    }
    if (in.instructions)
      text += "\n\nProject instructions (" + in.instructions->filename + "):\n" + in.instructions->content;
    if (!in.todos.empty()) text += "\n\nCurrent todo list:\n" + todoLines(in.todos);
    if (!in.skillsIndex.empty()) text += "\n\n" + in.skillsIndex;
    if (!in.references.empty()) text += "\n\n" + in.references;
    text += "\n\nProject files (depth 2):\n" + projectListing(in.root, fullListingLimit);
    return text;
  }

  // The compact layout from here on leaves out the OS line and the skills index to save room.
  text =
      "You are a coding agent working in one project folder on the user's computer.\n\nProject root: " + in.root.path();
  text += "\n" + shellParagraph(in);
  text += "\nPermission mode: " + std::string(modeSentence(in.mode));
  text += "\nTools: " + tools + ".";
  text += "\n\nRules:";
  for (auto rule : compactRules) text += "\n" + std::string(rule);
  // The filtered tool list decides here, so a persona that does not allow git_commit also loses
  // this line.
  if (tools.find("git_commit") != std::string::npos) text += "\n" + std::string(compactCommitLine);
  if (in.planMode)
    text += "\n\n" + std::string(PlanMode::instructions);
  else if (in.askForRisk)
    text += "\n" + std::string(riskLine);
  if (in.instructions)
    text += "\n\nProject instructions (" + in.instructions->filename + "):\n" + cutInstructions(*in.instructions);
  if (!in.todos.empty()) text += "\n\nCurrent todo list:\n" + todoLines(in.todos);
  if (!in.references.empty()) text += "\n\n" + in.references;
  text += "\n\nProject files:\n" + projectListing(in.root, compactListingLimit);
  return text;
}

// Collects the lines first and joins them at the end, so that the notes for an empty or cut
// listing can be added like ordinary entries.
std::string projectListing(const ProjectRoot& root, std::size_t limit) {
  std::vector<std::string> lines;
  bool cut = false;
  FileTools tools(root);
  tools.walk(ResolvedPath{root.url(), ""}, [&](const std::string& relative, bool isFolder) {
    // Tested before adding, so the note about more files appears only if a further entry exists:
    // with a limit of 60, exactly 60 entries give no note, while a 61st stops the walk.
    if (lines.size() >= limit) {
      cut = true;
      return WalkStep::stop;
    }
    const auto pieces = sys::pathPieces(relative);
    const std::size_t depth = pieces.size();
    // Two spaces for each level below the first: "src/a.cpp" has depth 2 and becomes "  a.cpp".
    // The test for depth 0 keeps the unsigned subtraction from wrapping around.
    std::string line(2 * (depth > 0 ? depth - 1 : 0), ' ');
    if (!pieces.empty()) line += pieces.back();
    if (isFolder) line += "/";
    const std::string full = root.path() + "/" + relative;
    // Listing a folder's contents needs both read and search permission. The errno test limits the
    // mark to refusals, so an entry that vanished during the walk (ENOENT) is listed without it.
    if (::access(full.c_str(), isFolder ? (R_OK | X_OK) : R_OK) != 0 &&
        (errno == EPERM || errno == EACCES || errno == EROFS))
      line += isFolder ? " (permission denied, contents unknown)" : " (permission denied)";
    lines.push_back(std::move(line));
    // A folder at depth 2 gets its own line but is not entered, which is what holds the listing to
    // two levels.
    return isFolder && depth >= 2 ? WalkStep::skipContents : WalkStep::proceed;
  });
  if (lines.empty()) lines.emplace_back("(empty)");
  if (cut) lines.emplace_back("… (more files; use list_files)");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A missing release file makes the loop end at once and a failing uname leaves the kernel empty,
// so either half can drop out without an error.
std::string osVersion() {
  std::string pretty;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". Quotes are removed only as a matching pair, and the size
    // test keeps a lone quote character from counting as both ends.
    pretty = line.substr(12);
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
  }
  std::string kernel;
  if (utsname u{}; ::uname(&u) == 0) kernel = std::string("Linux ") + u.release;
  if (pretty.empty()) return kernel;
  if (kernel.empty()) return pretty;
  return pretty + ", " + kernel;
}

}  // namespace AgentKit::AgentPrompt
