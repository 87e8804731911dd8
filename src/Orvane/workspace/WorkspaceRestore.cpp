/*
 * Reads the saved layout from the settings into a model, writes later changes back, and manages a
 * flag that marks a restore still on trial. `restore` passes the stored bytes through
 * `restorableData`, which may raise the flag, and then schedules its removal. The timer task and
 * the store's destructor share a `Pending`, and whichever comes first removes the flag. `follow`
 * observes the model and saves each layout that differs from the last one saved.
 */
#include <Orvane/workspace/WorkspaceRestore.hpp>

#include <Orvane/workspace/WorkspaceLayoutCoding.hpp>
#include <Orvane/workspace/WorkspaceModel.hpp>

#include <mutex>

namespace Orvane {

namespace {

const std::string& layoutKeyText() {
  static const std::string key(WorkspaceStorage::layoutKey);
  return key;
}
const std::string& restoringKeyText() {
  static const std::string key(WorkspaceStorage::restoringKey);
  return key;
}

std::string storedBytesText(const sys::Data& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::optional<sys::Data> WorkspaceStorage::restorableData(std::optional<sys::Data> bytes, sys::SettingsStore& defaults,
                                                          bool checkInterrupted) {
  // Tested before the bytes are looked at, so a leftover guard is cleared even when no layout is
  // stored.
  if (checkInterrupted && defaults.boolean(restoringKeyText())) {
    defaults.remove(restoringKeyText());
    defaults.remove(layoutKeyText());
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  WorkspaceLayoutState layout;
  try {
    layout = decodeWorkspaceLayout(storedBytesText(*bytes));
  } catch (const OrvaneCore::DecodingError&) {
    return std::nullopt;
  }
  // Decoding serves only to validate and inspect the root; the caller gets the stored bytes
  // unchanged and decodes them again.
  if (layout.root.asSplit()) defaults.set(restoringKeyText(), true);
  return bytes;
}

// The pending removal of the guard: its timer, and whether it still has to run.
struct WorkspaceWindowStore::Pending {
  // Protects `timer` and `done`, which the destructor and the posted task may both touch.
  std::mutex mutex;
  conc::TimerId timer = 0;
  bool done = false;
};

WorkspaceWindowStore::WorkspaceWindowStore(sys::SettingsStore& defaults, WorkspaceRestoreRun& run, conc::Clock& clock,
                                           conc::Executor& mainExecutor)
    : defaults_(defaults), run_(run), clock_(clock), mainExecutor_(mainExecutor) {}

WorkspaceWindowStore::~WorkspaceWindowStore() {
  if (!pending_) return;
  bool removeNow = false;
  {
    std::lock_guard lock(pending_->mutex);
    if (!pending_->done) {
      // Cancelling may come too late for a task already posted; setting `done` under the lock
      // makes that task return.
      clock_.cancel(pending_->timer);
      pending_->done = true;
      removeNow = true;
    }
  }
  // A wait cut short still ends with the guard removed.
  if (removeNow) defaults_.remove(restoringKeyText());
}

void WorkspaceWindowStore::restore(WorkspaceModel& model, bool powerMode) {
  // Later windows of the same run pass false, otherwise a guard just set by the first window would
  // look like an interrupted run.
  const bool first = !run_.restored;
  run_.restored = true;
  auto candidate = defaults_.data(layoutKeyText());
  auto bytes = WorkspaceStorage::restorableData(std::move(candidate), defaults_, first);
  std::optional<std::string> text;
  if (bytes) text = storedBytesText(*bytes);
  model.restore(text, powerMode);
  // The flag is read back from the settings, so one set by another window counts too. `pending_`
  // is not reset afterwards, so a store schedules at most one removal.
  if (!defaults_.boolean(restoringKeyText()) || pending_) return;

  pending_ = std::make_shared<Pending>();
  std::weak_ptr<Pending> weak = pending_;
  sys::SettingsStore* defaults = &defaults_;
  conc::Executor* executor = &mainExecutor_;
  // Held until the timer id is stored, so a task that fires early waits before it marks the
  // removal done.
  std::lock_guard lock(pending_->mutex);
  pending_->timer = clock_.schedule(clock_.now() + WorkspaceStorage::guardDuration, [weak, defaults, executor] {
    executor->post([weak, defaults] {
      auto pending = weak.lock();
      if (!pending) return;  // the store went first and removed the guard itself
      {
        std::lock_guard lock(pending->mutex);
        if (pending->done) return;
        pending->done = true;
      }
      defaults->remove(restoringKeyText());
    });
  });
}

void WorkspaceWindowStore::follow(WorkspaceModel& model) {
  // Remembered before observing starts, so an unchanged layout is not written straight back.
  lastSaved_ = model.layout();
  following_ = model.registrar().observe([this, &model](std::string_view property) {
    // The registrar also announces `draggingTabID`, which is not saved.
    if (property != model.layout.name()) return;
    const auto& current = model.layout();
    if (lastSaved_ && current == *lastSaved_) return;
    lastSaved_ = current;
    save(current);
  });
}

void WorkspaceWindowStore::save(const WorkspaceLayoutState& layout) {
  std::string text;
  try {
    text = encodeWorkspaceLayout(layout);
  } catch (const std::exception&) {
    // Leaving the key would bring back an older layout at the next launch.
    defaults_.remove(layoutKeyText());
    return;
  }
  defaults_.set(layoutKeyText(), sys::Data(text.begin(), text.end()));
}

}  // namespace Orvane
