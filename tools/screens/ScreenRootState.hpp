// What a group of screens renders over: a root state of its own in a folder
// (settings, a main executor and a manual clock, onboarding done), and the
// light or dark look applied to the palette and the appearance.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QVariantMap>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/AppSettings.hpp>

namespace Orvane {
class AppState;
}

class QQmlComponent;
class QQuickWindow;

namespace screenstate {

struct ScreenRootState {
  explicit ScreenRootState(const std::filesystem::path& folder);
  ScreenRootState(const ScreenRootState&) = delete;
  ScreenRootState& operator=(const ScreenRootState&) = delete;

  sys::SettingsStore defaults;
  Orvane::AppSettings settings;
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
};

void applyScreenLook(bool dark);

// Makes the window of `component` with `properties`, grabs it into `file`
// and closes it again; false, with the reason on the error stream, when the
// window could not be made or grabbed.
bool grabComponent(QQmlComponent& component, const QVariantMap& properties, const std::string& name,
                   const std::filesystem::path& file,
                   const std::function<bool(QQuickWindow&, const std::filesystem::path&)>& grab);

}  // namespace screenstate
