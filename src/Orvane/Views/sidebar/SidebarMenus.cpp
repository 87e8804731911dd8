// The sidebar's context menus and the actions their entries perform.
#include <Orvane/Views/sidebar/SidebarModel.hpp>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/threads/ChatFolders.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/sidebar/SidebarText.hpp>

namespace OrvaneViews {

namespace {

using ChatKit::ChatThread;
using ChatKit::StoredProject;
using OrvaneCore::UUID;

// Set as the project notice when perform refuses to remove a project.
constexpr const char* stopFirst = "Stop the running session first.";

// The action and args of an entry come back to perform, which reads an id or folder name from args
// 0 and any extra value from args 1. Changing the order here means changing it there too.
QVariantMap entry(const QString& text, const QString& action, QVariantList args = {}, bool destructive = false,
                  const QString& help = {}) {
  return {{"text", text}, {"action", action}, {"args", args}, {"destructive", destructive}, {"help", help}};
}
QVariantMap separator() { return {{"separator", true}}; }
QVariantMap submenu(const QString& text, QVariantList items) { return {{"text", text}, {"items", items}}; }

}  // namespace

using sidebar::idText;

// ---- Menus.

std::optional<ChatThread> SidebarModel::findThread(const QString& id) const {
  // A text that isn't a UUID gives the same empty result as an id that no thread has, so callers
  // have one case to handle.
  const auto uuid = UUID::parse(id.toStdString());
  if (!uuid) return std::nullopt;
  // Unarchived threads are looked through first, then archived ones. The caller gets a copy, so a
  // dialog can keep it while the state's lists change.
  for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()})
    for (const auto& t : *list)
      if (t.id == *uuid) return t;
  return std::nullopt;
}

std::optional<StoredProject> SidebarModel::findProject(const QString& id) const {
  const auto uuid = UUID::parse(id.toStdString());
  if (!uuid) return std::nullopt;
  for (const auto& p : state_.chats.projects())
    if (p.id == *uuid) return p;
  return std::nullopt;
}

QVariantList SidebarModel::threadMenu(const QString& threadID) const {
  const auto thread = findThread(threadID);
  // A thread that is gone yields a menu without entries.
  if (!thread) return {};
  const QVariantList id{threadID};
  QVariantList items;
  // Pinning is offered only for unarchived threads, while the archive entry below appears either
  // way and flips its text.
  if (!thread->archived) items << entry(thread->pinned ? "Unpin" : "Pin", "pin", id);
  items << entry(thread->archived ? "Unarchive" : "Archive", "archive", id);
  // Folders are for chats only: a thread that belongs to a project, or is archived, gets no folder
  // submenu.
  if (!thread->projectID && !thread->archived) {
    // Names are gathered from the archived chats as well, so a folder whose chats have all been
    // archived can still be chosen.
    auto all = state_.chatThreads();
    const auto archived = state_.archivedChats();
    all.insert(all.end(), archived.begin(), archived.end());
    QVariantList folders;
    for (const auto& name : ChatKit::ChatFolders::names(all)) {
      // The check mark goes into the label alone. The args below carry the bare name, since
      // perform files the chat under exactly that text.
      const QString label = thread->folder == name ? QStringLiteral("✓ ") + qtText(name) : qtText(name);
      folders << entry(label, "file", {threadID, qtText(name)});
    }
    // The line is added only after at least one folder, so the submenu never begins with a
    // separator.
    if (!folders.isEmpty()) folders << separator();
    folders << entry("New Folder…", "newFolder", id);
    if (thread->folder) folders << entry("Remove from Folder", "unfile", id);
    items << submenu("Move to Folder", folders);
  }
  // The second export argument must be a raw value of ChatExportFormat, or perform drops the
  // request. PDF has an action of its own and passes no format.
  items << separator() << entry("Rename…", "rename", id)
        << submenu("Export",
                   {entry("Markdown…", "export", {threadID, "markdown"}), entry("JSON…", "export", {threadID, "json"}),
                    entry("Web Page…", "export", {threadID, "html"}), entry("PDF…", "exportPDF", id)})
        << separator() << entry("Delete…", "delete", id, true);
  return items;
}

QVariantList SidebarModel::projectMenu(const QString& projectID) const {
  // The id isn't looked up here. If the project has gone by the time an entry is chosen, perform
  // finds nothing to act on.
  const QVariantList id{projectID};
  return {entry("New Session", "session", {projectID, false}),
          entry("New Private Session", "session", {projectID, true}),
          separator(),
          entry("Show in Files", "reveal", id),
          entry("Change Folder…", "changeFolder", id),
          entry("Rename…", "renameProject", id),
          separator(),
          entry("Remove Project…", "removeProject", id, true)};
}

QVariantList SidebarModel::folderMenu(const QString& name) const {
  // Removing isn't marked destructive and opens no dialog: perform carries it out at once.
  return {entry("Rename Folder…", "renameFolder", {name}),
          entry("Remove Folder", "removeFolder", {name}, false, "The chats in it are kept")};
}

// One submenu for each project, so that a session can be started in a project without selecting it
// first.
QVariantList SidebarModel::projectsMenu() const {
  QVariantList items;
  for (const auto& p : state_.chats.projects()) {
    const QString id = idText(p.id);
    items << submenu(qtText(p.name), {entry("New Session", "session", {id, false}),
                                      entry("New Private Session", "session", {id, true})});
  }
  if (!items.isEmpty()) items << separator();
  items << entry("Add Project…", "addProject") << entry("New Document Project", "documentProject");
  return items;
}

// Actions that need no lookup are handled first, then those on a project, then those on a thread.
// The order matters because the first argument may be a folder name or absent, and only later
// steps read it as an id. An unknown action or id does nothing.
void SidebarModel::perform(const QString& action, const QVariantList& args) {
  const QString first = args.value(0).toString();
  auto& main = state_.mainExecutor();
  if (action == "addProject") {
    agentFlow_.addProject();
    return;
  }
  if (action == "documentProject") {
    conc::spawn(main, agentFlow_.newWorkspace("Documents"));
    return;
  }
  if (action == "renameFolder") {
    // The text field and the dialog state are filled before the signal, because QML reads the
    // dialog properties again when it arrives.
    folderName_ = first;
    dialogs_.renamingFolder = first.toStdString();
    Q_EMIT dialogChanged();
    return;
  }
  if (action == "removeFolder") {
    // An absent new name is what tells the flow to dissolve the folder instead of renaming it.
    conc::spawn(main, chat_.renameFolder(first.toStdString(), std::nullopt));
    return;
  }
  // Once the id matches a project this branch returns whatever the action was, so a project's id
  // never reaches the thread actions.
  if (const auto project = findProject(first)) {
    if (action == "session") {
      conc::spawn(main, agentFlow_.startSession(*project, args.value(1).toBool()));
    } else if (action == "reveal") {
      agentFlow_.revealInFinder(*project);
    } else if (action == "changeFolder") {
      agentFlow_.changeProjectFolder(*project);
    } else if (action == "renameProject") {
      newTitle_ = qtText(project->name);
      dialogs_.renamingProject = project;
      Q_EMIT dialogChanged();
    } else if (action == "removeProject") {
      // One running session is enough to refuse: the notice is set and the confirmation never
      // opens. A session without a controller counts as not running.
      for (const auto& session : state_.sessions(project->id)) {
        const auto& agents = state_.agents.agents();
        if (auto found = agents.find(session.id);
            found != agents.end() && found->second && found->second->isRunning()) {
          state_.agents.projectNotice.set(std::string(stopFirst));
          return;
        }
      }
      dialogs_.removingProject = project;
      Q_EMIT dialogChanged();
    }
    return;
  }
  const auto thread = findThread(first);
  if (!thread) return;
  if (action == "pin") {
    // The new value is the opposite of the flag just looked up, so one action serves both Pin and
    // Unpin. Archive works the same way.
    conc::spawn(main, chat_.setPinned(thread->id, !thread->pinned));
  } else if (action == "archive") {
    conc::spawn(main, chat_.setArchived(thread->id, !thread->archived));
  } else if (action == "file") {
    conc::spawn(main, chat_.setFolder(thread->id, args.value(1).toString().toStdString()));
  } else if (action == "unfile") {
    conc::spawn(main, chat_.setFolder(thread->id, std::nullopt));
  } else if (action == "newFolder") {
    // The folder dialogs share folderName_, so a name put there for an earlier rename has to be
    // cleared.
    folderName_.clear();
    dialogs_.filing = thread;
    Q_EMIT dialogChanged();
  } else if (action == "rename") {
    newTitle_ = qtText(thread->title);
    dialogs_.renaming = thread;
    Q_EMIT dialogChanged();
  } else if (action == "export") {
    // A text that names no known format gives an empty optional, and nothing is exported.
    const auto format = OrvaneCore::fromRawValue<ChatKit::ChatExportFormat>(args.value(1).toString().toStdString());
    if (format) chat_.exportChat(thread->id, *format);
  } else if (action == "exportPDF") {
    chat_.exportChatAsPDF(thread->id);
  } else if (action == "delete") {
    // Nothing is deleted yet: this only records the thread and opens the confirmation.
    dialogs_.deleting = thread;
    Q_EMIT dialogChanged();
  }
}

void SidebarModel::toggleFolder(const QString& name) {
  // The set holds the collapsed folders, so a new folder starts open. erase returns 0 when the
  // name wasn't there, and only then is it inserted.
  if (!collapsedFolders_.erase(name)) collapsedFolders_.insert(name);
  refresh();
}

void SidebarModel::toggleProject(const QString& projectID) {
  // Same toggle as for folders, but refresh empties this set when the list identity changes, while
  // collapsed folders stay collapsed.
  if (!collapsedProjects_.erase(projectID)) collapsedProjects_.insert(projectID);
  refresh();
}

// buildRows adds the notice row only while this holds a value.
void SidebarModel::dismissNotice() { state_.agents.projectNotice.set(std::nullopt); }

}  // namespace OrvaneViews
