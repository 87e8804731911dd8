/*
 * Keeps one process-wide table from class name to trampoline, with both functions taking its lock
 * for each access.
 */
#include <LMCommon/models/ModelFactoryTrampoline.hpp>

#include <map>
#include <mutex>

namespace LMCommon {

namespace {
// Stands in for the run-time class lookup of platforms that have one.
struct TrampolineClasses {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const ModelFactoryTrampoline>> byName;
};

// Being made on first use, the table is ready even when start-up code registers before other
// statics are built.
TrampolineClasses& trampolineClasses() {
  static TrampolineClasses classes;
  return classes;
}
}  // namespace

void registerModelFactoryTrampoline(const std::string& className,
                                    std::shared_ptr<const ModelFactoryTrampoline> trampoline) {
  auto& classes = trampolineClasses();
  std::lock_guard guard(classes.lock);
  if (trampoline)
    classes.byName[className] = std::move(trampoline);
  else
    classes.byName.erase(className);
}

std::shared_ptr<const ModelFactoryTrampoline> modelFactoryTrampoline(const std::string& className) {
  auto& classes = trampolineClasses();
  std::lock_guard guard(classes.lock);
  auto it = classes.byName.find(className);
  // The returned pointer shares ownership, so it stays usable after its name is replaced or
  // removed.
  return it == classes.byName.end() ? nullptr : it->second;
}

}  // namespace LMCommon
