// The view model of the thread sidebar: the rows of its one list (the
// navigation block, the folder, chat, project and archived sections, or the
// search results), the selection, the header's new-item actions, the search
// with its debounce, the context menus, and which dialog is open. Rows are
// keyed ("thread:<id>", "project:<id>", ...), so that a change that keeps the
// list's shape redraws only the rows that changed. The list's sections are
// built in SidebarSections.cpp, the menus in SidebarMenus.cpp and the dialogs
// in SidebarDialogs.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/store/SearchHit.hpp>
#include <ChatKit/records/StoredProject.hpp>
#include <Orvane/state/Observation.hpp>
#include <Orvane/Views/sidebar/SidebarRows.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class SidebarModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // A member of this model; QML reads it through the property and never owns it.
  Q_PROPERTY(OrvaneViews::SidebarRows* rows READ rows CONSTANT)
  Q_PROPERTY(QString workMode READ workMode NOTIFY changed)
  // "chat-false": the list is rebuilt from scratch when it changes.
  Q_PROPERTY(QString listIdentity READ listIdentity NOTIFY changed)
  Q_PROPERTY(QString selectionKey READ selectionKey NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool isSearching READ isSearching NOTIFY queryChanged)
  Q_PROPERTY(QString searchPlaceholder READ searchPlaceholder NOTIFY changed)
  Q_PROPERTY(QString searchHelp READ searchHelp NOTIFY changed)
  Q_PROPERTY(QString newSessionHelp READ newSessionHelp NOTIFY changed)
  Q_PROPERTY(QString feedbackHelp READ feedbackHelp CONSTANT)
  Q_PROPERTY(bool showAgentExplainer READ showAgentExplainer WRITE setShowAgentExplainer NOTIFY changed)
  // The open dialog: "", "renameThread", "deleteThread", "renameProject",
  // "removeProject", "newFolder" or "renameFolder", with its texts.
  Q_PROPERTY(QString dialog READ dialog NOTIFY dialogChanged)
  Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
  Q_PROPERTY(QString dialogMessage READ dialogMessage NOTIFY dialogChanged)
  Q_PROPERTY(QString dialogConfirm READ dialogConfirm NOTIFY dialogChanged)
  Q_PROPERTY(bool dialogDestructive READ dialogDestructive NOTIFY dialogChanged)
  // The text field of the rename and folder dialogs; empty placeholder: none.
  Q_PROPERTY(QString dialogPlaceholder READ dialogPlaceholder NOTIFY dialogChanged)
  Q_PROPERTY(QString dialogText READ dialogText WRITE setDialogText NOTIFY dialogChanged)
  Q_PROPERTY(bool dialogCanConfirm READ dialogCanConfirm NOTIFY dialogChanged)

 public:
  enum class FeedbackKind { feature, problem, other };

  struct Actions {
    // Opens an address in the browser; by default the desktop's opener.
    std::function<void(const QUrl&)> openURL;
  };

  // The rows, menus and dialogs act on chats through the chat flow and on
  // projects and sessions through the agent flow.
  SidebarModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agent, Actions actions = {},
               QObject* parent = nullptr);
  ~SidebarModel() override;

  SidebarRows* rows() { return &rows_; }
  QString workMode() const;
  QString listIdentity() const;
  QString selectionKey() const;
  QString query() const { return query_; }
  void setQuery(const QString& query);
  bool isSearching() const;
  QString searchPlaceholder() const;
  QString searchHelp() const;
  QString newSessionHelp() const;
  QString feedbackHelp() const;
  bool showAgentExplainer() const;
  void setShowAgentExplainer(bool shown);
  QString dialog() const;
  QString dialogTitle() const;
  QString dialogMessage() const;
  QString dialogConfirm() const;
  bool dialogDestructive() const;
  QString dialogPlaceholder() const;
  QString dialogText() const;
  void setDialogText(const QString& text);
  bool dialogCanConfirm() const;

  // Selection: a click on a row with a tag ("models", "downloads",
  // "thread:<id>"), or the arrow keys (-1 or +1 among the tagged rows).
  Q_INVOKABLE void select(const QString& key);
  Q_INVOKABLE void moveSelection(int step);
  // Delete or BackSpace: the delete confirmation of the selected unarchived thread.
  Q_INVOKABLE void deleteSelected();

  // Menus: entries {text, action, args, destructive, help} with {separator:
  // true} between groups and {text, items} for a submenu.
  Q_INVOKABLE QVariantList threadMenu(const QString& threadID) const;
  Q_INVOKABLE QVariantList projectMenu(const QString& projectID) const;
  Q_INVOKABLE QVariantList folderMenu(const QString& name) const;
  Q_INVOKABLE QVariantList projectsMenu() const;
  Q_INVOKABLE void perform(const QString& action, const QVariantList& args = {});

  Q_INVOKABLE void toggleFolder(const QString& name);
  Q_INVOKABLE void toggleProject(const QString& projectID);
  Q_INVOKABLE void dismissNotice();
  Q_INVOKABLE void confirmDialog();
  Q_INVOKABLE void cancelDialog();

  // The header's buttons.
  Q_INVOKABLE void newChat(bool isPrivate);
  Q_INVOKABLE void newSession();
  // The navigation block.
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void openFeedback(const QString& kind);
  // A search result.
  Q_INVOKABLE void openHit(const QString& messageID);

  // The feedback page of the kind (none: the page without a query).
  static QUrl feedbackURL(std::optional<FeedbackKind> kind);
  // The snippet as rich text: "[" and "]" mark bold runs, the rest escaped.
  static QString styledSnippet(const QString& snippet);
  // When a thread was touched, relative to now ("2 hours ago").
  static QString relativeTime(ChatKit::Date then, ChatKit::Date now);

  // Runs one search for the current query now (tests and the triggers).
  void runSearch();
  // Searches started and not yet finished (for tests).
  int pendingSearches() const { return pendingSearches_; }
  std::uint64_t searchesStarted() const { return latestSearch_; }
  const std::vector<ChatKit::SearchHit>& hits() const { return hits_; }

 Q_SIGNALS:
  void changed();
  void queryChanged();
  void dialogChanged();

 private:
  struct DialogState {
    std::optional<ChatKit::ChatThread> renaming, deleting, filing;
    std::optional<ChatKit::StoredProject> renamingProject, removingProject;
    std::optional<std::string> renamingFolder;
  };

  void refresh();
  QList<QVariantMap> buildRows();
  void watchAgents();
  void scheduleSearch();
  void searchFinished(std::uint64_t serial, std::vector<ChatKit::SearchHit> hits);
  std::optional<ChatKit::ChatThread> findThread(const QString& id) const;
  std::optional<ChatKit::StoredProject> findProject(const QString& id) const;
  void closeDialogs();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  Orvane::AgentFlow& agentFlow_;
  Actions actions_;
  SidebarRows rows_;
  std::unique_ptr<StateBridge> bridge_;
  std::map<OrvaneCore::UUID, Orvane::ObservationRegistrar::Token> agentWatches_;

  QString query_;
  std::vector<ChatKit::SearchHit> hits_;
  std::uint64_t latestSearch_ = 0;
  int pendingSearches_ = 0;
  std::uint64_t debounceTimer_ = 0;
  std::uint64_t debounceGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  DialogState dialogs_;
  QString newTitle_;
  QString folderName_;
  std::set<QString> collapsedFolders_;
  std::set<QString> collapsedProjects_;  // view state of the list: reset with it
  QString lastIdentity_;

  // What the search triggers compare against.
  std::optional<std::vector<ChatKit::ChatThread>> seenThreads_;
  std::optional<int> seenWorkMode_;
};

}  // namespace OrvaneViews
