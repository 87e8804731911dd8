#include <Orvane/preview/OfflineHTML.hpp>

#include <algorithm>
#include <system_error>

#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>

namespace Orvane::OfflineHTML {

namespace fs = std::filesystem;

namespace {

// The path with its links resolved as far as it exists and "." and ".."
// folded; none when the file system cannot tell.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  auto out = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return out.lexically_normal();
}

bool isInside(const fs::path& file, const fs::path& folder) {
  const auto [f, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end();
}

}  // namespace

std::optional<fs::path> localFile(std::string_view url) {
  const auto parts = OrvaneCore::URLParts::parse(url);
  if (!parts || OrvaneCore::TextUnits::lowercased(parts->scheme) != "file") return std::nullopt;
  if (parts->host && !parts->host->empty() && OrvaneCore::TextUnits::lowercased(*parts->host) != "localhost")
    return std::nullopt;
  if (parts->user || parts->port) return std::nullopt;
  const auto path = OrvaneCore::percentDecoded(parts->path);
  // A decoded NUL would cut the path short wherever it is handed on.
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return fs::path(*path);
}

bool allowsLoad(std::string_view requestURL, std::string_view pageURL) {
  const auto request = localFile(requestURL);
  const auto page = localFile(pageURL);
  if (!request || !page) return false;
  const auto file = resolved(*request);
  const auto folder = resolved(page->parent_path());
  return file && folder && isInside(*file, *folder);
}

}  // namespace Orvane::OfflineHTML
