// Where a window keeps its workspace layout between launches: the settings
// key "orvane.ui.workspace" (this platform keeps no per-window state), with a
// guard that drops a layout with splits when the previous run ended within
// five seconds of restoring it, so a layout that crashes the program on
// restore is not restored again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <Orvane/state/Observation.hpp>
#include <Orvane/workspace/WorkspaceLayout.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <sys/SettingsStore.hpp>

namespace Orvane {

class WorkspaceModel;

namespace WorkspaceStorage {

inline constexpr std::string_view layoutKey = "orvane.ui.workspace";
inline constexpr std::string_view restoringKey = "orvane.ui.workspace.restoring";
inline constexpr std::chrono::seconds guardDuration{5};

// The stored bytes when they may be restored. With `checkInterrupted` and
// the guard set, the guard and the stored layout are removed and nothing is
// given; bytes that do not read as a layout give nothing; a layout whose root
// is a split sets the guard.
std::optional<sys::Data> restorableData(std::optional<sys::Data> bytes, sys::SettingsStore& defaults,
                                        bool checkInterrupted);

}  // namespace WorkspaceStorage

// Whether a window has restored its workspace in this run: only the first
// one tests the guard. One per run of the program, held by its owner.
struct WorkspaceRestoreRun {
  bool restored = false;
};

// A main window's side of the stored layout: restore when its main view is
// shown, save after every change of the layout.
class WorkspaceWindowStore {
 public:
  WorkspaceWindowStore(sys::SettingsStore& defaults, WorkspaceRestoreRun& run, conc::Clock& clock,
                       conc::Executor& mainExecutor);
  ~WorkspaceWindowStore();
  WorkspaceWindowStore(const WorkspaceWindowStore&) = delete;
  WorkspaceWindowStore& operator=(const WorkspaceWindowStore&) = delete;

  // Restores into the model (terminal tabs kept only in power mode); while
  // the guard is set afterwards, removes it 5 seconds later on the main
  // executor, or at once when this store goes first.
  void restore(WorkspaceModel& model, bool powerMode);
  // Writes the layout under the shared key (removes the key when it cannot
  // be encoded).
  void save(const WorkspaceLayoutState& layout);
  // From now on saves the model's layout after every change of it (the
  // model must outlive this store).
  void follow(WorkspaceModel& model);

 private:
  struct Pending;
  sys::SettingsStore& defaults_;
  WorkspaceRestoreRun& run_;
  conc::Clock& clock_;
  conc::Executor& mainExecutor_;
  std::shared_ptr<Pending> pending_;
  std::optional<WorkspaceLayoutState> lastSaved_;
  ObservationRegistrar::Token following_;
};

}  // namespace Orvane
