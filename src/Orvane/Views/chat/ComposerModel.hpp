// The message composer's view model: the message being written and the
// composer's own state (suggestion highlight, the text at which the lists
// were closed, the drop highlight, whether the text came from a link, focus),
// and everything the rows show, derived from the root state: the banners and
// placeholder, the attachment chips, the suggestion lists, the agent controls
// and the input row's buttons. Keys, drops and pastes come in from the view
// and are decided here; QML only draws the rows and forwards events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <OrvaneCore/composer/SlashCommand.hpp>
#include <OrvaneCore/composer/SuggestionSelection.hpp>
#include <OrvaneCore/ids/UUID.hpp>

#include <Orvane/state/Observation.hpp>
#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/Views/empty/ComposerActions.hpp>

class QMimeData;

namespace Orvane {
class AgentController;
class AgentFlow;
class AppState;
class ChatFlow;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class ComposerModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool fromLink READ fromLink NOTIFY textChanged)
  Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)
  Q_PROPERTY(bool dropTargeted READ dropTargeted NOTIFY dropTargetedChanged)
  Q_PROPERTY(bool hasContent READ hasContent NOTIFY viewChanged)
  Q_PROPERTY(QString placeholder READ placeholder NOTIFY viewChanged)
  // Row 1: the agent's folder bar and hooks notice (slots), or the
  // folder-missing banner (the project's name; empty when hidden).
  Q_PROPERTY(bool showsAgentBar READ showsAgentBar NOTIFY viewChanged)
  Q_PROPERTY(QString folderMissingName READ folderMissingName NOTIFY viewChanged)
  Q_PROPERTY(QString folderMissingPath READ folderMissingPath NOTIFY viewChanged)
  // Rows 2 to 7: each banner's text, empty while it is hidden.
  Q_PROPERTY(QString codingUnavailableText READ codingUnavailableText NOTIFY viewChanged)
  Q_PROPERTY(QString codingButtonTitle READ codingButtonTitle NOTIFY viewChanged)
  Q_PROPERTY(QString agentNotice READ agentNotice NOTIFY viewChanged)
  Q_PROPERTY(QString upgradeText READ upgradeText NOTIFY viewChanged)
  Q_PROPERTY(bool canSwitchUpgrade READ canSwitchUpgrade NOTIFY viewChanged)
  Q_PROPERTY(QString documentText READ documentText NOTIFY viewChanged)
  Q_PROPERTY(int documentPercent READ documentPercent NOTIFY viewChanged)
  Q_PROPERTY(QString readingText READ readingText NOTIFY viewChanged)
  Q_PROPERTY(bool readingStoppable READ readingStoppable NOTIFY viewChanged)
  // Row 8: one map per chip (id, filename, url, note, detail, help,
  // maxTextWidth, isPicture, symbol, fill, removeHelp).
  Q_PROPERTY(QVariantList attachments READ attachments NOTIFY viewChanged)
  // Rows 9 and 10: one map per row (title, detail, badge, symbol, index,
  // highlighted); row 10 holds the built-in commands, else the mentions.
  Q_PROPERTY(QVariantList commandRows READ commandRows NOTIFY viewChanged)
  Q_PROPERTY(QVariantList listRows READ listRows NOTIFY viewChanged)
  Q_PROPERTY(int highlightedIndex READ highlightedIndex NOTIFY viewChanged)
  // Row 11.
  Q_PROPERTY(bool showsAgentControls READ showsAgentControls NOTIFY viewChanged)
  Q_PROPERTY(bool showsCodeControls READ showsCodeControls NOTIFY viewChanged)
  Q_PROPERTY(QString shellLabel READ shellLabel NOTIFY viewChanged)
  Q_PROPERTY(QString shellHelp READ shellHelp NOTIFY viewChanged)
  Q_PROPERTY(QVariantList shellChoices READ shellChoices NOTIFY viewChanged)
  Q_PROPERTY(bool planOn READ planOn NOTIFY viewChanged)
  Q_PROPERTY(bool planEnabled READ planEnabled NOTIFY viewChanged)
  Q_PROPERTY(bool showsAgentMenu READ showsAgentMenu NOTIFY viewChanged)
  Q_PROPERTY(QString agentLabel READ agentLabel NOTIFY viewChanged)
  Q_PROPERTY(QVariantList agentChoices READ agentChoices NOTIFY viewChanged)
  Q_PROPERTY(bool showsReasoningMenu READ showsReasoningMenu NOTIFY viewChanged)
  Q_PROPERTY(QString reasoningLabel READ reasoningLabel NOTIFY viewChanged)
  // Row 12: "attach", "nameFiles" or "" for none.
  Q_PROPERTY(QString leadingButton READ leadingButton NOTIFY viewChanged)
  Q_PROPERTY(bool attachEnabled READ attachEnabled NOTIFY viewChanged)
  Q_PROPERTY(QString attachHelp READ attachHelp NOTIFY viewChanged)
  Q_PROPERTY(bool showsQueue READ showsQueue NOTIFY viewChanged)
  Q_PROPERTY(QString queueHelp READ queueHelp NOTIFY viewChanged)
  Q_PROPERTY(QString queueLabel READ queueLabel NOTIFY viewChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY viewChanged)
  Q_PROPERTY(bool fieldEnabled READ fieldEnabled NOTIFY viewChanged)
 public:
  // The chat flow's send and turn rule; an unset one is the root state's own.
  using Actions = ComposerActions;

  // What one suggestion row stands for.
  struct Suggestion {
    enum class Kind { command, builtIn, mention } kind = Kind::command;
    std::optional<AgentKit::CustomCommand> command;
    OrvaneCore::SlashCommandKind builtIn = OrvaneCore::SlashCommandKind::new_;
    std::optional<Orvane::MentionCandidate> mention;
  };

  // All the rows derive from the root state and the fields here.
  struct View {
    bool hasContent = false;
    QString placeholder;
    bool showsAgentBar = false;
    QString folderMissingName, folderMissingPath;
    QString codingUnavailableText, codingButtonTitle;
    QString agentNotice;
    QString upgradeText;
    bool canSwitchUpgrade = false;
    QString documentText;
    int documentPercent = 0;
    QString readingText;
    bool readingStoppable = false;
    QVariantList attachments;
    QVariantList commandRows, listRows;
    int highlightedIndex = -1;
    bool showsAgentControls = false, showsCodeControls = false;
    QString shellLabel, shellHelp;
    QVariantList shellChoices;
    bool planOn = false, planEnabled = false;
    bool showsAgentMenu = false;
    QString agentLabel;
    QVariantList agentChoices;
    bool showsReasoningMenu = false;
    QString reasoningLabel;
    QString leadingButton;
    bool attachEnabled = false;
    QString attachHelp;
    bool showsQueue = false;
    QString queueHelp, queueLabel;
    bool busy = false, canSend = false, fieldEnabled = false;
    bool operator==(const View&) const = default;
  };

  // The composer sends through the chat flow, asks the agent flow about the
  // coding model and loads an upgraded model through the load road.
  ComposerModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agent, Orvane::LoadRoad& loading,
                Actions actions = {}, QObject* parent = nullptr);
  ~ComposerModel() override;

  QString text() const { return text_; }
  void setText(const QString& text);
  bool fromLink() const { return fromLink_; }
  bool focused() const { return focused_; }
  void setFocused(bool focused);
  bool dropTargeted() const { return dropTargeted_; }
  const std::optional<std::string>& dismissedText() const { return dismissedText_; }

  const View& view() const { return view_; }
  bool hasContent() const { return view_.hasContent; }
  QString placeholder() const { return view_.placeholder; }
  bool showsAgentBar() const { return view_.showsAgentBar; }
  QString folderMissingName() const { return view_.folderMissingName; }
  QString folderMissingPath() const { return view_.folderMissingPath; }
  QString codingUnavailableText() const { return view_.codingUnavailableText; }
  QString codingButtonTitle() const { return view_.codingButtonTitle; }
  QString agentNotice() const { return view_.agentNotice; }
  QString upgradeText() const { return view_.upgradeText; }
  bool canSwitchUpgrade() const { return view_.canSwitchUpgrade; }
  QString documentText() const { return view_.documentText; }
  int documentPercent() const { return view_.documentPercent; }
  QString readingText() const { return view_.readingText; }
  bool readingStoppable() const { return view_.readingStoppable; }
  QVariantList attachments() const { return view_.attachments; }
  QVariantList commandRows() const { return view_.commandRows; }
  QVariantList listRows() const { return view_.listRows; }
  int highlightedIndex() const { return view_.highlightedIndex; }
  bool showsAgentControls() const { return view_.showsAgentControls; }
  bool showsCodeControls() const { return view_.showsCodeControls; }
  QString shellLabel() const { return view_.shellLabel; }
  QString shellHelp() const { return view_.shellHelp; }
  QVariantList shellChoices() const { return view_.shellChoices; }
  bool planOn() const { return view_.planOn; }
  bool planEnabled() const { return view_.planEnabled; }
  bool showsAgentMenu() const { return view_.showsAgentMenu; }
  QString agentLabel() const { return view_.agentLabel; }
  QVariantList agentChoices() const { return view_.agentChoices; }
  bool showsReasoningMenu() const { return view_.showsReasoningMenu; }
  QString reasoningLabel() const { return view_.reasoningLabel; }
  QString leadingButton() const { return view_.leadingButton; }
  bool attachEnabled() const { return view_.attachEnabled; }
  QString attachHelp() const { return view_.attachHelp; }
  bool showsQueue() const { return view_.showsQueue; }
  QString queueHelp() const { return view_.queueHelp; }
  QString queueLabel() const { return view_.queueLabel; }
  bool busy() const { return view_.busy; }
  bool canSend() const { return view_.canSend; }
  bool fieldEnabled() const { return view_.fieldEnabled; }

  // The suggestion sources for the current text (empty while dismissed).
  std::vector<AgentKit::CustomCommand> commandSuggestions() const;
  std::vector<OrvaneCore::SlashCommandKind> builtInSuggestions() const;
  std::optional<std::string> mentionQuery() const;
  std::vector<Orvane::MentionCandidate> mentionCandidates() const;
  // Custom rows, then built-in rows; the mentions only when both are empty.
  std::vector<Suggestion> suggestions() const;
  std::int64_t suggestionCount() const { return static_cast<std::int64_t>(suggestions().size()); }

  void applyCommand(const AgentKit::CustomCommand& command);
  void applyBuiltIn(OrvaneCore::SlashCommandKind kind);
  void applyMention(const Orvane::MentionCandidate& candidate);

  // Send, queue and the field's submit.
  Q_INVOKABLE void submit();
  // The stop button.
  Q_INVOKABLE void stop();
  // Escape that no list took, and Ctrl+.: stops unless an approval waits.
  Q_INVOKABLE void stopFromKeyboard();
  // Return: true when the key was taken. A key that arrives during an
  // unfinished input-method composition is taken and does nothing: it
  // neither sends the half-typed message nor breaks the line.
  Q_INVOKABLE bool returnPressed(bool shift, bool composing);
  // "up", "down", "tab", "escape" (Escape runs the stop when no list takes
  // it): true when the key was taken.
  Q_INVOKABLE bool keyPressed(const QString& key);
  // A click on a suggestion row.
  Q_INVOKABLE void applySuggestion(int index);

  // Banners.
  Q_INVOKABLE void dismissNotice();
  Q_INVOKABLE void switchToUpgrade();
  Q_INVOKABLE void keepCurrentModel();
  Q_INVOKABLE void locateFolder();
  Q_INVOKABLE void useCodingModel();
  Q_INVOKABLE void cancelReading();
  Q_INVOKABLE void removeAttachment(const QString& id);

  // Agent controls; an empty reasoning raw value is the model's default, an
  // empty agent name the plain agent.
  Q_INVOKABLE void chooseShellMode(const QString& raw);
  Q_INVOKABLE void setPlanMode(bool on);
  Q_INVOKABLE void chooseAgent(const QString& name);
  Q_INVOKABLE void chooseReasoning(const QString& raw);

  // The leading button: the attach panel in a chat, the name-files panel in
  // a coding session.
  Q_INVOKABLE void leadingButtonClicked();

  // Drags and drops of file URLs onto the composer; false: refused.
  Q_INVOKABLE void dragEntered(const QList<QUrl>& urls);
  Q_INVOKABLE void dragEnded();
  Q_INVOKABLE bool dropURLs(const QList<QUrl>& urls);
  bool drop(const QMimeData& data);
  // The paste command: true when the clipboard held files or a picture (they
  // are handled here), false to leave a paste of text to the field.
  Q_INVOKABLE bool pasteFromClipboard();
  bool paste(const QMimeData& data);

  // Shift+Return and the like: a line break at the end of the text.
  Q_INVOKABLE void appendLineBreak();

 Q_SIGNALS:
  void textChanged();
  void focusedChanged();
  void dropTargetedChanged();
  void viewChanged();
  // The field is to take the keyboard focus; with `caretToEnd` the
  // insertion point goes to the end of the text.
  void focusRequested(bool caretToEnd);

 private:
  void refresh();
  View compute();
  void observe(Orvane::ObservationRegistrar& registrar, Orvane::ObservationRegistrar::Token& token);
  void requestFocus(bool caretToEnd);
  void takeOverDeepLinkDraft();
  void handleAttachedURLs(const std::vector<std::filesystem::path>& files);
  bool canStart() const;
  bool canQueue() const;
  bool isBusy() const;
  bool runSlashCommand(const std::string& text);
  bool hasContentNow() const;

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  Orvane::AgentFlow& agentFlow_;
  Orvane::LoadRoad& loading_;
  Actions actions_;
  QString text_;
  OrvaneCore::SuggestionSelection selection_;
  std::optional<std::string> dismissedText_;
  bool dropTargeted_ = false;
  bool fromLink_ = false;
  bool focused_ = false;
  View view_;

  // What the last refresh read, on the root state, the settings and the
  // active agent; a change of any of them refreshes again.
  std::set<std::pair<const Orvane::ObservationRegistrar*, std::string>> watched_;
  Orvane::ObservationRegistrar::Token stateToken_, settingsToken_, agentToken_;
  std::shared_ptr<Orvane::AgentController> observedAgent_;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  bool firstRefresh_ = true;
  // A refresh for a change of the text only; the agents read last time.
  bool typing_ = false;
  std::vector<AgentKit::CustomAgent> agents_;
  std::optional<OrvaneCore::UUID> shownThread_;
  std::int64_t focusRequest_ = 0;
};

}  // namespace OrvaneViews
