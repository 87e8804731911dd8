// The view model of one main window: its chat screen and the toolbar's
// "Open Model…", which asks the root state to choose a model file.
#pragma once

#include <QObject>

#include <Orvane/Views/ChatScreenModels.hpp>

namespace OrvaneViews {

class MainWindowModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(OrvaneViews::ChatScreenModel* chatScreen READ chatScreen CONSTANT)
 public:
  MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent = nullptr);

  ChatScreenModel* chatScreen() { return &chatScreen_; }
  Q_INVOKABLE void openModel();
  // Ctrl+Q: the program decides how to quit.
  Q_INVOKABLE void quit() { Q_EMIT quitRequested(); }

 Q_SIGNALS:
  void quitRequested();

 private:
  Orvane::AppState& state_;
  ChatScreenModel chatScreen_;
};

// The palette the windows read: the theme's colours, light or dark, standard
// or high contrast. `applyPalette` sets the application's (the application's
// look calls it on every change); `paintWindow` hands it to a window made
// from QML, whose controls otherwise keep their style's own palette.
void applyPalette(bool dark, bool highContrast = false);
void paintWindow(QObject* window);

// Where the QML module Orvane.Views is found (add to an engine's import path).
inline constexpr const char* qmlImportPath = "qrc:/qt/qml";

}  // namespace OrvaneViews
