#include <Orvane/launch/AppFlows.hpp>

#include <Orvane/downloads/BackgroundDownloadRetry.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/memory/AddMemoryIntent.hpp>

namespace Orvane {

AppFlows::AppFlows(AppState& state)
    : telemetry(state),
      server(state),
      loading(state, telemetry, server),
      library(state, loading, telemetry),
      network(state),
      catalogue(state, network),
      engines(state, network),
      downloads(state, loading, library, catalogue),
      helperModels(state, loading),
      memory(state, helperModels),
      agent(state, loading, library, memory, server),
      chat(state, loading, library, memory, telemetry, agent, helperModels),
      selection(state, loading, memory, agent, chat),
      links(state, chat, library, telemetry),
      launch(state),
      quit(state) {
  loading.useLaterFlows(library, engines, chat);
  memory.useChat(chat);
  memory.useAgents(agent);
  agent.useChat(chat);
}

std::shared_ptr<AppState> makeAppState(AppStateServices services) {
  // The services of feature areas that every state has, made here when the
  // launch or a test gives none.
  if (!services.permissions) services.permissions = std::make_shared<SystemPermissions>();
  if (!services.upgradeRetry) {
    services.upgradeRetry =
        std::make_shared<BackgroundDownloadRetry>(services.mainExecutor, services.clock, services.networkMonitors);
  }
  auto state = AppState::make(std::move(services));
  // The running application's state, for what reaches it from outside.
  RunningAppState::set(state);
  state->keepFlows(std::make_shared<AppFlows>(*state));
  return state;
}

}  // namespace Orvane
