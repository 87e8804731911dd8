// Switching the active coding session to one of the user's custom agents and
// back, and the chat model that a custom agent names: found among the
// installed models, made the chat model or loaded, and the earlier chat model
// remembered so that switching off can go back to it.
#include <algorithm>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/StarterAgents.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace Orvane {

namespace {

using StorageKit::LocalModel;

// Back to the built-in assistant, and to the chat model used before a custom
// agent's model replaced it, when that model is still installed.
void switchAgentOff(AppState& state, ChatFlow& chat, AgentFlow& agents, AgentController& agent) {
  // The persona goes first and without conditions, so the built-in assistant is back even when
  // there is no model to return to.
  agent.persona.set(std::nullopt);
  state.agents.agentNotice.set(std::nullopt);
  // An empty id is what personaModelNote stores when no chat model was loaded; it means there is
  // nothing to go back to.
  if (const auto remembered = state.models.modelBeforeCustomAgent(); remembered && !remembered->empty()) {
    const auto& library = state.models.libraryModels();
    const auto found = std::ranges::find_if(library, [&](const LocalModel& m) { return m.id == *remembered; });
    const auto current = agents.loadedChatLibraryModel();
    // Loads nothing when the remembered model has left the library or is the loaded one already.
    // With no model loaded, the remembered one is loaded.
    if (found != library.end() && (!current || current->id != found->id)) {
      state.agents.agentNotice.set("Going back to " + found->displayName + ".");
      chat.useChatModel(*found);
    }
  }
  // Cleared on every path, so that the next custom agent records the model in use at that time.
  state.models.modelBeforeCustomAgent.set(std::nullopt);
}

}  // namespace

// Handles the text after the command: nothing or "off" switches back, anything else is looked up
// as an agent's name. An unknown name leaves the persona and the model as they were.
void ChatFlow::applyAgentCommand(std::optional<std::string> argument) {
  const auto agent = state_.activeAgent();
  if (!agent) return;
  // The persona is not changed in the middle of a run; the person is told to wait and nothing else
  // happens.
  if (agent->isRunning()) {
    state_.agents.agentNotice.set(std::string("Wait for the agent to finish, then change who it works as."));
    return;
  }
  const std::string name = OrvaneCore::TextUnits::trimmedText(argument.value_or(""));
  // The name is already trimmed, so an argument of spaces counts as none, and "Off" or "OFF" work
  // like "off".
  if (name.empty() || OrvaneCore::TextUnits::lowercased(name) == "off") {
    switchAgentOff(state_, *this, agent_, *agent);
    return;
  }
  const auto found = composerAgentLibrary(state_).agent(name);
  if (!found) {
    state_.agents.agentNotice.set("No agent is called \u201C" + name + "\u201D. Type /agent to see yours.");
    return;
  }
  agent->persona.set(found->persona());
  // This call does more than make a sentence: it may also switch or load the chat model. Its text
  // is empty for an agent that names no model.
  const std::string note = personaModelNote(*found);
  state_.agents.agentNotice.set("Working as \u201C" + found->name() + "\u201D (" + found->toolSummary() + ")." + note +
                                " Type /agent off to go back.");
}

// Matches the agent's model name against the candidates, acts on a single match and returns the
// sentence for the notice. The sentences start with a space because the caller appends them to its
// own.
std::string ChatFlow::personaModelNote(const AgentKit::CustomAgent& agent) {
  if (!agent.model()) return {};
  const std::string& wanted = *agent.model();
  const auto candidates = agent_.agentModelCandidates();
  std::vector<std::vector<std::string>> names;
  // Each entry stands at the same index as its candidate, which is what lets the indices of the
  // match be used on candidates below. Keep the two lists in step.
  for (const auto& m : candidates) names.push_back({m.displayName, m.id, m.id, m.hfRepo.value_or("")});
  const auto match = AgentKit::AgentModelMatch::match(wanted, names);

  // An ambiguous name changes nothing. At most three of the matching models are listed, so five
  // matches still give a short notice.
  if (match.kind == AgentKit::AgentModelMatch::Kind::several) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < match.indices.size() && i < 3; ++i) {
      shown.push_back(candidates[match.indices[i]].displayName);
    }
    return " Its model \u201C" + wanted + "\u201D matches several of yours (" +
           AgentKit::DefinitionText::join(shown, ", ") + "), so it works with the model you have loaded.";
  }
  if (match.kind == AgentKit::AgentModelMatch::Kind::none) {
    return " Its model \u201C" + wanted + "\u201D is not installed, so it works with the model you have loaded.";
  }

  const LocalModel& chosen = candidates[match.indices.front()];
  const auto current = agent_.loadedChatLibraryModel();
  if (current && current->id == chosen.id) return " It uses " + chosen.displayName + ", which is loaded.";
  // Only the first change is recorded. Going from one custom agent straight to another keeps the
  // model used before the first, so "off" returns to the person's own choice and not to an agent's
  // model.
  if (const auto& remembered = state_.models.modelBeforeCustomAgent(); !remembered || remembered->empty()) {
    state_.models.modelBeforeCustomAgent.set(current ? current->id : std::string());
  }
  useChatModel(chosen);
  return " Loading its model, " + chosen.displayName + ".";
}

// A model already in memory only has to be made the chat model; any other goes through loading.
void ChatFlow::useChatModel(const LocalModel& model) {
  if (state_.isLoaded(model)) {
    library_.switchChatModel(model);
  } else {
    loading_.loadModel(model);
  }
}

}  // namespace Orvane
