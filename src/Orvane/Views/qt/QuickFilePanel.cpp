/*
 * Answers open and save requests with a file dialog and hands the chosen paths to a callback. An
 * open request goes to the desktop's portal when one runs and falls back to the Qt Quick dialog
 * when the portal shows none; a save request goes straight to the Qt Quick dialog. Both Qt Quick
 * routes meet in show(), which gives the QML dialog a FilePanelReply and posts that reply's answer
 * to the main executor. Earlier answers steer where the next dialog starts: folders_ for opening,
 * lastSaveFolder_ for saving.
 */
#include <Orvane/Views/qt/QuickFilePanel.hpp>

#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QQuickItem>
#include <QWindow>

#include <conc/Executor.hpp>

namespace OrvaneViews {

namespace fs = std::filesystem;

void FilePanelReply::accept(const QList<QUrl>& files, const QUrl& folder) {
  // A name without a folder (a dialog may hand back what was typed) lies in
  // the folder the dialog showed.
  const QDir shown(folder.isLocalFile() ? folder.toLocalFile() : QString());
  std::vector<fs::path> chosen;
  for (const auto& url : files) {
    if (url.isLocalFile()) {
      chosen.emplace_back(url.toLocalFile().toStdString());
    } else if (url.isRelative() && !url.path().isEmpty() && folder.isLocalFile()) {
      // With the folder /home/a/docs, a typed "x.txt" becomes /home/a/docs/x.txt. Without a local
      // folder, `shown` would stand for the working directory, so such a name is dropped instead.
      // If nothing is left, the caller sees the same empty list as for a cancel.
      chosen.emplace_back(QDir::cleanPath(shown.absoluteFilePath(url.path())).toStdString());
    }
  }
  // answer_ is emptied before the call, so a second accept or a late reject, even one made from
  // inside the callback, finds nothing to run.
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::move(chosen));
}

void FilePanelReply::reject() {
  if (auto answer = std::exchange(answer_, nullptr)) answer({});
}

// A null `folders` is replaced here, so open() can use folders_ without a check.
QuickFilePanel::QuickFilePanel(QQmlEngine& engine, conc::Executor& mainExecutor, std::shared_ptr<DialogFolders> folders,
                               QDBusConnection portalBus)
    : engine_(engine),
      mainExecutor_(mainExecutor),
      folders_(folders ? std::move(folders) : std::make_shared<DialogFolders>()),
      portal_(std::make_unique<PortalFileChooser>(std::move(portalBus))) {}

QuickFilePanel::~QuickFilePanel() = default;

// All extensions of all types share one filter: "png" and "jpg" give "Files (*.png *.jpg)".
// Extensions are expected without their dot.
QStringList QuickFilePanel::nameFilters(const std::vector<Orvane::PanelFileType>& types) {
  QStringList patterns;
  for (const auto& type : types) {
    for (const auto& extension : type.extensions) patterns << "*." + QString::fromStdString(extension);
  }
  if (patterns.isEmpty()) return {};
  return {QString("Files (%1)").arg(patterns.join(' '))};
}

void QuickFilePanel::open(const Orvane::OpenPanelRequest& request, std::function<void(std::vector<fs::path>)> done) {
  QVariantMap properties;
  properties["title"] = QString::fromStdString(request.title);
  // A request for files and folders is not foldersOnly, so it gets "files" or "file". In "folder"
  // mode the Qt Quick dialog is not told about multiple selection.
  const bool foldersOnly = request.canChooseFolders && !request.canChooseFiles;
  properties["mode"] = foldersOnly ? "folder" : request.allowsMultipleSelection ? "files" : "file";
  properties["nameFiltersList"] = nameFilters(request.allowedTypes);
  if (request.prompt) properties["acceptText"] = QString::fromStdString(*request.prompt);
  if (request.message) properties["message"] = QString::fromStdString(*request.message);
  const fs::path start = request.startingFolder ? *request.startingFolder : folders_->start();
  properties["startFolder"] = QUrl::fromLocalFile(QString::fromStdString(start.string()));
  auto answer = [folders = folders_, done = std::move(done)](std::vector<fs::path> files) {
    // Only the first path teaches the start folder, and a cancel leaves it as it was.
    if (!files.empty()) folders->chose(files.front());
    done(std::move(files));
  };
  if (!portal_->runs()) {
    show(std::move(properties), std::move(answer));
    return;
  }
  PortalFileChooser::Request asked;
  asked.title = properties["title"].toString();
  // value() gives an empty label when there is no prompt; operator[] would insert an empty entry
  // that show() would then pass on to the QML dialog.
  asked.acceptLabel = properties.value("acceptText").toString();
  asked.folders = foldersOnly;
  asked.multiple = request.allowsMultipleSelection;
  asked.filterName = QStringLiteral("Files");
  for (const auto& type : request.allowedTypes)
    for (const auto& extension : type.extensions) asked.patterns << "*." + QString::fromStdString(extension);
  asked.startFolder = start;
  // The portal's answer comes on the main thread; a portal that shows no
  // dialog leaves it to the program's own.
  portal_->open(asked, [this, properties, answer](std::optional<std::vector<fs::path>> chosen) mutable {
    // No value means that no dialog was shown. An empty list is an answer, so it goes on to the
    // caller and opens no second dialog.
    if (!chosen) {
      show(std::move(properties), std::move(answer));
      return;
    }
    mainExecutor_.post([answer, files = std::move(*chosen)] { answer(files); });
  });
}

void QuickFilePanel::save(const Orvane::SavePanelRequest& request, std::function<void(std::optional<fs::path>)> done) {
  QVariantMap properties;
  properties["title"] = QString::fromStdString(request.title);
  properties["mode"] = "save";
  properties["nameFiltersList"] = nameFilters(request.allowedTypes);
  properties["acceptText"] = request.prompt ? QString::fromStdString(*request.prompt) : QStringLiteral("Save");
  if (request.message) properties["message"] = QString::fromStdString(*request.message);
  const fs::path folder = saveFolder();
  properties["startFolder"] = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  // The proposed name is a name, never a path of its own.
  const fs::path name = fs::path(request.proposedName).filename();
  // A proposed "../x/notes.md" is cut to "notes.md" and placed in the start folder. A proposal
  // without a file name leaves the property unset.
  if (!name.empty()) properties["proposedFile"] = QUrl::fromLocalFile(QString::fromStdString((folder / name).string()));
  show(std::move(properties), [this, done = std::move(done)](std::vector<fs::path> files) {
    if (files.empty()) {
      done(std::nullopt);
      return;
    }
    // Remembered only after a real choice. This writes a member, so the panel must still exist
    // when the posted answer runs.
    lastSaveFolder_ = files.front().parent_path();
    done(files.front());
  });
}

fs::path QuickFilePanel::saveFolder() const {
  std::error_code error;
  // With the error code, a folder that was removed since the last save counts as no directory
  // instead of throwing, and the search goes on to Documents.
  if (lastSaveFolder_ && fs::is_directory(*lastSaveFolder_, error)) return *lastSaveFolder_;
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir() && documents != QDir::homePath())
    return documents.toStdString();
  return QDir::homePath().toStdString();
}

void QuickFilePanel::show(QVariantMap properties, std::function<void(std::vector<fs::path>)> answer) {
  // The answer reaches the caller once, on the main executor; the dialog and
  // its reply go away after it.
  auto* reply = new FilePanelReply([this, answer = std::move(answer)](std::vector<fs::path> files) {
    mainExecutor_.post([answer, files = std::move(files)] { answer(files); });
  });
  properties["reply"] = QVariant::fromValue<QObject*>(reply);
  QQmlComponent component(&engine_, QUrl("qrc:/qt/qml/Orvane/Views/Qt/FilePanelDialog.qml"));
  QObject* dialog = component.createWithInitialProperties(properties);
  if (!dialog) {
    // The QML could not be created. Rejecting still posts an empty answer, so the caller is not
    // left waiting; the reply has no parent yet and must be deleted by hand.
    reply->reject();
    delete reply;
    return;
  }
  // From here on the reply lives exactly as long as the dialog that calls it.
  reply->setParent(dialog);
  QWindow* parent = QGuiApplication::focusWindow();
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    // Used only when no window of the program has the focus: the first visible top-level window
    // stands in.
    if (!parent && window->isVisible()) parent = window;
  }
  // The window it is drawn over owns the dialog until its answer (one owner
  // either way: the window, or this call's deleteLater).
  if (parent) {
    dialog->setProperty("parentWindow", QVariant::fromValue<QObject*>(parent));
    dialog->setParent(parent);
  }
  // finished() is declared in QML, so it can be connected by name only. deleteLater lets the
  // handlers of the signal end before the dialog and its reply go away.
  QObject::connect(dialog, SIGNAL(finished()), dialog, SLOT(deleteLater()));
  QMetaObject::invokeMethod(dialog, "open");
  // Must follow "open", because decorate() skips dialogs that are neither opened nor visible.
  if (parent) decorate(*dialog, *parent);
}

void QuickFilePanel::decorate(QObject& panel, QWindow& window) {
  // The dialog of the panel's title that Qt Quick draws over the window, if
  // it is not the desktop's own.
  const QString title = panel.property("title").toString();
  for (QObject* object : window.findChildren<QObject*>()) {
    // These are private Qt classes, so they are recognised by class name rather than by a cast.
    if (!object->inherits("QQuickFileDialogImpl") && !object->inherits("QQuickFolderDialogImpl")) continue;
    if (!object->property("opened").toBool() && !object->property("visible").toBool()) continue;
    if (object->property("title").toString() != title || object->property("orvaneDecorated").toBool()) continue;
    // The mark keeps a later call from decorating the same dialog twice, for instance when two
    // panels share a title.
    object->setProperty("orvaneDecorated", true);
    auto* titleLabel = object->findChild<QQuickItem*>("dialogTitleBarLabel");
    QQuickItem* column = titleLabel ? titleLabel->parentItem() : nullptr;
    auto* nameField = object->findChild<QQuickItem*>("fileNameTextField");
    QVariant label;
    QMetaObject::invokeMethod(&panel, "decorate", Q_RETURN_ARG(QVariant, label),
                              Q_ARG(QVariant, QVariant::fromValue(object)),
                              Q_ARG(QVariant, QVariant::fromValue<QObject*>(column)),
                              Q_ARG(QVariant, QVariant::fromValue<QObject*>(nameField)));
    // stackAfter orders siblings, so the item that the QML function returns has to share the title
    // label's parent. If the function returns no item, the cast gives null and nothing is moved.
    if (auto* message = qobject_cast<QQuickItem*>(label.value<QObject*>()); message && titleLabel)
      message->stackAfter(titleLabel);
    return;
  }
}

}  // namespace OrvaneViews

#include "moc_QuickFilePanel.cpp"
