// The tools the application lends a coding session besides its own (document
// creation, the optional tools, web search and fetch, memory), and the hooks
// through which those tools and sub-agent models reach back into the state:
// each holds the state weakly, hops to the main executor and answers a
// neutral value once the state is gone. The flows they reach live as long as
// the state that keeps them.
#include <algorithm>

#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <AgentKit/tools/OptionalToolProvider.hpp>
#include <AgentKit/tools/ToolCallError.hpp>
#include <EngineKit/EngineManager.hpp>

#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/agent/tools/DocumentToolProvider.hpp>
#include <Orvane/agent/tools/MemoryToolProvider.hpp>
#include <Orvane/agent/tools/WebToolProvider.hpp>
#include <Orvane/desktop/PDFRenderer.hpp>

namespace Orvane {

namespace {

using AgentKit::AgentAbility;
using AgentKit::AgentPersona;

// A document tool's page printed by a new renderer on the main executor,
// where the renderer lives.
conc::Task<std::vector<std::uint8_t>> renderOnMain(std::weak_ptr<AppState> weak, conc::Executor* main,
                                                   std::string html) {
  // The lock comes after the hop, so the check and the use of the state run on the same executor
  // with no suspension between them. A lock taken before the hop would keep the state alive while
  // the task waits its turn.
  co_await conc::hopTo(*main);
  const auto self = weak.lock();
  // A gone state and an unset factory both leave the renderer null, so the tool gets an error and
  // not an empty page.
  auto renderer = self && self->makePDFRenderer ? self->makePDFRenderer() : nullptr;
  if (!renderer) throw AgentKit::ToolCallError("PDF output is not available.");
  co_return renderer->render(html);
}

// The persona is looked up at each call and not captured, so the answer follows the session's
// persona, where fixedAbilities keeps to the set it was given.
conc::Task<std::set<AgentAbility>> currentAbilities(std::weak_ptr<AppState> weak, AgentFlow* flow, conc::Executor* main,
                                                    UUID thread) {
  co_await conc::hopTo(*main);
  const auto self = weak.lock();
  // The flow is a raw pointer that lives only as long as the state, so it may be touched only once
  // this lock has succeeded.
  if (!self) co_return std::set<AgentAbility>{};
  co_return AgentFlow::lentAbilities(flow->sessionPersona(thread));
}

// Taking the set by value gives the coroutine its own copy, which stays valid even if the closure
// that started it is gone.
conc::Task<std::set<AgentAbility>> fixedAbilities(std::set<AgentAbility> abilities) { co_return abilities; }

conc::Task<std::optional<std::string>> askThroughController(std::weak_ptr<AppState> weak, conc::Executor* main,
                                                            UUID thread, std::string question,
                                                            std::vector<std::string> choices, bool allowsOther) {
  co_await conc::hopTo(*main);
  // The state is locked only inside the block below, while the controller is copied out. However
  // long the question stays open, this coroutine keeps the controller alive and not the state.
  std::shared_ptr<AgentController> controller;
  if (const auto self = weak.lock()) {
    const auto& all = self->agents.agents();
    if (const auto found = all.find(thread); found != all.end()) controller = found->second;
  }
  if (!controller) co_return std::nullopt;
  auto asking = controller->ask(std::move(question), std::move(choices), allowsOther);
  co_return co_await std::move(asking);
}

// Asked again at call time, because agentTools decides only once whether the memory tools exist.
// The state is tested first, so the flow is not reached through a dangling pointer.
conc::Task<bool> memoryUsable(std::weak_ptr<AppState> weak, AgentFlow* flow, conc::Executor* main, UUID thread) {
  co_await conc::hopTo(*main);
  const auto self = weak.lock();
  co_return self && flow->memoryToolsAvailable(thread);
}

conc::Task<std::optional<ChatKit::MemoryEmbedder>> lentMemoryEmbedder(std::weak_ptr<AppState> weak, MemoryFlow* memory,
                                                                      conc::Executor* main) {
  co_await conc::hopTo(*main);
  const auto self = weak.lock();
  if (!self) co_return std::nullopt;
  co_return memory->memoryEmbedder();
}

conc::Task<void> memoryChanged(std::weak_ptr<AppState> weak, conc::Executor* main) {
  co_await conc::hopTo(*main);
  // Reading and setting happen on the main executor without a suspension between, so two changes
  // that end together raise the count by two, say from 4 to 6.
  if (const auto self = weak.lock()) self->memory.memoryVersion.set(self->memory.memoryVersion() + 1);
}

conc::Task<void> releaseWeakly(std::weak_ptr<AppState> weak, AgentFlow* flow, conc::Executor* main,
                               OrvaneCore::OrvaneModelID model, bool unload) {
  co_await conc::hopTo(*main);
  // The lock is held across the wait below, so the state outlives the unloading of the model.
  const auto self = weak.lock();
  if (!self) co_return;
  auto releasing = flow->releaseSubAgentModel(std::move(model), unload);
  co_await std::move(releasing);
}

}  // namespace

// Starts from what the persona grants, or from the provider's answer for no persona, and takes out
// charts and speech. A persona with both of these and one more ability ends with that one.
std::set<AgentAbility> AgentFlow::lentAbilities(const std::optional<AgentPersona>& persona) {
  auto abilities = AgentKit::OptionalToolProvider::abilities(persona ? &*persona : nullptr);
  abilities.erase(AgentAbility::chart);
  abilities.erase(AgentAbility::speak);
  return abilities;
}

// Every condition must hold at the moment of asking: memory active with a store present, a thread
// that is not private, a loaded chat model, and the memory flow's agreement for that thread and
// model.
bool AgentFlow::memoryToolsAvailable(const UUID& thread) const {
  if (!state_.settings().memoryActive() || !state_.services().memories) return false;
  if (chatFlow().isThreadPrivate(thread, false)) return false;
  const auto chat = state_.loadedChatModel();
  return chat && memory_.memoryAvailable(thread, *chat);
}

// The override has two levels. Unset means the session itself, whose persona is looked up; set but
// holding no persona means a sub-agent without one, which must not fall back to the session's
// persona.
std::shared_ptr<AgentKit::ExternalToolProvider> AgentFlow::agentTools(const AgentKit::ProjectRoot& root, UUID thread,
                                                                      std::optional<PersonaOverride> personaOverride) {
  std::vector<std::shared_ptr<AgentKit::ExternalToolProvider>> providers;
  const std::weak_ptr<AppState> weak = state_.weak_from_this();
  // The hooks use this pointer to hop before they can check the state, so the executor has to
  // outlive the tools.
  conc::Executor* main = &state_.mainExecutor();
  providers.push_back(std::make_shared<DocumentToolProvider>(
      root, [weak, main](std::string html) { return renderOnMain(weak, main, std::move(html)); }));

  // Speech is not lent: lentAbilities removes the ability, and this callback answers false if it
  // is called all the same.
  AgentKit::OptionalToolProvider::Speak speak = [](std::string) -> conc::Task<bool> { co_return false; };
  if (!personaOverride) {
    providers.push_back(std::make_shared<AgentKit::OptionalToolProvider>(
        [weak, flow = this, main, thread] { return currentAbilities(weak, flow, main, thread); },
        [weak, main, thread](std::string question, std::vector<std::string> choices, bool allowsOther) {
          return askThroughController(weak, main, thread, std::move(question), std::move(choices), allowsOther);
        },
        speak));
  } else {
    // A sub-agent never asks the user; its abilities are fixed when it starts.
    const auto fixed = lentAbilities(personaOverride->persona);
    providers.push_back(std::make_shared<AgentKit::OptionalToolProvider>(
        [fixed] { return fixedAbilities(fixed); },
        [](std::string, std::vector<std::string>, bool) -> conc::Task<std::optional<std::string>> {
          co_return std::nullopt;
        },
        speak));
  }

  // Decided while the tools are built, so sources that become usable later are lent only when
  // agentTools runs again.
  if (const auto web = usableWebSearchSources()) {
    providers.push_back(std::make_shared<WebToolProvider>(web->sources, web->keys, DocKit::WebSearchClient()));
  }

  const auto persona = personaOverride ? personaOverride->persona : sessionPersona(thread);
  // A missing persona counts as memory on; only a persona whose mode is off shuts the tools out.
  const bool memoryOn = !persona || persona->options.memory != AgentKit::AgentMemoryMode::off;
  // Privacy and the loaded model are left out here because they can change during the session;
  // memoryUsable tests them later.
  if (state_.settings().memoryActive() && state_.services().memories && memoryOn) {
    std::optional<UUID> projectID;
    for (const auto& t : state_.chats.threads()) {
      if (t.id == thread) {
        projectID = t.projectID;
        break;
      }
    }
    const bool ownScope = persona && persona->options.memory == AgentKit::AgentMemoryMode::scope;
    // The first match wins: a persona with its own scope uses that even inside a project. Without
    // one, a thread of a project gets the project's scope, and a thread with no project found gets
    // the global one. The scopes to read still receive the project in either case.
    auto scope = ownScope    ? ChatKit::MemoryScope::agent(persona->name)
                 : projectID ? ChatKit::MemoryScope::project(*projectID)
                             : ChatKit::MemoryScope::global();
    auto reads = ChatKit::MemoryScope::recallScopes(ownScope ? std::optional(persona->name) : std::nullopt, projectID);
    providers.push_back(std::make_shared<MemoryToolProvider>(
        state_.services().memories, std::move(scope), std::move(reads),
        [weak, flow = this, main, thread] { return memoryUsable(weak, flow, main, thread); },
        [weak, memory = &memory_, main] { return lentMemoryEmbedder(weak, memory, main); },
        [weak, main] { return memoryChanged(weak, main); }));
  }
  return std::make_shared<AgentKit::CompositeToolProvider>(std::move(providers));
}

conc::Task<void> AgentFlow::releaseSubAgentModel(OrvaneCore::OrvaneModelID model, bool unload) {
  const auto self = state_.shared_from_this();
  auto& inUse = state_.agents.subAgentModelsInUse;
  const auto found = inUse.find(model);
  // A count of 2 becomes 1 and the model stays; the next release makes it 0 and the entry goes. A
  // model without an entry counts as 1, so it also ends at 0.
  const int remaining = (found == inUse.end() ? 1 : found->second) - 1;
  if (remaining < 1) {
    if (found != inUse.end()) inUse.erase(found);
  } else {
    // The iterator is valid here, since a missing entry gives 0 and takes the other branch.
    found->second = remaining;
  }
  if (!unload || remaining > 0) co_return;
  // The chat's own model stays loaded even when its last sub-agent is done with it.
  if (const auto chat = state_.loadedChatModel(); chat && chat->request.modelID == model) co_return;
  if (const auto engine = state_.services().engine) {
    // The use was taken off the count before this wait, so a failed unload is logged and the
    // release still counts.
    try {
      auto unloading = engine->unload(model);
      co_await std::move(unloading);
    } catch (const std::exception& e) {
      if (state_.services().log)
        state_.services().log->error(std::string("sub-agent model unload failed: ") + e.what());
    }
  }
}

// Each call of the returned function takes one use off the model's count, so it has to run once
// for each use that was counted.
std::function<conc::Task<void>()> AgentFlow::subAgentRelease(OrvaneCore::OrvaneModelID model, bool unload) {
  const std::weak_ptr<AppState> weak = state_.weak_from_this();
  conc::Executor* main = &state_.mainExecutor();
  return [weak, flow = this, main, model, unload] { return releaseWeakly(weak, flow, main, model, unload); };
}

// Keeps the order of the loaded list. With A, B and C loaded and B excluded the result is A, C; an
// Apple foundation model is left out whether or not it is excluded.
std::vector<OrvaneCore::OrvaneModelID> AgentFlow::otherLoadedModelIDs(
    const std::vector<EngineKit::LoadedModel>& loaded, const std::vector<OrvaneCore::OrvaneModelID>& excluding) {
  std::vector<OrvaneCore::OrvaneModelID> out;
  for (const auto& model : loaded) {
    if (model.isAppleFoundation) continue;
    if (std::ranges::find(excluding, model.request.modelID) != excluding.end()) continue;
    out.push_back(model.request.modelID);
  }
  return out;
}

}  // namespace Orvane
