// The general page: the mode (which also starts or stops the local server),
// the use case, history and titles, the text-recognition language, the Quick
// Ask shortcut and its problem, the tray, opening at login, notifications,
// and deleting all saved chats behind a confirmation. The operations other
// areas own come in as seams; a missing one does nothing.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class ServerSwitch;
}

namespace OrvaneViews {

class GeneralSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  struct Seams {
    // Writes or removes the autostart entry; throws std::exception with
    // the file error's text when that fails.
    std::function<void(bool)> setOpenAtLogin;
    // Whether the autostart entry exists and is not hidden.
    std::function<bool()> opensAtLogin;
    // Why the chosen shortcut is not registered; nothing while it is.
    std::function<std::optional<std::string>()> hotKeyProblem;
    // Hands the history switch to the chat store (not awaited).
    std::function<void(bool)> applyHistoryEnabled;
    // Deletes every saved chat, keeping open private chats (not awaited).
    std::function<void()> deleteAllHistory;
    // The text-recognition languages; by default the installed ones.
    std::function<std::vector<std::string>()> recognitionLanguages;
  };

  // A change of mode goes to the server switch.
  GeneralSettingsModel(Orvane::AppState& state, Orvane::ServerSwitch& server, Seams seams, QObject* parent = nullptr);

  // The page was created anew: the login switch reads the system again.
  Q_INVOKABLE void appear();
  // "beginner" or "power".
  Q_INVOKABLE void setMode(const QString& mode);
  // "chat", "coding" or "both".
  Q_INVOKABLE void setUseCase(const QString& useCase);
  Q_INVOKABLE void setHistoryEnabled(bool on);
  Q_INVOKABLE void deleteAllHistory();
  // One of the items' values ("" for automatic).
  Q_INVOKABLE void setRecognitionLanguage(const QString& identifier);
  Q_INVOKABLE void setHotKeyEnabled(bool on);
  // A shortcut's stored id ("option+49" ...).
  Q_INVOKABLE void setHotKey(const QString& id);
  Q_INVOKABLE void changeLoginItem(bool on);
  // By name: "modelWrittenTitles", "groupActivity", "keepInMenuBar",
  // "notifyApprovals", "notifyQuestions", "notifyBackgroundOnly".
  Q_INVOKABLE void setSwitch(const QString& name, bool on);

 protected:
  QVariantMap compute() override;

 private:
  Orvane::ServerSwitch& serverSwitch_;
  Seams seams_;
  bool openAtLogin_ = false;
  std::optional<std::string> loginProblem_;
  std::vector<std::string> languages_;
};

}  // namespace OrvaneViews
