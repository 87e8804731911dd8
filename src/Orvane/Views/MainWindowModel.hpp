// The view model of one main window: its chat screen and the toolbar's
// "Open Model…", which asks the root state to choose a model file, with the
// model's name and the Load button of an opened model that is not loaded.
#pragma once

#include <memory>

#include <QObject>

#include <Orvane/Views/ChatScreenModels.hpp>
#include <Orvane/Views/StateBridge.hpp>

namespace OrvaneViews {

class MainWindowModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(OrvaneViews::ChatScreenModel* chatScreen READ chatScreen CONSTANT)
  Q_PROPERTY(QString modelTitle READ modelTitle NOTIFY modelChanged)
  Q_PROPERTY(bool canLoadModel READ canLoadModel NOTIFY modelChanged)
 public:
  MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent = nullptr);
  ~MainWindowModel() override;

  ChatScreenModel* chatScreen() { return &chatScreen_; }
  // The model being loaded, the loaded chat model, else the opened one.
  QString modelTitle() const { return modelTitle_; }
  // An opened model that is neither loaded nor loading.
  bool canLoadModel() const { return canLoadModel_; }
  Q_INVOKABLE void openModel();
  Q_INVOKABLE void loadModel();
  // Ctrl+Q: the program decides how to quit.
  Q_INVOKABLE void quit() { Q_EMIT quitRequested(); }

 Q_SIGNALS:
  void quitRequested();
  void modelChanged();

 private:
  void refresh();

  Orvane::AppState& state_;
  ChatScreenModel chatScreen_;
  QString modelTitle_;
  bool canLoadModel_ = false;
  std::unique_ptr<StateBridge> bridge_;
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
