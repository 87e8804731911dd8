/*
 * Turns a tool call into a short English phrase, and a tool's name into a symbol name. The phrase
 * comes from visiting the call's payload with one overload per kind of call; commits and patches
 * first go through helpers that pick a line or a title. The symbol depends on the tool alone, not
 * on its arguments. Nothing here keeps state between calls.
 */
#include <Orvane/agent/ToolCallLabels.hpp>

#include <algorithm>

#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {

namespace {

using TI = AgentKit::ToolInvocation;

std::string curlyQuoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// The first line with any character in it, else the whole message.
std::string_view firstLine(std::string_view message) {
  // For "\n\r\nFix bug\nmore" start moves from 0 to 1 to 3, passing an empty line and a lone "\r",
  // and "Fix bug" is returned. The result is a view into message, so it must not outlive it.
  std::size_t start = 0;
  while (start <= message.size()) {
    // With no further line break, find gives npos and min clamps it to the size; start then
    // becomes size + 1, which ends the loop.
    const auto end = std::min(message.find('\n', start), message.size());
    auto line = message.substr(start, end - start);
    if (!line.empty() && line != "\r") return line;
    start = end + 1;
  }
  return message;
}

std::string patchLabel(std::string_view patch) {
  const auto previews = AgentKit::PatchPreview::previews(patch);
  if (previews.size() == 1) return previews.front().title;
  // A patch without previews counts as one, so the label never says 0. The explicit size_t is
  // needed because size() and the literal 1 differ in type.
  return "Apply patch (" + std::to_string(std::max<std::size_t>(previews.size(), 1)) + " files)";
}

// std::visit compiles only when each payload alternative has a matching overload, so a new kind of
// call needs one here.
struct Labeler {
  std::string operator()(const TI::ListFiles& a) const {
    // An empty path is shown as the current folder: with the glob "*.cpp" the label is "List .
    // (*.cpp)".
    return "List " + (a.path.empty() ? std::string(".") : a.path) + (a.glob ? " (" + *a.glob + ")" : "");
  }
  std::string operator()(const TI::ReadFile& a) const { return "Read " + a.path; }
  std::string operator()(const TI::Search& a) const {
    return "Search " + curlyQuoted(a.pattern) + (a.glob ? " in " + *a.glob : "");
  }
  std::string operator()(const TI::WriteFile& a) const { return "Write " + a.path; }
  std::string operator()(const TI::EditFile& a) const { return "Edit " + a.path; }
  std::string operator()(const TI::DeleteFile& a) const { return "Delete " + a.path; }
  std::string operator()(const TI::RunCommand& a) const { return "Run " + a.command; }
  std::string operator()(const TI::TodoWrite& a) const {
    return "Update tasks (" + std::to_string(a.items.size()) + ")";
  }
  std::string operator()(const TI::GitStatus&) const { return "Git status"; }
  std::string operator()(const TI::GitDiff& a) const {
    return std::string("Git diff") + (a.staged ? " (staged)" : "") + (a.path ? " " + *a.path : "");
  }
  // A call without a limit is labelled with 15.
  std::string operator()(const TI::GitLog& a) const { return "Git log (" + std::to_string(a.limit.value_or(15)) + ")"; }
  std::string operator()(const TI::ListSkills&) const { return "List skills"; }
  std::string operator()(const TI::ReadSkill& a) const { return "Read skill " + a.name; }
  std::string operator()(const TI::ReadSession& a) const {
    return "Read session " + std::string(OrvaneCore::TextUnits::leadingCharacters(a.sessionID, 8));
  }
  std::string operator()(const TI::Glob& a) const { return "Glob " + a.pattern; }
  std::string operator()(const TI::Explore& a) const {
    // Holds the closing bracket too; the line below adds the opening one, as in "Explore (2
    // tasks)".
    const auto tasks = std::to_string(a.tasks.size()) + " tasks)";
    return a.agent ? "Ask agent " + *a.agent + " (" + tasks : "Explore (" + tasks;
  }
  std::string operator()(const TI::MultiEdit& a) const {
    return "Edit " + a.path + " (" + std::to_string(a.edits.size()) + " changes)";
  }
  std::string operator()(const TI::GitCommit& a) const { return "Commit " + curlyQuoted(firstLine(a.message)); }
  std::string operator()(const TI::ApplyPatch& a) const { return patchLabel(a.patch); }
  std::string operator()(const TI::Delegate& a) const {
    return (a.agent ? "Hand to agent " + *a.agent : std::string("Hand to a sub-agent")) + ": " + a.task;
  }
};

}  // namespace

std::string toolCallLabel(const AgentKit::ToolInvocation& invocation) {
  return std::visit(Labeler{}, invocation.payload);
}

// The views point at string literals, so callers may keep them.
std::string_view toolSymbolName(AgentKit::AgentToolName tool) {
  using N = AgentKit::AgentToolName;
  // Without a default case, compilers can warn when a new tool has no symbol; a value matching no
  // case gets the question mark after the switch.
  switch (tool) {
    case N::listFiles: return "folder";
    case N::readFile: return "doc.text";
    case N::search: return "magnifyingglass";
    case N::writeFile:
    case N::editFile:
    case N::multiEdit:
    case N::applyPatch: return "pencil";
    case N::deleteFile: return "trash";
    case N::runCommand: return "terminal";
    case N::todoWrite: return "checklist";
    case N::gitStatus:
    case N::gitDiff:
    case N::gitLog:
    case N::gitCommit: return "arrow.triangle.branch";
    case N::listSkills:
    case N::readSkill: return "sparkles";
    case N::readSession: return "bubble.left.and.bubble.right";
    case N::glob: return "doc.text.magnifyingglass";
    case N::explore: return "point.3.connected.trianglepath.dotted";
    case N::delegate: return "person.2.badge.gearshape";
  }
  return "questionmark";
}

}  // namespace Orvane
