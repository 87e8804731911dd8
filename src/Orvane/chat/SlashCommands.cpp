// The composer's thirteen built-in slash commands, which the send path and
// the composer run directly. A command always consumes its text, also when it
// has nothing to do in the current work mode.
#include <ChatKit/export/ChatExporter.hpp>
#include <OrvaneCore/text/LocalizedText.hpp>
#include <OrvaneCore/composer/SlashCommand.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace Orvane {

namespace {

using OrvaneCore::TextUnits::lowercased;

// A library model that can hold a chat and whose display name, else its
// identifier, contains the name as the user's locale reads it.
std::optional<StorageKit::LocalModel> chatModelNamed(const std::vector<StorageKit::LocalModel>& library,
                                                     std::string_view name) {
  using OrvaneCore::LocalizedText::localizedContainsIgnoringCase;
  // The first match in library order wins, so a short name that fits several models picks the
  // earliest. A model that also embeds or reranks is passed over even when it is marked as able to
  // chat.
  for (const auto& model : library) {
    const auto& c = model.capabilities;
    if (!c.chat || c.embeddings || c.rerank) continue;
    if (localizedContainsIgnoringCase(model.displayName, name) || localizedContainsIgnoringCase(model.id, name)) {
      return model;
    }
  }
  return std::nullopt;
}

void applyReasoningCommand(AppState& state, ChatFlow& chat, const std::string& argument) {
  // Lowercasing lets "High" match the same level as "high". The text is tried as a level first;
  // only when that fails do an empty argument, which resets, and an unknown word, which shows the
  // usage, part ways.
  const auto level = OrvaneCore::fromRawValue<OrvaneCore::ReasoningLevel>(lowercased(argument));
  if (level) {
    chat.setReasoningLevel(*level);
    state.agents.agentNotice.set("Reasoning set to " + std::string(OrvaneCore::displayTitle(*level)) + ".");
  } else if (argument.empty()) {
    chat.setReasoningLevel(std::nullopt);
    state.agents.agentNotice.set(std::string("Reasoning reset to model default."));
  } else {
    state.agents.agentNotice.set(std::string("Use /reasoning off, low, medium, or high."));
  }
}

// Turning the mode off also clears whatever notice was showing.
void setPlanModeAndNotice(AppState& state, AgentController& agent, bool on) {
  agent.setPlanMode(on);
  state.agents.agentNotice.set(on ? std::optional<std::string>(planModeNotice) : std::nullopt);
}

// "off", "on", nothing (a toggle) or a task that plan mode answers; a running
// agent keeps its mode, and a task still goes to it (its queue takes it).
void applyPlanCommand(AppState& state, ChatFlow& chat, const std::shared_ptr<AgentController>& agent,
                      const std::string& argument) {
  // The lowercased copy serves only to recognise "on" and "off"; a task is sent from the untouched
  // argument, so its capitals survive.
  const std::string word = lowercased(argument);
  const bool idle = !agent->isRunning();
  if (word == "off") {
    if (idle) setPlanModeAndNotice(state, *agent, false);
  } else if (word.empty() || word == "on") {
    // "on" gives true whatever the mode was. An empty word inverts it: with plan mode off, the
    // second operand is true and the mode goes on; with it on, both operands are false and it goes
    // off.
    if (idle) setPlanModeAndNotice(state, *agent, word == "on" || !agent->planMode());
  } else {
    // The mode is switched before the send, so that the task already meets it.
    if (idle) setPlanModeAndNotice(state, *agent, true);
    chat.send(argument);
  }
}

}  // namespace

// False means that the text is no built-in command and the caller still has it to deal with. Once
// parsing succeeds the result is true, even when a condition below keeps the command from acting.
bool ChatFlow::handleSlashCommand(const std::string& text) {
  const auto parsed = OrvaneCore::SlashCommandRegistry::parse(text);
  if (!parsed) return false;
  using Kind = OrvaneCore::SlashCommandKind;
  const bool code = state_.chats.workMode() == WorkMode::code;
  const std::string& argument = parsed->argument;
  switch (parsed->kind) {
    case Kind::new_:
      if (code) {
        agent_.startCoding();
      } else {
        conc::spawn(state_.mainExecutor(), newChat(false, std::nullopt, {}));
      }
      break;
    case Kind::fork:
      // The fork starts from the last message shown; an empty conversation has none to pass, so
      // nothing happens.
      if (const auto& shown = state_.chats.messages(); !shown.empty()) forkChat(shown.back());
      break;
    case Kind::archive:
      // The thread's identifier is taken now and handed to the spawned task by value, so selecting
      // another thread meanwhile doesn't redirect the archiving.
      if (const auto thread = state_.activeThreadID()) conc::spawn(state_.mainExecutor(), setArchived(*thread, true));
      break;
    case Kind::compact: compactConversation(); break;
    case Kind::skill: state_.agents.showCreateSkillSheet.set(true); break;
    case Kind::model:
      if (argument.empty()) {
        state_.showModelsArea();
      } else {
        // Only library models are searched. A name without a match leaves the current model in
        // place and is quoted back in the notice.
        const auto model = chatModelNamed(state_.models.libraryModels(), argument);
        if (model) {
          useChatModel(*model);
        } else {
          state_.agents.agentNotice.set("No installed model matched \u201C" + argument + "\u201D.");
        }
      }
      break;
    case Kind::reasoning: applyReasoningCommand(state_, *this, argument); break;
    case Kind::plan:
      // Plan mode needs both the code work mode and an active agent. The local pointer keeps the
      // agent alive while the command is applied.
      if (const auto agent = state_.activeAgent(); code && agent) applyPlanCommand(state_, *this, agent, argument);
      break;
    case Kind::agent:
      if (!code || !state_.activeAgent()) break;
      if (argument.empty()) {
        state_.agents.agentNotice.set(agentListText(composerAgentLibrary(state_).agents()));
      } else {
        applyAgentCommand(argument);
      }
      break;
    case Kind::checkpoint:
      if (code) agent_.makeCheckpoint();
      break;
    case Kind::rewind:
      // Only opens the sheet; nothing is rewound at this point.
      if (code && state_.activeAgent()) state_.agents.showCheckpointsSheet.set(true);
      break;
    case Kind::clear: break;
    case Kind::export_:
      if (const auto thread = state_.activeThreadID()) exportChat(*thread, ChatKit::ChatExportFormat::markdown);
      break;
  }
  return true;
}

}  // namespace Orvane
