// The setup checklist kept up to date: the items the state already satisfies
// are added to the setting, and the check runs again whenever a property it
// read changes.
#include <Orvane/AppState.hpp>

#include <memory>

namespace Orvane {

void AppState::recordSetupItems(const std::set<OrvaneCore::SetupChecklist::Item>& items) {
  auto checklist = services_.settings.setupChecklist();
  const auto before = checklist.done.size();
  checklist.done.insert(items.begin(), items.end());
  // Saved only when something was added.
  if (checklist.done.size() != before) services_.settings.setupChecklist.set(std::move(checklist));
}

void AppState::trackSetupItems() {
  setupTracking_.clear();
  const auto& satisfied = services_.hooks.satisfiedSetupItems;
  if (!satisfied) return;
  std::set<OrvaneCore::SetupChecklist::Item> items;
  const auto reads = ObservationTracking::track([&] { items = satisfied(); });
  recordSetupItems(items);
  // One more run after the first change of anything read; the run tracks anew.
  auto pending = std::make_shared<bool>(false);
  for (ObservationRegistrar* registrar : {&registrar_, &services_.settings.registrar()}) {
    std::set<std::string> names;
    for (const auto& [owner, name] : reads) {
      if (owner == registrar) names.insert(name);
    }
    if (names.empty()) continue;
    std::weak_ptr<AppState> weak = weak_from_this();
    setupTracking_.push_back(registrar->observe([weak, names, pending, this](std::string_view property) {
      if (*pending || !names.contains(std::string(property))) return;
      *pending = true;
      services_.mainExecutor.post([weak] {
        if (const auto self = weak.lock()) self->trackSetupItems();
      });
    }));
  }
}

}  // namespace Orvane
