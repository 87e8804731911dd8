/*
 * Checks the relative file paths of a request and joins them to the destination folder.
 * unsafePathReason judges the text alone, and pathInside builds on it and then tests the joined
 * result. Neither looks at the disk, so links are not resolved.
 */
#include <DownloadKit/DownloadPaths.hpp>

#include <OrvaneCore/UserFacingError.hpp>

namespace DownloadKit {

std::optional<std::string> unsafePathReason(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (path.empty()) return "is empty";
  if (path.front() == '/') return "is absolute";
  std::size_t start = 0;
  bool anyName = false;
  // The <= lets the empty piece after a trailing slash be visited: "a/" gives "a" and then "".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    auto piece = path.substr(start, end - start);
    // Refused even where the result would stay inside, as in "a/../b".
    if (piece == "..") return "has a \"..\" piece";
    if (!piece.empty() && piece != ".") anyName = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reached by paths such as "." or ".//", which would mean the folder itself.
  if (!anyName) return "names no file";
  return std::nullopt;
}

std::filesystem::path pathInside(const std::filesystem::path& folder, std::string_view relativePath) {
  auto refuse = [&](const std::string& why) {
    std::string shown(relativePath);
    // Keeps a NUL from cutting the message short where it is read as a C string.
    for (auto& c : shown)
      if (c == '\0') c = '?';
    return OrvaneCore::UserFacingError::downloadFailed("the file path \"" + shown + "\" " + why + ".");
  };
  if (auto why = unsafePathReason(relativePath)) throw refuse(*why);
  std::filesystem::path base = folder.lexically_normal();
  std::filesystem::path out = base;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    auto slash = relativePath.find('/', start);
    auto end = slash == std::string_view::npos ? relativePath.size() : slash;
    auto piece = relativePath.substr(start, end - start);
    if (!piece.empty() && piece != ".") out /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  out = out.lexically_normal();
  // The pieces were checked one by one; this guards the join itself.
  auto rel = out.lexically_relative(base);
  // "." means the folder itself and an empty result means no relation to it; "dir//m.gguf" gives
  // "dir/m.gguf" and passes.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") throw refuse("leaves the download folder");
  return out;
}

void checkRequestPaths(const DownloadRequest& request) {
  // Only the exception matters here; the joined path is dropped.
  for (const auto& file : request.files) pathInside(request.destinationDirectory, file.relativePath);
}

std::filesystem::path partialFolder(const DownloadRequest& request, std::string_view jobID) {
  return std::filesystem::path(request.destinationDirectory) / ".partial" / std::string(jobID);
}

}  // namespace DownloadKit
