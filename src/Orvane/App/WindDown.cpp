#include <Orvane/App/WindDown.hpp>

#include <chrono>

#include <QCoreApplication>

#include <EngineKit/EngineManager.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/launch/AppLaunch.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace OrvaneApp {

namespace {

// Runs the event loop until `done` holds or the limit passed.
template <class Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace

void windDown(Orvane::AppLaunch& launch) {
  auto& state = launch.state();
  for (const auto& task : launch.startupTasks()) pumpUntil([&] { return task.isDone(); });
  state.flows().launch.stopListeners();
  const auto& listeners = state.flows().launch.launchListeners();
  for (const auto* listener : {&listeners.engineEvents, &listeners.downloadEvents, &listeners.memoryPressure}) {
    if (*listener) pumpUntil([&] { return (*listener)->isDone(); });
  }
  pumpUntil([&] { return launch.logCleanUp().isDone(); });
  // Without the quit sequence (the program ended before a window attached)
  // the coding sessions still end while the loop runs.
  {
    auto sessions = conc::spawn(state.mainExecutor(), state.flows().quit.shutDownAgents(std::chrono::seconds(5)));
    pumpUntil([&] { return sessions.isDone(); });
  }
  // A load under way and the live figures' poll (which sleeps on the main
  // executor) end while the loop still runs; the load first, as it starts
  // the poll.
  for (const auto* slot : {&state.tasks.loadTask, &state.tasks.metricsTask}) {
    if (const auto task = (*slot)()) {
      task->cancel();
      pumpUntil([&] { return task->isDone(); });
    }
  }
  if (const auto& engine = state.engine()) {
    auto stop = conc::spawn(conc::globalExecutor(), engine->stopAll());
    pumpUntil([&] { return stop.isDone(); });
  }
  if (const auto& server = state.server()) {
    auto stop = conc::spawn(state.mainExecutor(), server->stop());
    pumpUntil([&] { return stop.isDone(); });
  }
  QCoreApplication::processEvents();
}

}  // namespace OrvaneApp
