/*
 * Supplies what groups of screens have in common: a root state in a folder, the light or dark
 * look, a guard that redirects environment variables, and a helper that makes, grabs and closes
 * one window. The look and the environment belong to the whole process, so they affect whatever is
 * rendered next, not just the caller's objects.
 */
#include "ScreenRootState.hpp"

#include <cstdlib>
#include <iostream>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQuickWindow>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>

namespace screenstate {

namespace fs = std::filesystem;

namespace {

// Hands its argument back so that it can run inside the initializer list: the folder then exists
// before the settings store is opened in it.
const fs::path& withModelsFolder(const fs::path& folder) {
  fs::create_directories(folder / "models");
  return folder;
}

}  // namespace

// The members are declared in the order they depend on each other. The executor and the clock are
// ready when the body builds `state`, and `state`, declared last, is destroyed first.
ScreenRootState::ScreenRootState(const fs::path& folder, std::shared_ptr<ChatKit::MemoryStore> memories)
    : defaults(withModelsFolder(folder) / "settings.json"), settings(defaults) {
  settings.onboardingStep.set("done");
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .memories = std::move(memories),
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
}

// The look stays in force until the next call. Increased contrast is switched off so that an
// earlier choice can't alter the pictures.
void applyScreenLook(bool dark) {
  OrvaneViews::applyPalette(dark);
  auto& look = Orvane::AppearanceModel::shared();
  look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
  look.setIncreaseContrast(false);
  look.applyToApp();
}

namespace {

// Returns a copy, as a later setenv may invalidate the pointer; no value means the variable was
// unset.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnvironmentValue(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

// The old values are read in the initializer list, before the body overwrites them. The folders
// named here are not created.
ScreenPrivateHome::ScreenPrivateHome(const fs::path& folder)
    : config_(environmentValue("XDG_CONFIG_HOME")),
      store_(environmentValue("ORVANE_SECRET_STORE")),
      home_(environmentValue("HOME")),
      data_(environmentValue("XDG_DATA_HOME")) {
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("ORVANE_SECRET_STORE", "file", 1);
  ::setenv("HOME", (folder / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
}

// Objects that overlap must end in reverse order, or an older one's values would be put back too
// early.
ScreenPrivateHome::~ScreenPrivateHome() {
  restoreEnvironmentValue("XDG_CONFIG_HOME", config_);
  restoreEnvironmentValue("ORVANE_SECRET_STORE", store_);
  restoreEnvironmentValue("HOME", home_);
  restoreEnvironmentValue("XDG_DATA_HOME", data_);
}

bool grabComponent(QQmlComponent& component, const QVariantMap& properties, const std::string& name,
                   const fs::path& file, const std::function<bool(QQuickWindow&, const fs::path&)>& grab) {
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(properties)));
  bool grabbed = false;
  if (!window) {
    std::cerr << name << ": " << component.errorString().toStdString() << "\n";
  } else {
    grabbed = grab(*window, file);
  }
  // Done on both paths, and harmless for a null window. The objects in `properties` must live
  // until here.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return grabbed;
}

}  // namespace screenstate
