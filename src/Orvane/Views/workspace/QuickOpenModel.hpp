// The view model of the Quick Open sheet: the query, the three groups of
// results (project files of the active coding session, chats and sessions,
// projects) and what a click on a row does. The file list is loaded once per
// project root and presentation, off the main thread; only the load for the
// current root assigns its result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <ChatKit/records/StoredProject.hpp>
#include <conc/CancellationToken.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class StateBridge;
class WorkspaceViewModel;
class FilePreviewViewModel;

class QuickOpenModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_MOC_INCLUDE("Orvane/Views/workspace/FilePreviewViewModel.hpp")
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY resultsChanged)
  Q_PROPERTY(QStringList files READ files NOTIFY resultsChanged)
  // [{id, title, symbol}]
  Q_PROPERTY(QVariantList threads READ threads NOTIFY resultsChanged)
  // [{id, name}]
  Q_PROPERTY(QVariantList projects READ projects NOTIFY resultsChanged)
  // The file to preview when no workspace is there to open it in.
  Q_PROPERTY(QString previewPath READ previewPath NOTIFY previewPathChanged)
  // Its preview (a FilePreviewViewModel, presented as a sheet), or null;
  // held by this model (a unique_ptr), never by QML.
  Q_PROPERTY(OrvaneViews::FilePreviewViewModel* preview READ preview NOTIFY previewPathChanged)
 public:
  struct Actions {
    // A new coding session in the project (not awaited).
    std::function<void(const ChatKit::StoredProject&)> startSession;
    // Lists the project's files (relative paths, sorted), at most `limit`;
    // nothing when the lister cannot run or was cancelled. The file index
    // serves then. By default the project file lister.
    std::function<std::optional<std::vector<std::string>>(const std::string& root, std::size_t limit,
                                                          const conc::CancellationToken& cancel)>
        listFiles;
    // The project folder of the active coding session; by default the
    // active agent's root.
    std::function<std::optional<std::string>()> activeRoot;
  };

  // `workspace` may be null: a chosen file is then previewed.
  QuickOpenModel(Orvane::AppState& state, WorkspaceViewModel* workspace, Actions actions, QObject* parent = nullptr);
  ~QuickOpenModel() override;

  QString query() const { return query_; }
  void setQuery(const QString& query);
  QStringList files() const { return files_; }
  QVariantList threads() const { return threads_; }
  QVariantList projects() const { return projects_; }
  QString previewPath() const { return previewPath_; }
  FilePreviewViewModel* preview() const;

  // Loads the active session's file list (again when its root changed).
  Q_INVOKABLE void loadFiles();
  // True when the sheet should close.
  Q_INVOKABLE bool openFile(const QString& relativePath);
  Q_INVOKABLE bool openThread(const QString& id);
  Q_INVOKABLE bool openProject(const QString& id);
  Q_INVOKABLE void closePreview();

  // Loads still running (for tests).
  int pendingLoads() const { return *pending_; }

 Q_SIGNALS:
  void resultsChanged();
  void previewPathChanged();

 private:
  void refresh();
  std::optional<std::string> activeRoot() const;

  Orvane::AppState& state_;
  WorkspaceViewModel* workspace_;
  Actions actions_;
  std::unique_ptr<StateBridge> bridge_;
  QString query_;
  std::optional<std::vector<std::string>> fileList_;
  bool loading_ = false;  // the sheet is shown: the list follows the root
  std::optional<std::string> loadedRoot_;
  QStringList files_;
  QVariantList threads_;
  QVariantList projects_;
  QString previewPath_;
  std::unique_ptr<FilePreviewViewModel> preview_;
  std::shared_ptr<int> pending_ = std::make_shared<int>(0);
  // Cancels the running load when a newer one starts or the model goes.
  conc::CancellationToken loadCancel_;
};

}  // namespace OrvaneViews
