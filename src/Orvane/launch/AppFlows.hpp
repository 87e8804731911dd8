// The application's flows over one root state: each concern's operations in
// a class of its own, holding the state and the flows it calls. They are made
// together with the state, in the order in which they call one another; a
// flow that calls one made after it is handed that one, through a small
// interface declared in its own folder or in state/, once all are made. The
// state keeps them: its tasks hold the state while they run, so a flow lives
// as long as any task that reaches it.
#pragma once

#include <memory>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/downloads/CatalogueFlow.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/downloads/EngineUpdates.hpp>
#include <Orvane/downloads/NetworkRequests.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/launch/DeepLinkHost.hpp>
#include <Orvane/launch/LaunchFlow.hpp>
#include <Orvane/launch/QuitSequence.hpp>
#include <Orvane/launch/SelectionFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>

namespace Orvane {

class AppFlows {
 public:
  explicit AppFlows(AppState& state);
  AppFlows(const AppFlows&) = delete;
  AppFlows& operator=(const AppFlows&) = delete;

  TelemetryFlow telemetry;
  ServerSwitch server;
  LoadRoad loading;
  LibraryFlow library;
  NetworkRequests network;
  CatalogueFlow catalogue;
  EngineUpdates engines;
  DownloadsFlow downloads;
  HelperModels helperModels;
  MemoryFlow memory;
  AgentFlow agent;
  ChatFlow chat;
  SelectionFlow selection;
  DeepLinkHost links;
  LaunchFlow launch;
  QuitSequence quit;
};

// The root state with its flows, as the program and the tests make it.
std::shared_ptr<AppState> makeAppState(AppStateServices services);

}  // namespace Orvane
