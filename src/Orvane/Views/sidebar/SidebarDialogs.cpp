// The sidebar's dialogs: renaming, deleting and filing threads, renaming
// and removing projects, and naming folders.
#include <Orvane/Views/sidebar/SidebarModel.hpp>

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

}  // namespace

using sidebar::blankOfSpacesAndTabs;

// ---- Dialogs.

QString SidebarModel::dialog() const {
  if (dialogs_.renamingProject) return QStringLiteral("renameProject");
  if (dialogs_.removingProject) return QStringLiteral("removeProject");
  if (dialogs_.renaming) return QStringLiteral("renameThread");
  if (dialogs_.filing) return QStringLiteral("newFolder");
  if (dialogs_.renamingFolder) return QStringLiteral("renameFolder");
  if (dialogs_.deleting) return QStringLiteral("deleteThread");
  return {};
}

QString SidebarModel::dialogTitle() const {
  const QString open = dialog();
  if (open == "renameProject") return QStringLiteral("Rename Project");
  if (open == "removeProject") return QStringLiteral("Remove “%1”?").arg(qtText(dialogs_.removingProject->name));
  if (open == "renameThread")
    return workMode() == "code" ? QStringLiteral("Rename Session") : QStringLiteral("Rename Chat");
  if (open == "newFolder") return QStringLiteral("New Folder");
  if (open == "renameFolder") return QStringLiteral("Rename Folder");
  if (open == "deleteThread") return QStringLiteral("Delete “%1”?").arg(qtText(dialogs_.deleting->title));
  return {};
}

QString SidebarModel::dialogMessage() const {
  const QString open = dialog();
  if (open == "removeProject")
    return QStringLiteral(
        "Its sessions and checkpoints are removed from Orvane. The folder and its files are not touched.");
  if (open == "newFolder") return QStringLiteral("“%1” moves into the folder.").arg(qtText(dialogs_.filing->title));
  if (open == "deleteThread")
    return dialogs_.deleting->projectID
               ? QStringLiteral("The session and its checkpoints are removed. Files in the project are not changed.")
               : QStringLiteral("The chat and its attachments are removed. This can't be undone.");
  return {};
}

QString SidebarModel::dialogConfirm() const {
  const QString open = dialog();
  if (open == "renameProject" || open == "renameThread" || open == "renameFolder") return QStringLiteral("Rename");
  if (open == "removeProject") return QStringLiteral("Remove Project");
  if (open == "newFolder") return QStringLiteral("Move");
  if (open == "deleteThread")
    return dialogs_.deleting->projectID ? QStringLiteral("Delete Session") : QStringLiteral("Delete Chat");
  return {};
}

bool SidebarModel::dialogDestructive() const {
  const QString open = dialog();
  return open == "removeProject" || open == "deleteThread";
}

QString SidebarModel::dialogPlaceholder() const {
  const QString open = dialog();
  if (open == "renameThread") return QStringLiteral("Title");
  if (open == "renameProject" || open == "newFolder" || open == "renameFolder") return QStringLiteral("Name");
  return {};
}

QString SidebarModel::dialogText() const {
  const QString open = dialog();
  return open == "newFolder" || open == "renameFolder" ? folderName_ : newTitle_;
}

void SidebarModel::setDialogText(const QString& text) {
  const QString open = dialog();
  QString& field = open == "newFolder" || open == "renameFolder" ? folderName_ : newTitle_;
  if (field == text) return;
  field = text;
  Q_EMIT dialogChanged();
}

bool SidebarModel::dialogCanConfirm() const {
  const QString open = dialog();
  if (open == "newFolder" || open == "renameFolder") return !blankOfSpacesAndTabs(folderName_);
  return !open.isEmpty();
}

void SidebarModel::closeDialogs() {
  dialogs_ = {};
  Q_EMIT dialogChanged();
}

void SidebarModel::confirmDialog() {
  const QString open = dialog();
  if (!dialogCanConfirm()) return;
  auto& main = state_.mainExecutor();
  if (open == "renameProject") {
    agentFlow_.renameProject(dialogs_.renamingProject->id, newTitle_.toStdString());
  } else if (open == "removeProject") {
    agentFlow_.removeProject(*dialogs_.removingProject);
  } else if (open == "renameThread") {
    chat_.renameThread(dialogs_.renaming->id, newTitle_.toStdString());
  } else if (open == "newFolder") {
    conc::spawn(main, chat_.setFolder(dialogs_.filing->id, folderName_.toStdString()));
  } else if (open == "renameFolder") {
    conc::spawn(main, chat_.renameFolder(*dialogs_.renamingFolder, folderName_.toStdString()));
  } else if (open == "deleteThread") {
    chat_.deleteThread(dialogs_.deleting->id);
  }
  closeDialogs();
}

void SidebarModel::cancelDialog() { closeDialogs(); }

}  // namespace OrvaneViews
