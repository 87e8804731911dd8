// The start of an agent turn: the model it runs with (a custom command's model
// for this turn, or the model a custom agent is locked to), loading a library
// model for it, the notices that say what happened, the command's tool limit,
// the run settings and the controller's turn. The user's text is never
// dropped: a turn that started meanwhile gets it queued, and without a model
// the notice says what to do.
#include <algorithm>
#include <exception>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>
#include <Orvane/agent/AwaitQuietly.hpp>

namespace Orvane {

using StorageKit::LocalModel;

namespace {

constexpr std::string_view queueFullNotice =
    "Your message wasn\u2019t sent: ten messages are already waiting for this session.";

// Puts the text into the controller's waiting messages (and its running
// session's), as the composer does while a turn runs; false when the queue
// is full. A text with nothing in it is taken and dropped.
bool queueForRunningTurn(AgentController& controller, std::string_view text) {
  return OrvaneCore::TextUnits::trimmed(text).empty() || controller.enqueue(text);
}

}  // namespace

// Nothing is returned both when no chat model is loaded and when the loaded one has no library
// entry, so callers treat those two cases alike.
std::optional<LocalModel> AgentFlow::loadedChatLibraryModel() const {
  const auto chat = state_.loadedChatModel();
  if (!chat) return std::nullopt;
  return state_.libraryModel(chat->request.modelID.rawValue());
}

// Applies the same capability rule as isCodingCapable and also requires the model to be available,
// so a change to one rule belongs in the other too. The result keeps the library's order, and the
// model matching below refers to models by their index in it.
std::vector<LocalModel> AgentFlow::agentModelCandidates() const {
  const bool power = state_.settings().isPowerMode();
  std::vector<LocalModel> out;
  for (const auto& m : state_.models.libraryModels()) {
    const auto& c = m.capabilities;
    // Checked before power mode is considered, so an embedding or rerank model stays out even when
    // it is also marked as a chat model.
    if (!c.chat || c.embeddings || c.rerank) continue;
    if (!c.coding && !c.toolCalling && !power) continue;
    if (!StorageKit::ModelLibrary::availability(m).isAvailable()) continue;
    out.push_back(m);
  }
  return out;
}

// Archived threads are searched as well, so an archived session still finds its project. Nothing
// comes back when the thread is unknown, belongs to no project, or names a project that is no
// longer stored.
std::optional<ChatKit::StoredProject> AgentFlow::project(const AgentController& controller) const {
  std::optional<ChatKit::ChatThread> thread;
  for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()}) {
    const auto found =
        std::find_if(list->begin(), list->end(), [&](const auto& t) { return t.id == controller.threadID; });
    if (found != list->end()) {
      thread = *found;
      break;
    }
  }
  if (!thread || !thread->projectID) return std::nullopt;
  const auto& projects = state_.chats.projects();
  const auto found =
      std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return p.id == *thread->projectID; });
  return found == projects.end() ? std::nullopt : std::optional(*found);
}

// Returns no result: a failed inspection goes to the status and a failed load is swallowed by the
// wait. Callers therefore have to ask loadedChatLibraryModel afterwards whether the model is
// really there.
conc::Task<void> AgentFlow::useLibraryModel(LocalModel model) {
  // Keeps the AppState behind state_ alive while the coroutine is suspended; the other coroutines
  // here do the same.
  auto self = state_.shared_from_this();
  if (state_.isLoaded(model)) {
    library_.switchChatModel(model);
    co_return;
  }
  ModelFileInfo info;
  try {
    auto reading = ModelFileInfo::inspect(model.rootPath, model.format);
    info = co_await std::move(reading);
  } catch (...) {
    state_.status.status.set(StatusItem::error(userFacingError(std::current_exception())));
    co_return;
  }
  InspectedModel inspected = loading_.inspect(info);
  // The library ID has to be set before the model is published: reloadContextForAgentIfNeeded
  // compares it with the loaded chat's model ID, and falls back to an ID made from the file URL
  // without it.
  inspected.libraryID = model.id;
  state_.models.inspected.set(inspected);
  // Only an error is cleared, so that an old failure does not stand beside the new load; any other
  // status stays.
  if (const auto& current = state_.status.status(); current && current->isError())
    state_.status.status.set(std::nullopt);
  loading_.load(inspected.loadRequest(), model.displayName, false);
  // Without this wait the caller would check the loaded model while the load is still under way.
  if (const auto running = state_.tasks.loadTask()) {
    auto waiting = awaitQuietly(*running);
    co_await std::move(waiting);
  }
}

// Goes back to the model that was loaded before a command brought its own. It does nothing when no
// model is remembered, when that model has left the library, or when it is already loaded.
conc::Task<void> AgentFlow::restoreModelBeforeCommand() {
  auto self = state_.shared_from_this();
  if (const auto running = state_.tasks.commandModelTask()) {
    auto waiting = awaitQuietly(*running);
    co_await std::move(waiting);
  }
  const auto remembered = state_.models.modelBeforeCommand();
  if (!remembered) co_return;
  // Forgotten before the next suspension, so a second call that arrives during the load finds
  // nothing to restore and does not start the same load again.
  state_.models.modelBeforeCommand.set(std::nullopt);
  const auto model = state_.libraryModel(remembered->modelID);
  if (!model) co_return;
  if (const auto loaded = loadedChatLibraryModel(); loaded && loaded->id == model->id) co_return;
  auto handle = conc::spawn(state_.mainExecutor(), useLibraryModel(*model));
  // Published so that a later restoreModelBeforeCommand or useCommandModel waits for this load
  // before it looks at which model is loaded.
  state_.tasks.commandModelTask.set(handle);
  auto waiting = awaitQuietly(handle);
  co_await std::move(waiting);
  // Another call may have stored its own handle during the wait, so the entry is cleared only
  // while it still holds this one.
  if (state_.tasks.commandModelTask() == handle) state_.tasks.commandModelTask.set(std::nullopt);
}

conc::Task<void> AgentFlow::ensureAgentContext() {
  auto reload = reloadContextForAgentIfNeeded();
  co_await std::move(reload);
}

// Loads the model a command names and returns the sentence for the notice, on success and on
// failure alike. The model to go back to is remembered together with the thread, for
// restoreModelBeforeCommand to use at a later turn.
conc::Task<std::string> AgentFlow::useCommandModel(std::string name, UUID thread) {
  auto self = state_.shared_from_this();
  if (const auto running = state_.tasks.commandModelTask()) {
    auto waiting = awaitQuietly(*running);
    co_await std::move(waiting);
  }
  const auto candidates = agentModelCandidates();
  std::vector<std::vector<std::string>> names;
  // One list of names per candidate, in the same order, so that match.indices can be used directly
  // as indices into candidates.
  for (const auto& m : candidates) names.push_back({m.displayName, m.id, m.hfRepo.value_or("")});
  const auto match = AgentKit::AgentModelMatch::match(name, names);

  // An earlier command's model may still be loaded. Restoring first makes the words "the model you
  // have loaded" mean the user's own model and not that command's.
  if (match.kind != AgentKit::AgentModelMatch::Kind::one) {
    auto restore = restoreModelBeforeCommand();
    co_await std::move(restore);
    if (match.kind == AgentKit::AgentModelMatch::Kind::several) {
      std::vector<std::string> shown;
      // Names at most three models: with five matches the notice lists the first three.
      for (std::size_t i = 0; i < match.indices.size() && i < 3; ++i)
        shown.push_back(candidates[match.indices[i]].displayName);
      co_return "Its model \u201C" + name + "\u201D matches several of yours (" +
          AgentKit::DefinitionText::join(shown, ", ") + "), so it runs with the model you have loaded.";
    }
    co_return "Its model \u201C" + name + "\u201D is not installed, so it runs with the model you have loaded.";
  }

  const LocalModel chosen = candidates[match.indices.front()];
  const auto loaded = loadedChatLibraryModel();
  if (loaded && loaded->id == chosen.id) co_return "It runs with " + chosen.displayName + ".";

  std::optional<std::string> returnTo;
  // A model already remembered wins over the one loaded now. With A loaded, a command that wants B
  // remembers A; if the next command wants C while B is loaded, A is kept, so the later restore
  // returns to A and not to B.
  if (const auto& kept = state_.models.modelBeforeCommand()) {
    returnTo = kept->modelID;
  } else if (loaded) {
    returnTo = loaded->id;
  }
  auto use = useLibraryModel(chosen);
  co_await std::move(use);
  // Success is judged by what is loaded now. The model to return to is stored only then, so a
  // failed load leaves the earlier entry as it was.
  if (const auto now = loadedChatLibraryModel(); now && now->id == chosen.id) {
    if (returnTo) state_.models.modelBeforeCommand.set(ModelBeforeCommand{*returnTo, thread});
    co_return "It runs with " + chosen.displayName + " for this turn.";
  }
  co_return "Its model, " + chosen.displayName + ", could not be loaded.";
}

// Loads the model a custom agent is locked to. Nothing is returned when there is no lock or the
// model is already loaded, so no notice appears for these. Unlike useCommandModel it remembers no
// earlier model, so a later turn does not switch back by itself.
conc::Task<std::optional<std::string>> AgentFlow::usePersonaModel(std::optional<AgentKit::AgentPersona> persona) {
  auto self = state_.shared_from_this();
  if (!persona || !persona->options.lockModel || !persona->model) co_return std::nullopt;
  const auto candidates = agentModelCandidates();
  std::vector<std::vector<std::string>> names;
  for (const auto& m : candidates) names.push_back({m.displayName, m.id, m.hfRepo.value_or("")});
  const auto match = AgentKit::AgentModelMatch::match(*persona->model, names);
  if (match.kind != AgentKit::AgentModelMatch::Kind::one) {
    co_return "\u201C" + persona->name + "\u201D is locked to \u201C" + *persona->model +
        "\u201D, which isn\u2019t installed, so it runs with the model you have loaded.";
  }
  const LocalModel chosen = candidates[match.indices.front()];
  if (const auto loaded = loadedChatLibraryModel(); loaded && loaded->id == chosen.id) co_return std::nullopt;
  auto use = useLibraryModel(chosen);
  co_await std::move(use);
  if (const auto now = loadedChatLibraryModel(); now && now->id == chosen.id)
    co_return "\u201C" + persona->name + "\u201D always runs with " + chosen.displayName + ".";
  co_return "\u201C" + persona->name + "\u201D is locked to " + chosen.displayName + ", which could not be loaded.";
}

conc::Task<void> AgentFlow::runAgentTurn(std::string text, std::shared_ptr<AgentController> controller,
                                         std::optional<AgentKit::CustomCommand> command) {
  auto self = state_.shared_from_this();
  std::vector<std::string> notices;
  // A command's model takes precedence over the agent's lock, which is not consulted in that case.
  // Without one, the restore has to come before usePersonaModel: in the other order it could
  // replace the locked model that was just loaded.
  if (command && command->model) {
    auto choose = useCommandModel(*command->model, controller->threadID);
    notices.push_back(co_await std::move(choose));
  } else {
    auto restore = restoreModelBeforeCommand();
    co_await std::move(restore);
    auto persona = usePersonaModel(controller->persona());
    if (auto notice = co_await std::move(persona)) notices.push_back(std::move(*notice));
  }
  // Has to follow the choice of model, because it examines, and may reload, whichever model is
  // loaded at that point.
  auto context = ensureAgentContext();
  co_await std::move(context);

  // The awaits above let the user act: the model may be gone, or a turn may
  // have started. The text then waits for that turn, or the notice says why
  // nothing runs.
  const auto chat = state_.loadedChatModel();
  if (!chat) {
    // The dereference holds because codingUnavailableText has a text for noModel; only ready gives
    // nothing.
    state_.agents.agentNotice.set(*codingUnavailableText(CodingReadiness::noModel));
    co_return;
  }
  // Tested before commandTools is set, so that the tool limit of this command does not change the
  // turn that is already running.
  if (controller->isRunning()) {
    if (!queueForRunningTurn(*controller, text)) state_.agents.agentNotice.set(std::string(queueFullNotice));
    co_return;
  }

  // Set for every turn that gets this far, also to nothing, so that the limit of an earlier
  // command does not carry over to this one.
  controller->commandTools.set(command && command->tools
                                   ? std::optional(AgentKit::CommandToolLimit{command->name, *command->tools})
                                   : std::nullopt);
  // An empty list is still a limit: a command "plan" with no entries gives "/plan may use only: no
  // tools.", while a command without a list gives no notice.
  if (command && command->tools) {
    notices.push_back(
        "/" + command->name + " may use only: " +
        (command->tools->empty() ? std::string("no tools") : AgentKit::DefinitionText::join(*command->tools, ", ")) +
        ".");
  }
  if (!notices.empty()) state_.agents.agentNotice.set(AgentKit::DefinitionText::join(notices, " "));

  AgentRunSettings settings = agentRunSettings(*chat, controller, project(*controller));
  // The text is moved only on the branch that starts the turn, so the queueing branch still has it
  // whole.
  if (!controller->isRunning()) {
    controller->runTurn(*chat, std::move(settings), AgentController::sending(std::move(text)));
  } else if (!queueForRunningTurn(*controller, text)) {
    state_.agents.agentNotice.set(std::string(queueFullNotice));
  }
}

}  // namespace Orvane
