// The setup checklist kept up to date: the items the state already satisfies
// are added to the setting, and the check runs again whenever a property it
// read changes.
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <map>
#include <memory>

namespace Orvane {

void LaunchFlow::recordSetupItems(const std::set<OrvaneCore::SetupChecklist::Item>& items) {
  auto checklist = state_.services().settings.setupChecklist();
  const auto before = checklist.done.size();
  checklist.done.insert(items.begin(), items.end());
  // Saved only when something was added.
  if (checklist.done.size() != before) state_.services().settings.setupChecklist.set(std::move(checklist));
}

void LaunchFlow::trackSetupItems() {
  setupTracking_.clear();
  std::set<OrvaneCore::SetupChecklist::Item> items;
  const auto reads = ObservationTracking::track([&] { items = state_.flows().chat.setupChecklistProgress(); });
  recordSetupItems(items);
  // One more run after the first change of anything read; the run tracks
  // anew. The check reads the root state, the settings, agent controllers
  // and the server's owner: each registrar read is observed.
  std::map<const ObservationRegistrar*, std::set<std::string>> byRegistrar;
  for (const auto& [owner, name] : reads) byRegistrar[owner].insert(name);
  auto pending = std::make_shared<bool>(false);
  for (const auto& [owner, names] : byRegistrar) {
    // Read a moment ago on this executor, so still alive; the token holds the
    // observers weakly and outlives nothing.
    auto* registrar = const_cast<ObservationRegistrar*>(owner);
    std::weak_ptr<AppState> weak = state_.weak_from_this();
    setupTracking_.push_back(registrar->observe([weak, names, pending, this](std::string_view property) {
      if (*pending || !names.contains(std::string(property))) return;
      *pending = true;
      state_.services().mainExecutor.post([weak] {
        if (const auto self = weak.lock()) self->flows().launch.trackSetupItems();
      });
    }));
  }
}

}  // namespace Orvane
