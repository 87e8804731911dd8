// What a group of screens renders over: a root state of its own in a folder
// (settings, a main executor and a manual clock, onboarding done), and the
// light or dark look applied to the palette and the appearance.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QVariantMap>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/settings/AppSettings.hpp>

namespace Orvane {
class AppState;
}
namespace ChatKit {
class MemoryStore;
}

class QQmlComponent;
class QQuickWindow;

namespace screenstate {

struct ScreenRootState {
  // With `memories`, the state holds that memory store.
  explicit ScreenRootState(const std::filesystem::path& folder,
                           std::shared_ptr<ChatKit::MemoryStore> memories = nullptr);
  ScreenRootState(const ScreenRootState&) = delete;
  ScreenRootState& operator=(const ScreenRootState&) = delete;

  sys::SettingsStore defaults;
  Orvane::AppSettings settings;
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
};

void applyScreenLook(bool dark);

// While it lives, secrets (the Hugging Face token, web-search keys) are read
// from a file store under `folder`, and the home folder and the data folder
// (skills, commands, agents) lie under it too, never the user's own; then
// the variables it changed are restored.
class ScreenPrivateHome {
 public:
  explicit ScreenPrivateHome(const std::filesystem::path& folder);
  ~ScreenPrivateHome();
  ScreenPrivateHome(const ScreenPrivateHome&) = delete;
  ScreenPrivateHome& operator=(const ScreenPrivateHome&) = delete;

 private:
  std::optional<std::string> config_;
  std::optional<std::string> store_;
  std::optional<std::string> home_;
  std::optional<std::string> data_;
};

// Makes the window of `component` with `properties`, grabs it into `file`
// and closes it again; false, with the reason on the error stream, when the
// window could not be made or grabbed.
bool grabComponent(QQmlComponent& component, const QVariantMap& properties, const std::string& name,
                   const std::filesystem::path& file,
                   const std::function<bool(QQuickWindow&, const std::filesystem::path&)>& grab);

}  // namespace screenstate
