/*
 * Runs the query over the project's file list, the threads and the projects, and keeps the results
 * as Qt lists. refresh() does the search; it runs when the query changes, when the state bridge
 * calls it and when a file list arrives. loadFiles() fetches the list on a detached thread and
 * hands it back through the application's event loop, so the thread itself never works on the
 * model. After the first loadFiles(), refresh() also starts a new load when the active root has
 * changed.
 */
#include <Orvane/Views/workspace/QuickOpenModel.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <AgentKit/files/FileIndex.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/files/ProjectFileLister.hpp>
#include <Orvane/quickopen/QuickOpenSearch.hpp>

namespace OrvaneViews {

namespace {

constexpr std::int64_t fileIndexLimit = 20'000;

}  // namespace

QuickOpenModel::QuickOpenModel(Orvane::AppState& state, WorkspaceViewModel* workspace, Actions actions, QObject* parent)
    : QObject(parent), state_(state), workspace_(workspace), actions_(std::move(actions)) {
  if (!actions_.listFiles)
    actions_.listFiles = [](const std::string& root, std::size_t limit, const conc::CancellationToken& cancel) {
      return Orvane::ProjectFileLister::listFiles(root, limit, cancel);
    };
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

QuickOpenModel::~QuickOpenModel() { loadCancel_.cancel(); }

std::optional<std::string> QuickOpenModel::activeRoot() const {
  // A given activeRoot action has the last word: when it returns nothing, the active agent is not
  // asked.
  if (actions_.activeRoot) return actions_.activeRoot();
  if (auto agent = state_.activeAgent()) return agent->root.url().string();
  return std::nullopt;
}

void QuickOpenModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  refresh();
}

void QuickOpenModel::refresh() {
  const bool hasAgent = activeRoot().has_value();
  const auto results = Orvane::QuickOpen::results(query_.toStdString(), fileList_, hasAgent, state_.chats.threads(),
                                                  state_.chats.projects());
  QStringList files;
  for (const auto& f : results.files) files << qtText(f);
  QVariantList threads;
  for (const auto& t : results.threads)
    threads << QVariantMap{{QStringLiteral("id"), qtText(t.id.uuidString())},
                           {QStringLiteral("title"), qtText(t.title)},
                           {QStringLiteral("symbol"), qtText(std::string(Orvane::QuickOpen::threadSymbol(t)))}};
  QVariantList projects;
  for (const auto& p : results.projects)
    projects << QVariantMap{{QStringLiteral("id"), qtText(p.id.uuidString())},
                            {QStringLiteral("name"), qtText(p.name)}};
  // Only a real difference is signalled, so a refresh that finds the same rows leaves the view
  // alone.
  if (files != files_ || threads != threads_ || projects != projects_) {
    files_ = files;
    threads_ = threads;
    projects_ = projects;
    Q_EMIT resultsChanged();
  }
  // The list follows the active session's root.
  if (loading_ && activeRoot() != loadedRoot_) loadFiles();
}

void QuickOpenModel::loadFiles() {
  loading_ = true;
  const auto root = activeRoot();
  // Recorded before the refresh() below, whose check for a changed root then finds none and does
  // not call back into this method.
  loadedRoot_ = root;
  if (!root) {
    fileList_.reset();
    refresh();
    return;
  }
  // The count is held by a shared pointer, so a load that ends after the model is gone can still
  // take itself off.
  ++*pending_;
  QPointer<QuickOpenModel> self(this);
  auto pending = pending_;
  auto listFiles = actions_.listFiles;
  loadCancel_.cancel();
  // The new load needs a fresh token, since the one just cancelled would stop it at once.
  loadCancel_ = conc::CancellationToken();
  std::thread([self, pending, listFiles, root = *root, cancel = loadCancel_] {
    auto paths = listFiles(root, Orvane::ProjectFileLister::quickOpenLimit, cancel);
    // A cancelled load takes an empty list here, which skips the slower way over the file index;
    // its result is dropped below anyway.
    if (!paths && cancel.isCancelled()) paths = std::vector<std::string>{};
    if (!paths) {
      try {
        AgentKit::FileIndex index{AgentKit::ProjectRoot(root)};
        paths = index.refresh(fileIndexLimit);
      } catch (const std::exception&) {
        paths = std::vector<std::string>{};
      }
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, pending, root, cancel, paths = std::move(*paths)]() mutable {
          --*pending;
          // A load that a newer one replaced (or the model's end) gives nothing.
          if (!self || cancel.isCancelled()) return;
          // A load for an earlier root that finishes late is dropped.
          if (self->activeRoot() != root || self->loadedRoot_ != root) return;
          self->fileList_ = std::move(paths);
          self->refresh();
        },
        Qt::QueuedConnection);
  }).detach();
}

bool QuickOpenModel::openFile(const QString& relativePath) {
  const auto root = activeRoot();
  if (!root) return false;
  // Joins and tidies the path by its text alone, without looking at the disk: "src/./a.cpp" under
  // "/work/app" becomes "/work/app/src/a.cpp".
  const auto url = (std::filesystem::path(*root) / relativePath.toStdString()).lexically_normal();
  if (!workspace_) {
    previewPath_ = qtText(url.string());
    preview_ = std::make_unique<FilePreviewViewModel>(previewPath_, false, previewServices(state_));
    Q_EMIT previewPathChanged();
    // False keeps the sheet open, as the preview is presented over it.
    return false;
  }
  workspace_->openFile(qtText(url.string()));
  return true;
}

FilePreviewViewModel* QuickOpenModel::preview() const { return preview_.get(); }

bool QuickOpenModel::openThread(const QString& id) {
  auto uuid = OrvaneCore::UUID::parse(id.toStdString());
  if (!uuid) return false;
  const auto threads = state_.chats.threads();
  auto it = std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.id == *uuid; });
  if (it == threads.end()) return false;
  // A thread without a project is a plain chat and is shown by setting the chat state here; one
  // with a project is opened as a session.
  if (!it->projectID) {
    state_.chats.screen.set(std::nullopt);
    state_.chats.workMode.set(Orvane::WorkMode::chat);
    state_.chats.selectedChatID.set(it->id);
  } else {
    state_.openSession(it->id);
  }
  return true;
}

bool QuickOpenModel::openProject(const QString& id) {
  auto uuid = OrvaneCore::UUID::parse(id.toStdString());
  if (!uuid) return false;
  for (const auto& project : state_.chats.projects())
    if (project.id == *uuid) {
      if (actions_.startSession) actions_.startSession(project);
      return true;
    }
  return false;
}

void QuickOpenModel::closePreview() {
  if (previewPath_.isEmpty()) return;
  previewPath_.clear();
  // The model lets go of the preview before the signal, so bindings that read it again get null,
  // while the object itself lives until the event loop runs and handlers still using it do not
  // lose it midway.
  auto* going = preview_.release();
  Q_EMIT previewPathChanged();
  if (going) going->deleteLater();
}

}  // namespace OrvaneViews

#include "moc_QuickOpenModel.cpp"
