// The menu bar of a main window: File, View, Chat and Help, each command's
// presence and enabled state computed from the root state and the settings,
// and its action. The window binds its menus and their keys to this; a
// disabled command's action does nothing, so its key does nothing either.
#pragma once

#include <functional>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Orvane {
class AgentFlow;
class AppState;
class ChatFlow;
class LibraryFlow;
class TelemetryFlow;
}  // namespace Orvane

namespace OrvaneViews {

class FollowedBridges;
class StateBridges;

class MenuCommandsModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(bool isPowerMode READ isPowerMode NOTIFY changed)
  // The saved presets' names, in the saved order; empty outside power mode.
  Q_PROPERTY(QStringList presetNames READ presetNames NOTIFY changed)
  Q_PROPERTY(bool canMakeTextBigger READ canMakeTextBigger NOTIFY changed)
  Q_PROPERTY(bool canMakeTextSmaller READ canMakeTextSmaller NOTIFY changed)
  Q_PROPERTY(bool canUseActualSize READ canUseActualSize NOTIFY changed)
  Q_PROPERTY(bool canMakeWindowTextBigger READ canMakeWindowTextBigger NOTIFY changed)
  Q_PROPERTY(bool canMakeWindowTextSmaller READ canMakeWindowTextSmaller NOTIFY changed)
  Q_PROPERTY(bool canUseStandardWindowText READ canUseStandardWindowText NOTIFY changed)
  Q_PROPERTY(bool canExportChat READ canExportChat NOTIFY changed)
  Q_PROPERTY(bool canStopGenerating READ canStopGenerating NOTIFY changed)
  Q_PROPERTY(bool canRegenerateReply READ canRegenerateReply NOTIFY changed)
  Q_PROPERTY(bool canContinueReply READ canContinueReply NOTIFY changed)
  Q_PROPERTY(bool canCopyLastReply READ canCopyLastReply NOTIFY changed)
  Q_PROPERTY(bool canCreateSkill READ canCreateSkill NOTIFY changed)
  // [{id, title}] of the recent errors, newest first.
  Q_PROPERTY(QVariantList recentErrors READ recentErrors NOTIFY changed)
 public:
  // What other parts of the program provide; an unset one does nothing.
  struct Actions {
    std::function<void()> quickAsk;
    std::function<void()> exportDiagnostics;
    // "", "feature" or "problem".
    std::function<void(const QString& kind)> openFeedback;
    std::function<void()> quit;
  };

  // Most commands act on the chat flow; a new coding session starts through
  // the agent flow, a model file opens through the library flow and the
  // diagnostics are exported through the telemetry flow.
  MenuCommandsModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agentFlow,
                    Orvane::LibraryFlow& library, Orvane::TelemetryFlow& telemetry, Actions actions,
                    QObject* parent = nullptr);
  ~MenuCommandsModel() override;

  bool isPowerMode() const { return powerMode_; }
  QStringList presetNames() const { return presetNames_; }
  bool canMakeTextBigger() const { return flags_.textBigger; }
  bool canMakeTextSmaller() const { return flags_.textSmaller; }
  bool canUseActualSize() const { return flags_.actualSize; }
  bool canMakeWindowTextBigger() const { return flags_.scaleBigger; }
  bool canMakeWindowTextSmaller() const { return flags_.scaleSmaller; }
  bool canUseStandardWindowText() const { return flags_.standardScale; }
  bool canExportChat() const { return flags_.exportChat; }
  bool canStopGenerating() const { return flags_.stop; }
  bool canRegenerateReply() const { return flags_.regenerate; }
  bool canContinueReply() const { return flags_.continueReply; }
  bool canCopyLastReply() const { return flags_.copyLastReply; }
  bool canCreateSkill() const { return flags_.createSkill; }
  QVariantList recentErrors() const { return recentErrors_; }

  // File.
  Q_INVOKABLE void newChat(bool isPrivate);
  Q_INVOKABLE void newChatFromPreset(int index);
  Q_INVOKABLE void newCodingSession();
  Q_INVOKABLE void quickAsk();
  Q_INVOKABLE void openModelFile();
  // 0 Markdown, 1 JSON, 2 web page, 3 PDF.
  Q_INVOKABLE void exportChat(int format);
  Q_INVOKABLE void importChats();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void quit();
  // View.
  Q_INVOKABLE void makeTextBigger();
  Q_INVOKABLE void makeTextSmaller();
  Q_INVOKABLE void actualSize();
  Q_INVOKABLE void makeWindowTextBigger();
  Q_INVOKABLE void makeWindowTextSmaller();
  Q_INVOKABLE void standardWindowText();
  Q_INVOKABLE void showChat();
  Q_INVOKABLE void showCode();
  // Chat.
  Q_INVOKABLE void stopGenerating();
  Q_INVOKABLE void regenerateReply();
  Q_INVOKABLE void continueReply();
  Q_INVOKABLE void copyLastReply();
  Q_INVOKABLE void createSkill();
  // Help.
  Q_INVOKABLE void openHelp();
  Q_INVOKABLE void keyboardShortcuts();
  Q_INVOKABLE void openFeedback(const QString& kind);
  Q_INVOKABLE void copyRecentError(const QString& id);
  Q_INVOKABLE void clearRecentErrors();
  Q_INVOKABLE void exportDiagnostics();

 Q_SIGNALS:
  void changed();

 private:
  struct Flags {
    bool textBigger = false, textSmaller = false, actualSize = false, scaleBigger = false, scaleSmaller = false,
         standardScale = false, exportChat = false, stop = false, regenerate = false, continueReply = false,
         copyLastReply = false, createSkill = false;
    bool operator==(const Flags&) const = default;
  };
  void refresh();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  Orvane::AgentFlow& agentFlow_;
  Orvane::LibraryFlow& library_;
  Orvane::TelemetryFlow& telemetry_;
  Actions actions_;
  bool powerMode_ = false;
  QStringList presetNames_;
  Flags flags_;
  QVariantList recentErrors_;
  std::unique_ptr<FollowedBridges> agentBridge_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
