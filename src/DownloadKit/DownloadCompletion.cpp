/*
 * Turns the staged files of a job into a registered model. The paths are checked first, then each
 * file is renamed into its place and the sizes are compared; only after that does finishJob delete
 * the partial folder and call the library. An error while moving or comparing therefore leaves the
 * partial folder standing, and a later run recognises the files that were already moved.
 */
#include <DownloadKit/DownloadCompletion.hpp>

#include <system_error>

#include <OrvaneCore/UserFacingError.hpp>

#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadLimits.hpp>
#include <DownloadKit/DownloadPaths.hpp>

namespace DownloadKit {
namespace fs = std::filesystem;

std::vector<fs::path> moveIntoPlace(const DownloadJob& job) {
  const auto& request = job.request;
  checkRequestPaths(request);
  const fs::path partial = partialFolder(request, job.id);
  std::vector<fs::path> targets;
  for (const auto& file : request.files) {
    fs::path source = pathInside(partial, file.relativePath);
    fs::path target = pathInside(request.destinationDirectory, file.relativePath);
    std::error_code ec;
    bool sourceThere = fs::is_regular_file(fs::symlink_status(source, ec));
    // symlink_status does not follow links, so a symbolic link does not count as a regular file on
    // either side. With a listed size of 0, any regular file at the target is enough.
    if (!sourceThere && fs::is_regular_file(fs::symlink_status(target, ec)) &&
        (file.sizeBytes == 0 || DownloadLimits::fileSize(target) == file.sizeBytes)) {
      targets.push_back(target);
      continue;
    }
    // If the source does not exist and the target did not qualify above, the rename below throws
    // and completion stops here.
    fs::create_directories(target.parent_path());
    // rename replaces an existing file at the target in one step.
    fs::rename(source, target);
    targets.push_back(target);
  }
  // No model is registered with a file of another size than its listing's.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // targets holds one path per request file in the same order, whether moved now or earlier, so
    // one index serves both lists. finishJob relies on this too.
    const auto& file = request.files[i];
    const std::uint64_t found = DownloadLimits::fileSize(targets[i]);
    if (file.sizeBytes != 0 && found != file.sizeBytes)
      throw DownloadFailure::wrongSize(file.relativePath, found, file.sizeBytes);
  }
  return targets;
}

StorageKit::LocalModel finishJob(const DownloadJob& job, StorageKit::ModelLibrary& library) {
  const auto& request = job.request;
  auto targets = moveIntoPlace(job);
  std::error_code ec;
  // A failed removal is ignored through ec, because the files are already in place and can still
  // be registered.
  fs::remove_all(partialFolder(request, job.id), ec);
  DownloadLimits::removeIfEmpty(fs::path(request.destinationDirectory) / DownloadLimits::partialDirectoryName);

  auto unreadable = [](const std::exception& e) {
    if (auto* user = dynamic_cast<const OrvaneCore::UserFacingError*>(&e))
      return DownloadFailure::unreadable(user->message());
    return DownloadFailure::unreadable(e.what());
  };
  if (auto folder = request.modelFolder()) {
    try {
      return library.registerMLX(*folder, StorageKit::LibrarySource::download, request.registration);
    } catch (const std::exception& e) {
      throw unreadable(e);
    }
  }
  // The first match wins for each role. Files listed as projector, model, model give projector 0
  // and primary 1, and the third is moved but not passed to the library by path.
  std::optional<std::size_t> primary;
  std::optional<std::size_t> projector;
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    if (!request.files[i].isProjector && !primary) primary = i;
    if (request.files[i].isProjector && !projector) projector = i;
  }
  if (!primary) throw DownloadFailure::noModelFile();
  try {
    auto model = library.registerGGUF(targets[*primary], StorageKit::LibrarySource::download, request.registration);
    if (projector) {
      std::string path = targets[*projector].lexically_normal().string();
      // The second write happens only when registerGGUF did not record this same path itself;
      // otherwise its vision flag stands as returned.
      if (model.mmprojPath != path) {
        model.mmprojPath = path;
        model.capabilities.vision = true;
        model = library.registerModel(model);
      }
    }
    return model;
  } catch (const std::exception& e) {
    throw unreadable(e);
  }
}

}  // namespace DownloadKit
