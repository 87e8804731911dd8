// Handles of the root state's running asynchronous work, kept so that it can
// be cancelled or replaced. Two handles are equal when they are of the same
// task.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>

#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

using TaskSlot = std::optional<conc::TaskHandle<void>>;

struct StoppingTurn {
  UUID id;
  conc::TaskHandle<void> task;
};

struct TasksState {
  explicit TasksState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<TaskSlot> generationTask{registrar, "generationTask"};
  std::optional<StoppingTurn> stoppingTurn;
  TaskSlot titleTask;
  TaskSlot followUpTask;
  Observed<TaskSlot> loadTask{registrar, "loadTask"};
  Observed<TaskSlot> metricsTask{registrar, "metricsTask"};
  TaskSlot benchmarkTask;
  Observed<TaskSlot> commandModelTask{registrar, "commandModelTask"};
  Observed<std::map<UUID, conc::TaskHandle<void>>> attachTasks{registrar, "attachTasks"};
  std::map<UUID, conc::TaskHandle<void>> memoryIdleTasks;
  // The running import of chats, and what cancels it between two chats.
  TaskSlot chatImportTask;
  std::optional<conc::CancellationToken> chatImportCancel;
  std::unordered_map<OrvaneCore::OrvaneModelID, conc::TaskHandle<EngineKit::LoadedModel>> helperLoads;
};

}  // namespace Orvane
