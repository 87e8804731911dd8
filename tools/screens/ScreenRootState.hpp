// What a group of screens renders over: a root state of its own in a folder
// (settings, a main executor and a manual clock, onboarding done), and the
// light or dark look applied to the palette and the appearance.
#pragma once

#include <filesystem>
#include <memory>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/AppSettings.hpp>

namespace Orvane {
class AppState;
}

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

}  // namespace screenstate
