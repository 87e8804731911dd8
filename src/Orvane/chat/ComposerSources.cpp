/*
 * Derives what the composer offers from the typed text and the app state. A mention is found by
 * cutting the text after its last white space and testing what is left, the command library is put
 * together from the active project, the home folder and the enabled skill sources, and custom
 * agents are turned into menu and listing text. The functions keep no state between calls.
 */
#include <Orvane/chat/ComposerSources.hpp>

#include <AgentKit/agents/CustomAgent.hpp>
#include <OrvaneCore/composer/SlashCommand.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <textcoding/UTF8.hpp>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

// The byte offset just after the last white-space code point, 0 without one.
std::size_t lastPieceStart(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Steps by whole code points, so a wide space such as U+3000, three bytes long in UTF-8, is
    // recognised and the offset never lands inside it. For "hi @ab" the result is 3; with a
    // trailing space it is 7, which leaves an empty piece and no mention.
    const auto [codePoint, length] = textcoding::decodeUTF8At(text, i);
    i += length;
    if (OrvaneCore::TextUnits::isWhiteSpace(codePoint)) start = i;
  }
  return start;
}

}  // namespace

std::optional<std::string> mentionQuery(std::string_view text) {
  const auto piece = text.substr(lastPieceStart(text));
  if (!piece.starts_with('@')) return std::nullopt;
  std::string rest(piece.substr(1));
  // "file:x" is rejected, while "Given:x" passes and is returned in its original case, since the
  // lowercased copy serves only the comparison.
  if (rest.find(':') != std::string::npos && !OrvaneCore::TextUnits::lowercased(rest).starts_with("given:")) {
    return std::nullopt;
  }
  return rest;
}

std::optional<std::filesystem::path> activeProjectRoot(const AppState& state) {
  if (const auto project = state.activeProject()) return std::filesystem::path(project->rootPath);
  return std::nullopt;
}

AgentKit::CustomCommandLibrary composerCommandLibrary(const AppState& state) {
  using Source = AgentKit::CustomCommand::Source;
  using Skill = AgentKit::AgentSkill::Source;
  AgentKit::CustomCommandLibrary library;
  library.userURL = AgentKit::CustomCommandLibrary::defaultUserURL();
  library.projectRoot = activeProjectRoot(state);
  library.homeURL = state.homeFolder;
  library.sources = {Source::project, Source::user};
  const auto skills = state.settings().enabledSkillSources();
  if (skills.contains(Skill::projectClaude)) library.sources.insert(Source::projectClaude);
  if (skills.contains(Skill::claudeGlobal)) library.sources.insert(Source::claudeUser);
  for (const auto kind : OrvaneCore::allSlashCommands()) library.reserved.insert(std::string(rawValue(kind)));
  return library;
}

std::string agentMenuLabel(const AgentKit::CustomAgent& agent) {
  std::string label = agent.name() + " — " + agent.description() + " (" + agent.toolSummary();
  if (agent.model()) label += ", model: " + *agent.model();
  return label + ")";
}

std::string agentListText(const std::vector<AgentKit::CustomAgent>& agents) {
  if (agents.empty()) {
    return "You have no agents yet. Add a Markdown file to the agents folder (Settings \u2192 Skills).";
  }
  std::string entries;
  for (const auto& agent : agents) {
    if (!entries.empty()) entries += ", ";
    entries += agent.name() + " (" + agent.toolSummary() + ")";
  }
  return "Your agents: " + entries + ". Type /agent <name>, or /agent off.";
}

}  // namespace Orvane
