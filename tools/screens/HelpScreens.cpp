#include "HelpScreens.hpp"

#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/AppearanceModel.hpp>
#include <Orvane/Views/HelpModel.hpp>
#include <Orvane/Views/MainWindowModel.hpp>

namespace helpscreens {

namespace fs = std::filesystem;

int helpScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "help";
  fs::create_directories(folder);
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  auto state = Orvane::AppState::make(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  settings.mode.set(Orvane::AppMode::power);

  struct Screen {
    const char* name;
    const char* topic;
    const char* query;
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    auto& look = Orvane::AppearanceModel::shared();
    look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
    look.setIncreaseContrast(false);
    look.applyToApp();
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const Screen& screen : {Screen{"help-topic", "chat", ""}, Screen{"help-no-results", "chat", "zzqx"},
                                 Screen{"help-shortcuts", "shortcuts", ""}}) {
      state->links.helpTopicID.set(screen.topic);
      OrvaneViews::HelpModel model(*state);
      model.setQuery(screen.query);
      QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/HelpWindow.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      if (!window) {
        std::cerr << screen.name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      window->setProperty("help", QVariant::fromValue<QObject*>(&model));
      if (!grab(*window, output / (std::string(screen.name) + suffix))) ++failures;
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  main.runUntilIdle();
  return failures;
}

}  // namespace helpscreens
