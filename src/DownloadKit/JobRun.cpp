#include <DownloadKit/JobRun.hpp>

#include <OrvaneCore/ids/UUID.hpp>

#include <DownloadKit/DownloadCompletion.hpp>
#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadLimits.hpp>
#include <DownloadKit/DownloadPaths.hpp>
#include <DownloadKit/ProgressMeter.hpp>
#include <sys/Sha256.hpp>

namespace DownloadKit {
namespace fs = std::filesystem;

namespace {

// A hexadecimal digest in lower case (only its letters A to F change).
std::string lowercaseHexDigits(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  return text;
}

// What of the job is on disk now: the files transferred and verified, and
// the part of the current one, as the partial folder holds them. Once every
// file is in, the row's own count stands (the files may be in place already).
std::uint64_t bytesOnDisk(const DownloadJob& job) {
  const auto& files = job.request.files;
  if (job.currentFile < 0 || job.currentFile >= static_cast<std::int64_t>(files.size())) return job.receivedBytes;
  std::uint64_t sum = 0;
  try {
    const fs::path partial = partialFolder(job.request, job.id);
    for (std::int64_t i = 0; i <= job.currentFile; ++i)
      sum += DownloadLimits::fileSize(pathInside(partial, files[static_cast<std::size_t>(i)].relativePath));
  } catch (const std::exception&) {
    return 0;
  }
  return sum;
}

// True when `folder` is the job's own partial folder: the id is a UUID, and
// neither ".partial" nor the job folder is a symbolic link.
bool ownPartialFolder(const DownloadJob& job, const fs::path& folder) {
  if (!OrvaneCore::UUID::parse(job.id)) return false;
  std::error_code ec;
  fs::path staging = fs::path(job.request.destinationDirectory) / DownloadLimits::partialDirectoryName;
  if (fs::is_symlink(fs::symlink_status(staging, ec)) || fs::is_symlink(fs::symlink_status(folder, ec))) return false;
  return folder.parent_path() == staging;
}

}  // namespace

void removeJob(const DownloadJob& job, const JobEnvironment& env) {
  fs::path folder = partialFolder(job.request, job.id);
  std::error_code ec;
  if (ownPartialFolder(job, folder)) fs::remove_all(folder, ec);
  DownloadLimits::removeIfEmpty(fs::path(job.request.destinationDirectory) / DownloadLimits::partialDirectoryName);
  env.store->remove(job.id);
  if (env.emit) env.emit(DownloadEvent{DownloadEvent::Removed{job.id}});
}

conc::Task<void> runJob(std::string id, JobEnvironment env) {
  const DownloadStore& store = *env.store;
  auto emitChanged = [&](const DownloadJob& j) {
    if (env.emit) env.emit(DownloadEvent{DownloadEvent::Changed{j}});
  };
  std::optional<DownloadJob> job;
  try {
    job = store.job(id);
  } catch (const std::exception&) {}
  if (!job) co_return;

  std::exception_ptr failure;
  bool cancelled = false;
  try {
    job = store.update(id, [](DownloadJob& j) {
      j.state = DownloadState::running;
      j.error.reset();
    });
    emitChanged(*job);
    const DownloadRequest request = job->request;
    checkRequestPaths(request);
    const fs::path destination = request.destinationDirectory;
    const fs::path partial = partialFolder(request, id);
    const auto count = static_cast<std::int64_t>(request.files.size());
    if (job->currentFile < 0 || job->currentFile > count) throw DownloadFailure::jobGone();
    std::uint64_t base = 0;
    for (std::int64_t i = 0; i < job->currentFile; ++i) base += request.files[static_cast<std::size_t>(i)].sizeBytes;

    for (std::int64_t i = job->currentFile; i < count; ++i) {
      const DownloadFile& file = request.files[static_cast<std::size_t>(i)];
      const fs::path partialFile = pathInside(partial, file.relativePath);

      // Free space for what this job still lacks plus what other running jobs
      // on the same volume still lack.
      std::uint64_t have = DownloadLimits::fileSize(partialFile);
      std::uint64_t remaining = file.sizeBytes > have ? file.sizeBytes - have : 0;
      for (auto k = static_cast<std::size_t>(i) + 1; k < request.files.size(); ++k)
        remaining += request.files[k].sizeBytes;
      std::uint64_t reserved = env.reservedBytes ? env.reservedBytes(destination, id) : 0;
      DownloadLimits::checkFreeSpace(remaining + reserved, env.freeSpace ? env.freeSpace(destination) : std::nullopt);

      auto meter = std::make_shared<ProgressMeter>(env.progressInterval);
      FileAttempts attempts;
      attempts.retryDelays = env.retryDelays;
      attempts.clock = env.clock;
      attempts.headers = [&env, url = file.url] {
        return env.headers ? env.headers(url) : std::map<std::string, std::string>{};
      };
      attempts.onRetry = [&](const std::string& note, const std::exception_ptr&) {
        job = store.update(id, [&](DownloadJob& j) { j.error = note; });
        emitChanged(*job);
      };
      attempts.onProgress = [meter, &env, &store, id, base, expected = job->expectedBytes,
                             relativePath = file.relativePath](std::uint64_t bytes) {
        ProgressMeter::Report report;
        {
          std::lock_guard lock(meter->lock);
          report = meter->sample(bytes);
        }
        if (!report.due) return;
        auto row = store.job(id);
        if (!row || row->state != DownloadState::running) return;
        store.writeProgress(id, base + bytes);
        if (env.emit)
          env.emit(DownloadEvent{DownloadEvent::Progress{
              DownloadProgress{id, base + bytes, expected, report.bytesPerSecond, relativePath}}});
      };
      std::uint64_t written = co_await downloadFile(file, partialFile, std::move(attempts));

      if (job->error) {
        job = store.update(id, [](DownloadJob& j) { j.error.reset(); });
        emitChanged(*job);
      }
      job = store.update(id, [&](DownloadJob& j) {
        j.state = DownloadState::verifying;
        j.receivedBytes = base + written;
      });
      emitChanged(*job);
      if (file.sha256) {
        if (sys::sha256FileHex(partialFile) != lowercaseHexDigits(*file.sha256)) {
          std::error_code ec;
          fs::remove(partialFile, ec);
          throw DownloadFailure::checksum();
        }
      }
      job = store.update(id, [&](DownloadJob& j) {
        j.state = DownloadState::running;
        j.currentFile = i + 1;
      });
      emitChanged(*job);
      base += file.sizeBytes;
    }

    auto model = finishJob(*job, *env.library);
    job = store.update(id, [&](DownloadJob& j) {
      j.state = DownloadState::done;
      j.receivedBytes = j.request.totalBytes();
      j.resumeData.reset();
    });
    emitChanged(*job);
    if (env.emit) env.emit(DownloadEvent{DownloadEvent::Completed{*job, model}});
    co_return;
  } catch (const conc::CancellationError&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }

  if (cancelled) {
    if (env.cancelRequested && env.cancelRequested(id)) {
      try {
        if (auto row = store.job(id)) removeJob(*row, env);
      } catch (const std::exception&) {}
      co_return;
    }
    try {
      job = store.update(id, [](DownloadJob& j) { j.state = DownloadState::paused; });
      emitChanged(*job);
    } catch (const std::exception&) {}
    co_return;
  }
  try {
    auto shown = userFacingError(failure, *job);
    job = store.update(id, [&](DownloadJob& j) {
      j.state = DownloadState::failed;
      j.error = shown.message();
      // The bar of a failed row shows what is really there (a file that
      // failed its checksum is gone), not the last figure of the transfer.
      j.receivedBytes = bytesOnDisk(j);
    });
    emitChanged(*job);
    if (env.emit) env.emit(DownloadEvent{DownloadEvent::Failed{*job, shown}});
  } catch (const std::exception&) {
    // The row is gone: nothing to record or announce.
  }
}

}  // namespace DownloadKit
