/*
 * Lets API callers create agent sessions, send messages, answer approvals, stop turns and follow
 * events on the same controllers that the app state holds. Each public coroutine spawns its
 * "OnMain" partner on main_ and awaits the result, so the maps and controllers are handled there.
 * Two maps keyed by thread id carry the bridge's own state: owners_ decides through session() who
 * may reach a session, and feeds_ holds the progress feed that status() and events() read.
 * Creating a session resolves the project, persona and model, stores the thread, registers feed
 * and owner, and then starts the turn or first loads the model in the background.
 */
#include <Orvane/headless/HeadlessAgentBridge.hpp>

#include <textcoding/AsciiText.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/chat/StarterAgents.hpp>
#include <Orvane/state/StoreCalls.hpp>
#include <Orvane/headless/HeadlessModelPlan.hpp>
#include <Orvane/headless/HeadlessSessionFeed.hpp>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace Orvane {

namespace {

namespace API = APIServerKit::HeadlessAgentAPI;
using APIServerKit::HeadlessAgentError;
namespace fs = std::filesystem;

using OrvaneCore::TextUnits::trimmedText;

// The root "/" is kept as it is, while "/home/me/" becomes "/home/me".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Copies the model lists and settings as they are now, but displayName refers to the state itself,
// so the result must not outlive it.
HeadlessModelChoices choicesOf(const AppState& state) {
  HeadlessModelChoices c;
  c.loadedModels = state.models.loadedModels();
  c.libraryModels = state.models.libraryModels();
  c.loadedChatModel = state.loadedChatModel();
  c.autoLoad = state.settings().apiServerAutoLoad();
  c.powerMode = state.settings().isPowerMode();
  c.available = [](const StorageKit::LocalModel& m) { return StorageKit::ModelLibrary::availability(m).isAvailable(); };
  c.displayName = [&state](const OrvaneCore::OrvaneModelID& id) { return state.modelDisplayName(id); };
  return c;
}

// The controller's own error comes first. The last turn's end counts only while nothing runs, so
// an earlier failure is not reported during a new turn, and a cancelled turn is no error.
std::optional<std::string> errorText(const AgentController& c) {
  if (c.errorMessage()) return c.errorMessage();
  if (!c.isRunning() && c.lastEnd() && c.lastEnd()->kind != AgentKit::TurnEnd::Kind::cancelled)
    return c.lastEnd()->message();
  return std::nullopt;
}

// The order decides: a waiting approval hides "running", and an error counts only after both. A
// cancelled turn therefore ends up as finished.
std::string statusText(const AgentController& c) {
  if (c.pending()) return std::string(API::Status::awaitingApproval);
  if (c.isRunning()) return std::string(API::Status::running);
  if (errorText(c)) return std::string(API::Status::failed);
  return std::string(API::Status::finished);
}

// System messages are left out, as are user messages without text and assistant messages with
// neither text nor tool calls. A tool result is kept even when empty, and toolCalls stays unset
// rather than becoming an empty list.
std::vector<API::Message> wireMessages(const std::vector<ChatKit::StoredMessage>& stored) {
  std::vector<API::Message> out;
  for (const auto& m : stored) {
    switch (m.role) {
      case EngineKit::ChatRole::system: break;
      case EngineKit::ChatRole::user:
        if (!m.content.empty()) out.push_back({"user", m.content, {}, {}, {}});
        break;
      case EngineKit::ChatRole::assistant: {
        const auto calls = m.toolCalls();
        if (m.content.empty() && calls.empty()) break;
        API::Message message{"assistant", m.content, {}, {}, {}};
        if (!calls.empty()) {
          message.toolCalls.emplace();
          for (const auto& call : calls)
            message.toolCalls->push_back({call.id, call.function.name, call.function.arguments});
        }
        out.push_back(std::move(message));
        break;
      }
      case EngineKit::ChatRole::tool: out.push_back({"tool", m.content, {}, m.toolCallID, m.toolName}); break;
    }
  }
  return out;
}

}  // namespace

// Compares with the home folder both as given and with its links resolved, ignoring ASCII case.
// With home "/home/me", "/home/ME/.ssh/x" is hidden, but "/home/me/code/.cache" is not, because
// only a dot directly after the home folder counts.
bool HeadlessAgentBridge::isHiddenHomeFolder(const std::string& path, const fs::path& home) {
  std::error_code ec;
  const std::string plain = withoutTrailingSlash(home.string());
  const fs::path real = fs::canonical(home, ec);
  const std::string resolved = ec ? plain : withoutTrailingSlash(real.string());
  const std::string lowered = textcoding::asciiLowercased(path);
  for (const auto& base : {plain, resolved})
    if (lowered.starts_with(textcoding::asciiLowercased(base) + "/.")) return true;
  return false;
}

// A session with an owner entry opens only for the same API key, and being elevated does not help;
// one without an entry, such as a session the bridge did not create, opens only for an elevated
// caller. An unknown id and a refused caller both give null, so callers of this method cannot tell
// them apart.
std::shared_ptr<AgentController> HeadlessAgentBridge::session(const UUID& id, const Caller& caller) const {
  const auto state = state_.lock();
  if (!state) return nullptr;
  const auto& agents = state->agents.agents();
  const auto found = agents.find(id);
  if (found == agents.end()) return nullptr;
  if (const auto owner = owners_.find(id); owner != owners_.end())
    return owner->second == caller.apiKeyID ? found->second : nullptr;
  return caller.elevated ? found->second : nullptr;
}

std::shared_ptr<HeadlessSessionFeed> HeadlessAgentBridge::feed(const UUID& id) const {
  const auto found = feeds_.find(id);
  return found == feeds_.end() ? nullptr : found->second;
}

// Drops the entries whose thread no longer has an agent in the state; once the state is gone, that
// is all of them.
void HeadlessAgentBridge::prune() {
  const auto state = state_.lock();
  auto keep = [&](const UUID& id) { return state && state->agents.agents().contains(id); };
  std::erase_if(feeds_, [&](const auto& entry) { return !keep(entry.first); });
  std::erase_if(owners_, [&](const auto& entry) { return !keep(entry.first); });
}

std::shared_ptr<HeadlessSessionFeed> HeadlessAgentBridge::makeFeed(const std::shared_ptr<AgentController>& controller) {
  auto feed = std::make_shared<HeadlessSessionFeed>([] { return std::chrono::system_clock::now(); }, main_);
  // Both closures hold their targets weakly, because the feed and the controller refer to each
  // other and strong pointers would keep both alive for good. Once the bridge or controller is
  // gone, the feed reports a plain finish.
  feed->status = [weakBridge = weak_from_this(), weakController = std::weak_ptr(controller)] {
    const auto bridge = weakBridge.lock();
    const auto c = weakController.lock();
    if (!bridge || !c) return std::pair<std::string, std::optional<std::string>>{"finished", std::nullopt};
    return std::pair{statusText(*c), errorText(*c)};
  };
  controller->onProgress = [weak = std::weak_ptr(feed)](const AgentController::Progress& progress) {
    if (const auto f = weak.lock()) f->handle(progress);
  };
  // Must come before the new entry is stored: createOnMain() calls this before the state knows the
  // controller, so pruning afterwards would remove the feed just made.
  prune();
  feeds_[controller->threadID] = feed;
  return feed;
}

void HeadlessAgentBridge::startTurn(const std::shared_ptr<AgentController>& controller, const std::string& text,
                                    const Caller& caller, const EngineKit::LoadedModel& model) {
  auto settings = agent_->agentRunSettings(model, controller, agent_->project(*controller));
  // A caller without elevation gets the ask mode whatever the settings say. The override is marked
  // for these turns only, so it is applied again at each startTurn().
  if (!caller.elevated) {
    settings.mode = AgentKit::PermissionMode::ask;
    settings.modeForTheseTurnsOnly = true;
  }
  // Does nothing when a turn is already running, so callers that must report this check it
  // beforehand, as sendOnMain() does.
  if (!controller->isRunning()) controller->runTurn(model, std::move(settings), AgentController::sending(text));
}

conc::Task<ChatKit::StoredProject> HeadlessAgentBridge::resolveProject(std::shared_ptr<AppState> state,
                                                                       const API::CreateSessionRequest& request) {
  const fs::path home = state->homeFolder;
  // An unknown id, a document project and a hidden folder all give the same answer, so the reply
  // does not reveal which one it was.
  if (request.projectID) {
    for (const auto& p : state->chats.projects())
      if (p.id == *request.projectID && p.allowCoding && !isHiddenHomeFolder(p.rootPath, home)) co_return p;
    throw HeadlessAgentError::projectNotFound();
  }
  std::string path = request.projectPath.value_or("");
  // With home "/home/me", "~/code" becomes "/home/me/code". A request with neither id nor path
  // leaves an empty path, which fails the existence check below.
  if (path.starts_with("~")) path = home.string() + path.substr(1);
  std::error_code ec;
  if (!fs::exists(path, ec)) throw HeadlessAgentError::invalid("No folder exists at " + path + ".");
  std::optional<AgentKit::ProjectRoot> root;
  try {
    root.emplace(AgentKit::ProjectRoot::validated(path, home));
  } catch (const AgentKit::RootRefusal& refusal) {
    throw HeadlessAgentError::invalid(refusal.message());
  }
  const std::string rootPath = root->path();
  // Tested on the path that validation returned, not on the request's text; the same string is
  // compared with the known projects and stored for a new one.
  if (isHiddenHomeFolder(rootPath, home))
    throw HeadlessAgentError::invalid(
        "Hidden folders in your home folder (such as ~/.ssh) hold keys and settings and can't be projects.");
  // A known root is reused instead of being stored again, and a document project there is refused
  // rather than turned into a coding one.
  for (const auto& p : state->chats.projects())
    if (p.rootPath == rootPath) {
      if (p.allowCoding) co_return p;
      throw HeadlessAgentError::invalid(p.name + " is a document project.");
    }
  auto making = onChatStore(state->services().store,
                            [rootPath](ChatKit::ChatStore& s) { return s.projectForRoot(rootPath, std::nullopt); });
  auto made = co_await std::move(making);
  // Read again so that the state's lists include the project just stored.
  auto reloading = chat_->reloadThreads();
  co_await std::move(reloading);
  co_return made;
}

// The first co_await yields the child's handle and the second its result or error. The arguments
// are moved into the child's parameters, so it does not depend on references into this frame. The
// other public coroutines work the same way.
conc::Task<API::SessionResponse> HeadlessAgentBridge::createSession(API::CreateSessionRequest request,
                                                                    std::string shellMode, Caller caller) {
  auto work = createOnMain(std::move(request), std::move(shellMode), std::move(caller));
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_return co_await handle;
}

conc::Task<API::SessionResponse> HeadlessAgentBridge::createOnMain(API::CreateSessionRequest request,
                                                                   std::string shellMode, Caller caller) {
  // The bridge and the state are held strongly because this coroutine suspends many times, and
  // either could otherwise go away between two steps.
  const auto self = shared_from_this();
  auto state = state_.lock();
  if (!state || !state->services().store) throw HeadlessAgentError::busy("The app is shutting down.");
  auto reloading = chat_->reloadThreads();
  co_await std::move(reloading);
  auto resolving = resolveProject(state, request);
  const ChatKit::StoredProject project = co_await std::move(resolving);
  std::optional<AgentKit::ProjectRoot> root;
  try {
    // A stored project's folder may have been removed since, so opening the root can still fail
    // here.
    root.emplace(fs::path(project.rootPath));
  } catch (const std::exception&) {
    throw HeadlessAgentError::invalid("The folder for " + project.name + " is missing.");
  }
  const std::string prompt = trimmedText(request.prompt);
  if (prompt.empty()) throw HeadlessAgentError::invalid("prompt is empty.");

  std::optional<AgentKit::AgentPersona> persona;
  std::optional<std::string> agentModel;
  // A blank name means no persona, while a name that matches no agent is an error rather than
  // being ignored.
  if (const std::string name = trimmedText(request.agent.value_or("")); !name.empty()) {
    auto library = composerAgentLibrary(*state);
    library.projectRoot = root->url();  // the session's project, not the window's
    const auto agent = library.agent(name);
    if (!agent) throw HeadlessAgentError::invalid("No agent is called “" + name + "”.");
    persona = agent->persona();
    agentModel = agent->model();
  }

  const HeadlessModelChoices choices = choicesOf(*state);
  choices.checkOnDeviceRequest(request.model, project.allowCoding, persona);
  const HeadlessModelPlan plan = choices.plan(request.model, agentModel);
  if (const auto* loaded = std::get_if<EngineKit::LoadedModel>(&plan))
    if (const auto issue = choices.codingIssue(*loaded, project.allowCoding, persona))
      throw choices.codingError(*issue, *loaded, std::nullopt);
  const std::string modelID = planModelID(plan);

  // The thread stores the app's own permission mode; the stricter mode for callers without
  // elevation is applied per turn in startTurn().
  const std::string mode(OrvaneCore::rawValue(state->settings().agentPermissionMode()));
  const std::string title = AgentController::threadTitle(prompt);
  auto starting = onChatStore(state->services().store, [project, mode, modelID, title](ChatKit::ChatStore& s) {
    return s.startSession(project, mode, false, modelID, title);
  });
  auto [thread, stored] = co_await std::move(starting);
  auto making = agent_->makeAgentController(thread.id, stored, *root);
  auto controller = co_await std::move(making);
  if (!controller->isRunning() && controller->persona() != persona) controller->persona.set(persona);
  // Text that names no shell mode falls back to ask. The response reads the mode back from the
  // controller, so the caller sees the one in effect.
  controller->setShellMode(OrvaneCore::fromRawValue<AgentKit::ShellMode>(shellMode).value_or(AgentKit::ShellMode::ask),
                           false);
  auto feed = makeFeed(controller);
  agent_->noteHeadlessSession(thread.id);
  agent_->replaceAgent(controller, thread.id);
  prune();
  // Recorded before the next co_await, since another request may run while this one is suspended,
  // and session() would refuse the creating key unless it is elevated.
  owners_[thread.id] = caller.apiKeyID;
  auto listing = chat_->reloadThreads();
  co_await std::move(listing);

  if (const auto* loaded = std::get_if<EngineKit::LoadedModel>(&plan)) {
    startTurn(controller, prompt, caller, *loaded);
  } else {
    const auto model = std::get<StorageKit::LocalModel>(plan);
    feed->beginLoading(model.id);
    // Everything is passed as a parameter because captures would live in this local closure, which
    // is destroyed when createOnMain() returns, while the load may still be suspended. Parameters
    // are kept in the coroutine's own frame.
    auto load = [](std::weak_ptr<HeadlessAgentBridge> weakBridge, std::weak_ptr<AgentController> weakController,
                   std::shared_ptr<AppState> state, AgentFlow& agent, StorageKit::LocalModel model, UUID thread,
                   std::shared_ptr<HeadlessSessionFeed> feed, std::string prompt, Caller caller) -> conc::Task<void> {
      auto loading = agent.useLibraryModel(model);
      co_await std::move(loading);
      const auto bridge = weakBridge.lock();
      const auto controller = weakController.lock();
      if (!bridge || !controller) co_return;
      // The session may have been pruned or given another feed during the load; either way this
      // load no longer belongs to it and starts no turn.
      if (const auto f = bridge->feeds_.find(thread); f == bridge->feeds_.end() || f->second != feed) co_return;
      // Success is judged by the model's presence among the loaded ones, not by a result of the
      // load call; when no id matches, the feed is told of the failure.
      for (const auto& loaded : state->models.loadedModels())
        if (loaded.request.modelID.rawValue() == model.id) {
          // Cleared before the turn starts: while it is set, status() says running whatever the
          // controller reports, and sendMessage() answers busy.
          feed->isPreparing = false;
          feed->publish(API::ProgressEvent::modelLoadEvent(loaded.request.modelID.rawValue(), "loaded"), true);
          bridge->startTurn(controller, prompt, caller, loaded);
          co_return;
        }
      feed->loadFailed(model.id, model.displayName + " could not be loaded.");
    };
    conc::spawn(main_, load(weak_from_this(), controller, state, *agent_, model, thread.id, feed, prompt, caller));
  }
  // The status is running even when the model is still loading; a failed load shows up later
  // through the feed.
  co_return API::SessionResponse{thread.id, std::string(API::Status::running),
                                 std::string(OrvaneCore::rawValue(controller->shellMode())), std::nullopt, modelID};
}

conc::Task<std::optional<API::SessionStatus>> HeadlessAgentBridge::status(UUID id, Caller caller) {
  auto work = statusOnMain(id, std::move(caller));
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_return co_await handle;
}

conc::Task<std::optional<API::SessionStatus>> HeadlessAgentBridge::statusOnMain(UUID id, Caller caller) {
  const auto self = shared_from_this();
  auto controller = session(id, caller);
  if (!controller) co_return std::nullopt;
  std::vector<API::Message> messages;
  auto reading = onChatStore(controller->store, [id](ChatKit::ChatStore& s) { return s.messages(id); });
  try {
    messages = wireMessages(co_await std::move(reading));
  } catch (const std::exception&) {
    // A failed read costs only the messages; the status is still reported.
    messages.clear();
  }
  // The session may have gone while the messages were read.
  controller = session(id, caller);
  if (!controller) co_return std::nullopt;
  API::SessionStatus out;
  out.sessionID = id;
  out.messages = std::move(messages);
  const auto feed = feeds_.contains(id) ? feeds_.at(id) : nullptr;
  // The feed is asked first because the controller has no turn while the model loads, so
  // statusText() would say finished. A failed load likewise never reaches the controller and is
  // known only to the feed.
  if (feed && feed->isPreparing) {
    out.status = API::Status::running;
  } else if (feed && feed->failure) {
    out.status = API::Status::failed;
    out.error = feed->failure;
  } else {
    out.status = statusText(*controller);
    if (controller->pending()) out.pendingApproval = headlessPendingApproval(*controller->pending());
    out.error = errorText(*controller);
    if (feed) out.generationMetrics = feed->metrics;
  }
  co_return out;
}

conc::Task<void> HeadlessAgentBridge::sendMessage(UUID id, std::string text, Caller caller) {
  auto work = sendOnMain(id, std::move(text), std::move(caller));
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_await handle;
}

conc::Task<void> HeadlessAgentBridge::sendOnMain(UUID id, std::string text, Caller caller) {
  const auto state = state_.lock();
  const auto controller = session(id, caller);
  if (!state || !controller) throw HeadlessAgentError::sessionNotFound();
  const auto feed = feeds_.contains(id) ? feeds_.at(id) : nullptr;
  // Preparing counts as busy too: the first prompt is still waiting for its model, and a turn
  // started now would get ahead of it.
  if (controller->isRunning() || (feed && feed->isPreparing))
    throw HeadlessAgentError::busy("The session is still working. Wait for it to finish.");
  const std::string message = trimmedText(text);
  if (message.empty()) throw HeadlessAgentError::invalid("text is empty.");
  // The session's own model when it is loaded, else the chat model.
  std::optional<EngineKit::LoadedModel> model = state->loadedChatModel();
  for (const auto& thread : state->chats.threads())
    if (thread.id == id && thread.modelID)
      for (const auto& loaded : state->models.loadedModels())
        if (loaded.request.modelID.rawValue() == *thread.modelID) model = loaded;
  if (!model) throw HeadlessAgentError::invalid("No model is loaded in Orvane.");
  const auto project = agent_->project(*controller);
  const auto choices = choicesOf(*state);
  // A session without a project is checked as if coding were allowed.
  if (const auto issue = choices.codingIssue(model, !project || project->allowCoding, controller->persona()))
    throw choices.codingError(*issue, model, std::nullopt);
  // The turn is started but not awaited, so sendMessage() completes while the agent works;
  // progress comes through status() or events().
  startTurn(controller, message, caller, *model);
  co_return;
}

conc::Task<void> HeadlessAgentBridge::decide(UUID id, std::string decision, Caller caller) {
  auto work = decideOnMain(id, std::move(decision), std::move(caller));
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_await handle;
}

conc::Task<void> HeadlessAgentBridge::decideOnMain(UUID id, std::string decision, Caller caller) {
  const auto controller = session(id, caller);
  if (!controller) throw HeadlessAgentError::sessionNotFound();
  if (!controller->pending()) throw HeadlessAgentError::noPendingApproval();
  // Any text other than the approve value counts as a skip. Skipping needs no elevation, only
  // access to the session.
  const bool approve = decision == API::Decision::approve;
  // Checked again here, where the answer is given: an action may have
  // begun to wait after the route's own check.
  if (approve && !caller.elevated) throw HeadlessAgentError::approvalNotAllowed();
  controller->answerApproval(approve ? AgentKit::ApprovalAnswer::approve : AgentKit::ApprovalAnswer::skip);
  co_return;
}

conc::Task<void> HeadlessAgentBridge::stop(UUID id, Caller caller) {
  auto work = stopOnMain(id, std::move(caller));
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_await handle;
}

conc::Task<void> HeadlessAgentBridge::stopOnMain(UUID id, Caller caller) {
  const auto controller = session(id, caller);
  // Stopping an unknown or foreign session succeeds silently, unlike sendMessage() and decide(),
  // which throw.
  if (!controller) co_return;
  // Cancelled first, so that a turn released by the answers below already finds itself cancelled.
  // The answers are needed because a turn may be waiting for an approval or a reply.
  if (const auto& task = controller->turnTask()) task->cancel();
  if (controller->pending()) controller->answerApproval(AgentKit::ApprovalAnswer::skip);
  controller->answerQuestion(std::nullopt);
  co_return;
}

conc::Task<std::vector<API::Project>> HeadlessAgentBridge::projects() {
  auto work = projectsOnMain();
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_return co_await handle;
}

conc::Task<std::vector<API::Project>> HeadlessAgentBridge::projectsOnMain() {
  auto state = state_.lock();
  if (!state) co_return std::vector<API::Project>{};
  auto reloading = chat_->reloadThreads();
  co_await std::move(reloading);
  std::vector<API::Project> out;
  for (const auto& p : state->chats.projects())
    if (p.allowCoding) out.push_back({p.id, p.name});
  co_return out;
}

conc::Task<std::optional<HeadlessAgentBridge::EventStream>> HeadlessAgentBridge::events(UUID id, Caller caller) {
  auto work = eventsOnMain(id, std::move(caller));
  auto handle = co_await conc::spawnChild(main_, std::move(work));
  co_return co_await handle;
}

conc::Task<std::optional<HeadlessAgentBridge::EventStream>> HeadlessAgentBridge::eventsOnMain(UUID id, Caller caller) {
  const auto controller = session(id, caller);
  if (!controller) co_return std::nullopt;
  // An existing feed is reused only while the controller still has a progress handler, since
  // without one nothing would reach the subscriber. Otherwise makeFeed() connects a new feed and
  // puts it in the map, which also serves sessions that did not start through the bridge.
  auto feed = feeds_.contains(id) && controller->onProgress ? feeds_.at(id) : makeFeed(controller);
  co_return feed->subscribe();
}

}  // namespace Orvane
