/*
 * Reruns a refresh callback when a property that its last run read is announced as changed.
 */
#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

StateBridge::StateBridge(Orvane::ObservationRegistrar& registrar, std::function<void()> refresh)
    : registrar_(registrar), refresh_(std::move(refresh)) {
  // Only subscribes: watched_ is empty until the first refresh(), so earlier announcements do
  // nothing.
  token_ = registrar_.observe([this](std::string_view property) { announced(property); });
}

void StateBridge::refresh() {
  // A refresh that writes a property it reads must not start itself again.
  if (refreshing_) return;
  refreshing_ = true;
  std::set<std::string> watched;
  try {
    for (const auto& [registrar, name] : Orvane::ObservationTracking::track(refresh_)) {
      if (registrar == &registrar_) watched.insert(name);
    }
  } catch (...) {
    // Without this reset, one throwing refresh would block all later ones. watched_ keeps the
    // previous set.
    refreshing_ = false;
    throw;
  }
  watched_ = std::move(watched);
  refreshing_ = false;
}

void StateBridge::announced(std::string_view property) {
  if (watched_.contains(std::string(property))) refresh();
}

}  // namespace OrvaneViews
