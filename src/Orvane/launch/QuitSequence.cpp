// Quitting in order: the running turn stops and its last write lands, the
// coding sessions end, the server's keys and usage are saved and the server
// stops, downloads are
// suspended for the next launch, memory extraction gets its last chance, the
// engines stop and the private folders go. A failing step never stops the
// next.
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <exception>
#include <utility>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <DownloadKit/DownloadManager.hpp>
#include <EngineKit/EngineManager.hpp>
#include <conc/AwaitWithin.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace Orvane {

namespace {

conc::Task<void> suspendDownloads(std::shared_ptr<DownloadKit::DownloadManager> downloads) {
  co_await conc::hopTo(conc::globalExecutor());
  downloads->suspendForQuit();
}

}  // namespace

void QuitSequence::noteQuitFailure(std::string_view step, const std::exception_ptr& failure) {
  if (!state_.services().log) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    state_.services().log->error("quit: " + std::string(step) + ": " + e.what());
  } catch (...) {
    state_.services().log->error("quit: " + std::string(step) + " failed");
  }
}

conc::Task<void> QuitSequence::prepareToQuit() {
  const auto self = state_.shared_from_this();
  std::exception_ptr failure;

  state_.flows().chat.stopTurns();
  // The stopped turn still writes its partial reply; quitting must not cut
  // that write off by stopping the engines and ending the process first.
  if (state_.tasks.stoppingTurn) {
    co_await conc::awaitWithin(state_.tasks.stoppingTurn->task, stoppedTurnWait, state_.services().clock);
  }
  if (const auto& metrics = state_.tasks.metricsTask()) metrics->cancel();
  co_await shutDownAgents(agentStopWait);

  if (const auto server = state_.services().server) {
    if (server->keysLoaded()) {
      try {
        server->keyStore().save(server->keys());
      } catch (...) {
        // Ignored: the list in the store stays as it was last written.
      }
    }
    try {
      co_await server->stop();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) noteQuitFailure("server", std::exchange(failure, nullptr));
    server->saveUsage();
  }

  if (const auto downloads = state_.services().downloads) {
    try {
      co_await suspendDownloads(downloads);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) noteQuitFailure("downloads", std::exchange(failure, nullptr));
  }

  co_await state_.flows().memory.flushPendingMemories(memoryFlushLimit);

  if (const auto engine = state_.services().engine) {
    try {
      co_await engine->stopAll();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) noteQuitFailure("engines", std::exchange(failure, nullptr));
  }

  if (const auto& store = state_.services().store) {
    try {
      store->deletePrivateAttachments();
    } catch (...) {}
    try {
      store->deletePrivateCheckpoints();
    } catch (...) {}
  }
}

conc::Task<void> QuitSequence::shutDownAgents(conc::Duration limit) {
  const auto self = state_.shared_from_this();
  // A session still opening joins the controllers when it is ready: wait for
  // it first, so that its controller is shut down too and not left waiting.
  std::vector<conc::TaskHandle<void>> opening;
  for (const auto& [thread, handle] : state_.agents.openingAgents) opening.push_back(handle);
  for (const auto& handle : opening) co_await conc::awaitWithin(handle, limit, state_.services().clock);
  const auto controllers = state_.agents.agents();
  for (const auto& [thread, controller] : controllers)
    if (controller) AgentFlow::shutDownAgent(*controller);
  for (const auto& [thread, controller] : controllers) {
    if (!controller || !controller->consumer()) continue;
    co_await conc::awaitWithin(*controller->consumer(), limit, state_.services().clock);
  }
}

}  // namespace Orvane
