// What happens once every file of a job has arrived and been checked: the
// files move from the job's partial folder to their places, the staging
// folders go, and the model is registered in the library.
#pragma once

#include <filesystem>
#include <vector>

#include <StorageKit/LocalModel.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <DownloadKit/DownloadJob.hpp>

namespace DownloadKit {

// Moves each file of the job, in request order, from its partial file to its
// place (replacing what is there) by rename, so no file appears half written.
// A file whose partial file is missing while its place already holds a file
// of the expected size was moved by an earlier run that then failed, and
// counts as moved. Returns the places. A path that leaves the destination
// folder throws UserFacingError; a failed move throws the file system's error;
// a file in place whose size differs from its listed one throws
// DownloadFailure::wrongSize, so that no such model is registered.
std::vector<std::filesystem::path> moveIntoPlace(const DownloadJob& job);

// moveIntoPlace, removal of the job's partial folder and of an empty
// ".partial", then registration: the model folder of an MLX download, else
// the first non-projector file (none: DownloadFailure::noModelFile), with the
// projector's path and the vision flag recorded. A refusal of the library
// becomes DownloadFailure::unreadable with its message.
StorageKit::LocalModel finishJob(const DownloadJob& job, StorageKit::ModelLibrary& library);

}  // namespace DownloadKit
