// File paths of a download. The relative paths of a request come from the
// catalogue or a repository listing, so each is checked before anything is
// read or written: it must stay inside the destination folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <DownloadKit/DownloadRequest.hpp>

namespace DownloadKit {

// Why a relative path may not be used ("is absolute", "has a \"..\" piece",
// "holds a NUL byte", "is empty"), or nothing when it is safe. Empty pieces
// ("dir//model.gguf") and "." pieces are harmless and allowed.
std::optional<std::string> unsafePathReason(std::string_view relativePath);

// The folder joined with the path's non-empty pieces. Throws
// UserFacingError::downloadFailed naming the path when it is unsafe or the
// result would lie outside `folder`.
std::filesystem::path pathInside(const std::filesystem::path& folder, std::string_view relativePath);

// Checks every file of a request as pathInside does, before any file is touched.
void checkRequestPaths(const DownloadRequest& request);

// "<destination>/.partial/<job id>": the job's partial files, each at its relative path.
std::filesystem::path partialFolder(const DownloadRequest& request, std::string_view jobID);

}  // namespace DownloadKit
