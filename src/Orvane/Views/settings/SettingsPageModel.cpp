#include <Orvane/Views/settings/SettingsPageModel.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

SettingsPageModel::SettingsPageModel(Orvane::AppState& state, QObject* parent) : QObject(parent), state_(state) {}

SettingsPageModel::~SettingsPageModel() = default;

void SettingsPageModel::startWatching() {
  // Each bridge runs the whole computation so that it records its own reads.
  const auto update = [this] {
    auto next = compute();
    if (next == view_) return;
    view_ = std::move(next);
    Q_EMIT changed();
  };
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), update);
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), update);
  stateBridge_->refresh();
  settingsBridge_->refresh();
}

void SettingsPageModel::refresh() {
  if (stateBridge_) stateBridge_->refresh();
  if (settingsBridge_) settingsBridge_->refresh();
}

}  // namespace OrvaneViews

#include "moc_SettingsPageModel.cpp"
