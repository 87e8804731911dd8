/*
 * Shows the models folder with its usage and free space, and moves it to another place.
 * moveModelsFolder() does the copying on the global executor and posts its reports and outcome to
 * the main executor, where they change progress_ and error_. progress_ also serves as the moving
 * flag: moveTo() sets it and finishMove() clears it, so this model runs one move at a time. After
 * a successful move the library flow gets the new root, then the library is read again, and only
 * then does the page leave the moving state.
 */
#include <Orvane/Views/datasettings/StorageSettingsModel.hpp>

#include <algorithm>

#include <OrvaneCore/text/ByteSize.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

namespace OrvaneViews {

namespace {

namespace fs = std::filesystem;
using StorageKit::MoveProgress;

using MoveDone = std::function<void(std::optional<StorageKit::ModelsRoot>, std::optional<std::string>)>;

// Copies on a background thread; reports and the outcome go to the main
// executor. A cancellation ends with neither a root nor a text.
conc::Task<void> moveModelsFolder(StorageKit::ModelsRoot from, fs::path to,
                                  std::shared_ptr<StorageKit::ModelLibrary> library, sys::SettingsStore* defaults,
                                  conc::CancellationToken token, conc::Executor& main,
                                  std::function<void(MoveProgress)> progress, MoveDone done) {
  std::optional<StorageKit::ModelsRoot> root;
  std::optional<std::string> error;
  // Failures become values here so that `done` is still posted after them; it leads to
  // finishMove(), without which the page would go on showing a move.
  try {
    StorageKit::ModelsRootMover mover;
    // The shared pointer in the coroutine's frame keeps the library alive during the copy, while
    // `defaults` and `main` are not owned and must outlive it. Each post copies the callback and
    // the report, because it may run after the mover has gone on.
    root = mover.move(
        from, to, *library, defaults, [&](const MoveProgress& p) { main.post([progress, p] { progress(p); }); }, token);
  } catch (const conc::CancellationError&) {
  } catch (const StorageKit::ModelsRootMoveError& failure) {
    error = failure.message().message();
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  main.post([done = std::move(done), root, error] { done(root, error); });
  co_return;
}

QString storageBytes(std::uint64_t bytes) { return qtText(OrvaneCore::ByteSize::format(bytes)); }

}  // namespace

StorageSettingsModel::StorageSettingsModel(Orvane::AppState& state, Orvane::LibraryFlow& library,
                                           Orvane::DownloadsFlow& downloads, QObject* parent)
    : SettingsPageModel(state, parent), library_(library), downloads_(downloads) {
  startWatching();
}

// Ends only the page's part of a move: its callbacks stop touching this model but still hand a new
// root to the library flow.
StorageSettingsModel::~StorageSettingsModel() { *alive_ = false; }

// The handle is kept so that refreshing() can tell when the read has ended; the next call replaces
// it.
void StorageSettingsModel::appear() { refresh_ = conc::spawn(state_.mainExecutor(), library_.refreshLibrary()); }

void StorageSettingsModel::reveal() {
  const auto folder = state_.modelsRoot().url();
  if (state_.folderRevealer)
    state_.folderRevealer->reveal(folder);
  else
    Orvane::DesktopFolderRevealer().reveal(folder);
}

void StorageSettingsModel::chooseMoveDestination() {
  // Active downloads are ruled out here, before the dialog opens; moveTo() tests for a library and
  // a running move.
  if (!state_.library() || moving() || state_.hasActiveDownloads() || !state_.filePanel) return;
  Orvane::OpenPanelRequest request;
  request.title = "Move Models Folder";
  request.message = "Choose an empty folder. Your models are copied and checked before the old copies are removed.";
  request.prompt = "Move Here";
  request.canChooseFiles = false;
  request.canChooseFolders = true;
  state_.filePanel->open(request, [this, alive = alive_](std::vector<fs::path> chosen) {
    if (*alive && !chosen.empty()) moveTo(chosen.front());
  });
}

void StorageSettingsModel::moveTo(const fs::path& destination) {
  const auto library = state_.library();
  if (!library || moving()) return;
  error_.reset();
  // The bar shows full until the first report.
  progress_ = MoveProgress{};
  // The task gets a copy of this token, and cancelMove() cancels through the one kept here.
  cancel_ = conc::CancellationToken();
  refresh();
  auto alive = alive_;
  // The arguments are read from the state here, on the calling thread; the task has its own copy
  // of the old root.
  conc::spawn(conc::globalExecutor(),
              moveModelsFolder(
                  state_.modelsRoot(), destination, library, &state_.defaults(), *cancel_, state_.mainExecutor(),
                  [this, alive](MoveProgress p) {
                    // A report that runs after finishMove() finds progress_ empty and is dropped,
                    // since storing it would show an ended move as running.
                    if (!*alive || !progress_) return;
                    progress_ = std::move(p);
                    refresh();
                  },
                  // The state owns the library flow: it is reached only
                  // while the state is held.
                  [this, alive, weak = state_.weak_from_this(), library = &library_](
                      std::optional<StorageKit::ModelsRoot> root, std::optional<std::string> error) {
                    // The new folder reaches the application even when the
                    // page has gone.
                    const auto state = weak.lock();
                    if (!state) return;
                    // There is no root after a failure or a cancellation, so the current folder
                    // stays in use.
                    if (root) library->setModelsRoot(*root);
                    // The lambda captures nothing because a coroutine's captures live in the
                    // lambda object, which is gone when this callback returns, while parameters
                    // live in the coroutine's frame. The otherwise unused `state` parameter holds
                    // the state, and so the library flow, across the co_await.
                    auto refreshed = []([[maybe_unused]] std::shared_ptr<Orvane::AppState> state,
                                        Orvane::LibraryFlow& library, std::shared_ptr<bool> alive,
                                        StorageSettingsModel* page,
                                        std::optional<std::string> error) -> conc::Task<void> {
                      co_await library.refreshLibrary();
                      // Tested after the wait, because the page may go away while the library is
                      // being read.
                      if (*alive) page->finishMove(std::nullopt, std::move(error));
                    };
                    conc::spawn(state->mainExecutor(), refreshed(state, *library, alive, this, std::move(error)));
                  }));
}

void StorageSettingsModel::finishMove(std::optional<StorageKit::ModelsRoot>, std::optional<std::string> error) {
  // An empty error, as after a success or a cancellation, clears the text on the page.
  error_ = std::move(error);
  progress_.reset();
  cancel_.reset();
  refresh();
}

void StorageSettingsModel::cancelMove() {
  // This only asks the task to stop. progress_ stays set until the outcome arrives, so the page
  // still shows the move and a new one is refused.
  if (cancel_) cancel_->cancel();
}

// The picker counts from 0 and the setting from 1: index 2 stores 3, and compute() takes the 1 off
// again.
void StorageSettingsModel::setConcurrentDownloads(int index) { downloads_.setConcurrentDownloads(index + 1); }

QVariantMap StorageSettingsModel::compute() {
  const auto& root = state_.modelsRoot();
  std::uint64_t downloaded = 0;
  for (const auto& model : state_.models.libraryModels())
    if (root.owns(model)) downloaded += model.sizeBytes;
  const auto free = StorageKit::DiskSpace::available(root.url());
  const bool downloads = state_.hasActiveDownloads();
  const bool moving = progress_.has_value();
  // The clamp keeps concurrentIndex within the four choices: a stored 0 gives index 0, 3 gives
  // index 2, and 9 counts as 4 and gives index 3.
  QVariantMap map{
      {"usage", QStringLiteral("Using ") + storageBytes(downloaded) + QStringLiteral(" for downloaded models")},
      {"free", free ? storageBytes(*free) + QStringLiteral(" free") : QString()},
      {"folder", qtText(root.url().string())},
      {"moveEnabled", !moving && !downloads},
      {"moveHelp", downloads ? QStringLiteral("Wait for downloads to finish before moving the models folder.")
                             : QStringLiteral("Copy your models to another folder or drive")},
      {"concurrentChoices", QStringList{QStringLiteral("1 (one after another)"), QStringLiteral("2"),
                                        QStringLiteral("3"), QStringLiteral("4")}},
      {"concurrentIndex",
       static_cast<int>(std::clamp<std::int64_t>(state_.settings().concurrentDownloads(), 1, 4)) - 1},
      {"moving", moving},
      {"error", qtText(error_.value_or(""))},
  };
  // These two keys exist only during a move. A total of 0 bytes gives no usable fraction, so the
  // bar gets 1.0 instead.
  if (progress_) {
    map.insert("progress", progress_->totalBytes == 0 ? 1.0 : progress_->fraction());
    map.insert("progressText",
               storageBytes(progress_->copiedBytes) + QStringLiteral(" of ") + storageBytes(progress_->totalBytes));
  }
  return map;
}

}  // namespace OrvaneViews

#include "moc_StorageSettingsModel.cpp"
