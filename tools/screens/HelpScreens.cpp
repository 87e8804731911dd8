/*
 * Opens the help window on three fixtures, in light and in dark, and saves a picture of each. The
 * renders share one root state: each sets its topic there, builds a new help model on it and hands
 * that model to a new window. A window that cannot be created or grabbed adds to the returned
 * count, and the loop goes on.
 */
#include "HelpScreens.hpp"

#include "ScreenRootState.hpp"

#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/HelpModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>

namespace helpscreens {

namespace fs = std::filesystem;

int helpScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "help";
  fs::create_directories(folder);
  screenstate::ScreenRootState root(folder);
  auto& state = root.state;
  root.settings.mode.set(Orvane::AppMode::power);

  struct Screen {
    const char* name;
    const char* topic;
    const char* query;
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const Screen& screen : {Screen{"help-topic", "chat", ""}, Screen{"help-no-results", "chat", "zzqx"},
                                 Screen{"help-shortcuts", "shortcuts", ""}}) {
      state->links.helpTopicID.set(screen.topic);
      OrvaneViews::HelpModel model(*state);
      // The topic goes through the shared state, but the search text belongs to this model and
      // ends with it.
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
      // Closed here and not at the end of the scope, so that the deletions it posts are carried
      // out by the next line while the model still exists.
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  root.main.runUntilIdle();
  return failures;
}

}  // namespace helpscreens
