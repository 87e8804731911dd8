#include <Orvane/launch/AppFlows.hpp>

namespace Orvane {

AppFlows::AppFlows(AppState& state)
    : loading(state),
      server(state),
      downloads(state),
      telemetry(state),
      helperModels(state, loading),
      memory(state, helperModels),
      agent(state, loading, memory, server),
      chat(state, loading, memory, telemetry, agent, helperModels) {}

std::shared_ptr<AppState> makeAppState(AppStateServices services) {
  auto state = AppState::make(std::move(services));
  state->keepFlows(std::make_shared<AppFlows>(*state));
  return state;
}

}  // namespace Orvane
