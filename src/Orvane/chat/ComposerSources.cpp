#include <Orvane/chat/ComposerSources.hpp>

#include <AgentKit/agents/CustomAgent.hpp>
#include <OrvaneCore/SlashCommand.hpp>
#include <OrvaneCore/TextUnits.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace Orvane {

namespace {

// The byte offset just after the last white-space code point, 0 without one.
std::size_t lastPieceStart(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const auto piece = text.substr(i, std::min(length, text.size() - i));
    const auto points = OrvaneCore::TextUnits::codePoints(piece);
    i += piece.size();
    if (!points.empty() && OrvaneCore::TextUnits::isWhiteSpace(points.front())) start = i;
  }
  return start;
}

}  // namespace

std::optional<std::string> mentionQuery(std::string_view text) {
  const auto piece = text.substr(lastPieceStart(text));
  if (!piece.starts_with('@')) return std::nullopt;
  std::string rest(piece.substr(1));
  if (rest.find(':') != std::string::npos && !OrvaneCore::TextUnits::lowercased(rest).starts_with("given:")) {
    return std::nullopt;
  }
  return rest;
}

AgentKit::CustomCommandLibrary composerCommandLibrary(const AppState& state) {
  const auto agents = composerAgentLibrary(state);
  AgentKit::CustomCommandLibrary library;
  library.userURL = AgentKit::CustomCommandLibrary::defaultUserURL();
  library.projectRoot = agents.projectRoot;
  library.homeURL = agents.homeURL;
  library.sources = agents.sources;
  for (const auto kind : OrvaneCore::allSlashCommands()) library.reserved.insert(std::string(rawValue(kind)));
  return library;
}

std::string agentMenuLabel(const AgentKit::CustomAgent& agent) {
  std::string label = agent.name() + " — " + agent.description() + " (" + agent.toolSummary();
  if (agent.model()) label += ", model: " + *agent.model();
  return label + ")";
}

}  // namespace Orvane
