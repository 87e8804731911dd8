// Downloads started and steered from the application: a catalogue variant
// made into a download request, pause, resume, cancel and clear, the number
// of downloads at once, and the main-thread copy of the job table. The
// manager's calls block on its lock, so each runs on the shared pool and the
// task comes back to the main executor before it touches the state.
#include <algorithm>
#include <limits>

#include <DownloadKit/DownloadManager.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/downloads/CatalogueFlow.hpp>
#include <Orvane/downloads/ListedVariant.hpp>
#include <Orvane/state/UserFacingErrors.hpp>

namespace Orvane {

using DownloadKit::DownloadJob;
using DownloadKit::DownloadManager;
using DownloadKit::DownloadState;

namespace {

// Both parameters are taken by value so that the coroutine's own frame holds the manager and the
// action across the hop, even when the caller has returned by then. An exception thrown by the
// action leaves through the returned task, which is how performDownloadAction learns of a failed
// call.
conc::Task<void> callManager(std::shared_ptr<DownloadManager> manager, std::function<void(DownloadManager&)> action) {
  co_await conc::hopTo(conc::globalExecutor());
  action(*manager);
}

conc::Task<std::vector<DownloadJob>> readJobs(std::shared_ptr<DownloadManager> manager) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return manager->jobs();
}

conc::Task<DownloadJob> enqueueOnPool(std::shared_ptr<DownloadManager> manager, DownloadKit::DownloadRequest request) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return manager->enqueue(request);
}

// The model's name, or the repository's when no model is given, followed by the quant. A model
// named "Foo 7B" with quant "Q4" gives "Foo 7B Q4". An absent or empty quant adds nothing, and an
// empty name gets no leading space.
std::string joinedName(const CatalogKit::CatalogueVariant& variant,
                       const std::optional<CatalogKit::CatalogueModel>& model) {
  std::string name = model ? model->name : variant.hfRepo;
  if (variant.quant && !variant.quant->empty()) {
    if (!name.empty()) name += ' ';
    name += *variant.quant;
  }
  return name;
}

conc::Task<void> enqueueDownload(std::shared_ptr<AppState> self, std::shared_ptr<DownloadManager> manager,
                                 DownloadKit::DownloadRequest request, DownloadInfo started) {
  // The exception is kept and dealt with after the handler, so the failed path ends in the status
  // and sends no start event. Telemetry goes out only once the manager has accepted the request.
  std::exception_ptr failure;
  try {
    co_await enqueueOnPool(manager, std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->status.status.set(StatusItem::error(userFacingError(failure)));
    co_return;
  }
  TelemetryEvent event;
  event.kind = TelemetryEvent::Kind::modelDownloadStart;
  event.download = std::move(started);
  self->telemetry().send(event);
}

// An empty digest in the catalogue stands for one the listing gives.
std::optional<std::string> digestOf(const CatalogKit::CatalogueFile& file) {
  if (file.sha256 && file.sha256->empty()) return std::nullopt;
  return file.sha256;
}

void enqueueVariant(DownloadsFlow& flow, AppState& self, const CatalogKit::CatalogueVariant& variant,
                    const std::optional<CatalogKit::CatalogueModel>& model) {
  // A variant without files yields no request, and the call then ends without a job, a status or
  // an event.
  auto request = flow.downloadRequest(variant, model);
  if (!request) return;
  DownloadInfo started;
  started.model = model ? std::optional(model->id) : std::nullopt;
  started.variant = variant.id;
  started.engine = variant.engine;
  // The size is read before the request is moved into the task below. The total is unsigned and
  // the telemetry field signed, so a total above 9223372036854775807 is capped there instead of
  // turning negative in the cast.
  const auto size = request->totalBytes();
  started.sizeBytes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  conc::spawn(self.services().mainExecutor, enqueueDownload(self.shared_from_this(), self.services().downloads,
                                                            std::move(*request), std::move(started)));
}

// The hub's listing of the repository first; without one the download
// goes ahead on the shipped paths alone.
conc::Task<void> downloadAsListed(std::shared_ptr<AppState> self, DownloadsFlow& flow, CatalogueFlow& catalogue,
                                  CatalogKit::CatalogueVariant variant,
                                  std::optional<CatalogKit::CatalogueModel> model) {
  // Stays empty when the listing fails, and that alone decides below between the listed figures
  // and the bare paths. A failed listing is logged as a notice and does not stop the download.
  std::optional<CatalogKit::CatalogueVariant> listed;
  try {
    const auto [detail, config] = co_await catalogue.repositoryDetail(variant.hfRepo);
    listed = listedVariant(variant, detail);
  } catch (const std::exception& e) {
    if (const auto& log = self->log()) log->notice("no file listing of " + variant.hfRepo + ": " + e.what());
  }
  // Needed on both paths, whether the listing came or threw: enqueueVariant reads the services and
  // spawns from the state, which belongs to the main executor.
  co_await conc::hopTo(self->services().mainExecutor);
  // The variant is moved from only when there is no listing, and nothing reads it afterwards.
  enqueueVariant(flow, *self, listed ? *listed : unlistedVariant(std::move(variant)), model);
}

}  // namespace

std::optional<DownloadKit::DownloadRequest> DownloadsFlow::downloadRequest(
    const CatalogKit::CatalogueVariant& variant, const std::optional<CatalogKit::CatalogueModel>& model) const {
  std::vector<DownloadKit::DownloadFile> files;
  for (const auto& file : variant.files) {
    files.push_back(DownloadKit::DownloadFile::huggingFace(variant.hfRepo, file.path, file.sizeBytes, digestOf(file),
                                                           false, "main"));
  }
  // The projector file is appended after the variant's own files and is the one entry passed with
  // true. A variant that has only an mmproj therefore still makes a request.
  if (variant.mmproj) {
    const auto& p = *variant.mmproj;
    files.push_back(
        DownloadKit::DownloadFile::huggingFace(variant.hfRepo, p.path, p.sizeBytes, digestOf(p), true, "main"));
  }
  if (files.empty()) return std::nullopt;
  const std::string name = joinedName(variant, model);
  StorageKit::RegistrationContext registration;
  // The library entry gets the variant's id, the same id the request itself carries. Looking a
  // library model up in the catalogue by its id, as the repeated download and
  // downloadTelemetryFacts do, depends on the two staying equal.
  registration.id = variant.id;
  registration.displayName = name;
  registration.hfRepo = variant.hfRepo;
  registration.quant = variant.quant;
  // Without a model the catalogue id, capabilities and licence stay at their defaults; a model
  // without a licence leaves just the licence fields so.
  if (model) {
    registration.catalogueModelID = model->id;
    registration.capabilities = model->capabilities;
    if (model->licence) {
      registration.licenceName = model->licence->name;
      registration.licenceURL = model->licence->url;
    }
  }
  return DownloadKit::DownloadRequest(variant.id, name, variant.hfRepo, std::move(files),
                                      state_.modelsRoot().folderURL(variant.hfRepo), std::move(registration));
}

void DownloadsFlow::startDownload(const CatalogKit::CatalogueVariant& variant,
                                  const std::optional<CatalogKit::CatalogueModel>& model) {
  const auto manager = state_.services().downloads;
  // Checked before a listing is asked for, so that a missing manager is reported at once and no
  // network request is made for a download that cannot start.
  if (!manager) {
    state_.status.status.set(StatusItem::error(OrvaneCore::UserFacingError::downloadFailed(
        "the models folder isn't ready yet. Check Settings → Storage, then try again.")));
    return;
  }
  // A variant made from the hub's files already has the listing's figures;
  // a catalogue variant's are estimates, replaced by the listing's.
  if (state_.services().hfClient && !variant.id.starts_with("hf:") && !variant.files.empty()) {
    // The task outlives this call, so downloadAsListed takes the variant and the model as copies,
    // and the shared pointer keeps the state alive until the request has been handed on.
    conc::spawn(state_.services().mainExecutor,
                downloadAsListed(state_.shared_from_this(), *this, catalogue_, variant, model));
    return;
  }
  enqueueVariant(*this, state_, variant, model);
}

namespace {

// performDownloadAction is a member coroutine and holds only a plain this pointer. This wrapper's
// frame owns the shared pointer to the state for as long as the action and the refresh after it
// run, which is why self is never read yet must stay a parameter.
conc::Task<void> runAction([[maybe_unused]] std::shared_ptr<AppState> self, DownloadsFlow& flow,
                           std::function<void(DownloadManager&)> action) {
  co_await flow.performDownloadAction(std::move(action));
}

}  // namespace

void DownloadsFlow::pauseDownload(const std::string& id) {
  if (!state_.services().downloads) return;
  // The id is captured by copy because the action runs later on the pool. The reference may point
  // into the job list, as in retryLastFailedDownload, and a refresh can replace that list in the
  // meantime.
  conc::spawn(state_.services().mainExecutor,
              runAction(state_.shared_from_this(), *this, [id](DownloadManager& m) { m.pause(id); }));
}

void DownloadsFlow::resumeDownload(const std::string& id) {
  if (!state_.services().downloads) return;
  conc::spawn(state_.services().mainExecutor,
              runAction(state_.shared_from_this(), *this, [id](DownloadManager& m) { m.resume(id); }));
}

void DownloadsFlow::cancelDownload(const std::string& id) {
  if (!state_.services().downloads) return;
  conc::spawn(state_.services().mainExecutor,
              runAction(state_.shared_from_this(), *this, [id](DownloadManager& m) { m.cancel(id); }));
}

void DownloadsFlow::clearFinishedDownloads() {
  if (!state_.services().downloads) return;
  conc::spawn(state_.services().mainExecutor,
              runAction(state_.shared_from_this(), *this, [](DownloadManager& m) { m.clearFinished(); }));
}

void DownloadsFlow::setConcurrentDownloads(std::int64_t count) {
  // The count is held to 1 through 4: 0 becomes 1 and 9 becomes 4. The setting and the manager
  // both get the clamped value.
  const std::int64_t clamped = std::clamp<std::int64_t>(count, 1, 4);
  if (clamped != state_.services().settings.concurrentDownloads())
    state_.services().settings.concurrentDownloads.set(clamped);
  // The manager is told even when the setting did not change. Without a manager the setting alone
  // is stored.
  if (const auto manager = state_.services().downloads) {
    conc::spawn(state_.services().mainExecutor,
                callManager(manager, [clamped](DownloadManager& m) { m.setMaxConcurrent(clamped); }));
  }
}

conc::Task<void> DownloadsFlow::refreshDownloadJobs() {
  const auto manager = state_.services().downloads;
  if (!manager) co_return;
  // The list is read off the main thread while events go on being applied
  // here: a reading during which a change arrived may be older than that
  // change (a pause read as still running), so it is read again. When changes
  // keep arriving, the copy the events keep is the newest there is.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The counter is read before the list and compared after it. If it stood at 7 and an event
    // made it 8 during the reading, that list is dropped; the next round starts from 8 and is kept
    // if the counter is still 8. After three overlapped readings the state is left as it is.
    const std::uint64_t before = jobChangesApplied_;
    std::optional<std::vector<DownloadJob>> jobs;
    try {
      jobs = co_await readJobs(manager);
    } catch (const std::exception& e) {
      // The copy stays as it was; nothing is shown.
      if (state_.services().log) state_.services().log->debug(std::string("downloads: ") + e.what());
      co_return;
    }
    if (jobChangesApplied_ == before) {
      state_.downloads.downloadJobs.set(std::move(*jobs));
      co_return;
    }
  }
}

conc::Task<void> DownloadsFlow::performDownloadAction(std::function<void(DownloadManager&)> action) {
  const auto manager = state_.services().downloads;
  if (!manager) co_return;
  // Storing the error lets both outcomes reach the refresh at the end, so the list shows what the
  // manager holds even after a call that failed.
  std::exception_ptr failure;
  try {
    co_await callManager(manager, std::move(action));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) state_.status.status.set(StatusItem::error(userFacingError(failure)));
  co_await refreshDownloadJobs();
}

std::optional<DownloadJob> DownloadsFlow::downloadJob(std::string_view localModelID) const {
  const auto& jobs = state_.downloads.downloadJobs();
  // Searched from the back, so with several jobs for one model the last in the list wins. Finished
  // jobs are skipped: a failed job at index 1 is returned even if a done one for the same model
  // stands at index 3.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    if (it->localModelID == localModelID && it->state != DownloadState::done) return *it;
  }
  return std::nullopt;
}

bool DownloadsFlow::retryLastFailedDownload() {
  const auto failed = state_.downloads.lastFailedDownloadID();
  if (!failed) return false;
  for (const auto& job : state_.downloads.downloadJobs()) {
    // The remembered id is not enough by itself: the job must still be in the list and still be
    // failed. Otherwise nothing is resumed, the id stays remembered and the caller gets false.
    if (job.id == *failed && job.state == DownloadState::failed) {
      // Cleared before the resume is spawned, so a second call finds no id and does not resume the
      // same job twice.
      state_.downloads.lastFailedDownloadID.set(std::nullopt);
      resumeDownload(job.id);
      return true;
    }
  }
  return false;
}

// Finds the variant whose id equals the library id, walking all models of the catalogue, and takes
// the first match. The size is not filled in here, unlike in the start event that enqueueVariant
// builds.
std::optional<DownloadInfo> DownloadsFlow::downloadTelemetryFacts(std::string_view localModelID) const {
  const auto& state = state_.downloads.catalogue();
  if (!state.catalogue) return std::nullopt;
  for (const auto& model : state.catalogue->models) {
    for (const auto& variant : model.variants) {
      if (variant.id != localModelID) continue;
      DownloadInfo info;
      info.model = model.id;
      info.variant = variant.id;
      info.engine = variant.engine;
      return info;
    }
  }
  return std::nullopt;
}

}  // namespace Orvane
