/*
 * Works out how much disk space a download needs, refuses one that cannot fit and tidies up
 * folders; the space sum is guarded at each step, so a huge size yields nothing instead of a small
 * wrapped number.
 */
#include <DownloadKit/DownloadLimits.hpp>

#include <cmath>
#include <limits>
#include <system_error>

#include <OrvaneCore/UserFacingError.hpp>

namespace DownloadKit::DownloadLimits {

std::optional<std::uint64_t> requiredSpace(std::uint64_t bytes) {
  // 1,000,000,000 bytes are padded to 1,050,000,000, and the reserve then makes that
  // 1,550,000,000.
  double padded = std::ceil(static_cast<double>(bytes) * 1.05);
  // 2^64 as a double: anything at or above it does not fit.
  constexpr double limit = 18446744073709551616.0;
  if (!(padded < limit)) return std::nullopt;
  auto whole = static_cast<std::uint64_t>(padded);
  if (whole > std::numeric_limits<std::uint64_t>::max() - freeSpaceReserve) return std::nullopt;
  return whole + freeSpaceReserve;
}

void checkFreeSpace(std::uint64_t bytes, std::optional<std::uint64_t> freeSpace) {
  if (!freeSpace) return;
  auto needed = requiredSpace(bytes);
  if (!needed)
    throw OrvaneCore::UserFacingError::notEnoughDiskSpace(std::numeric_limits<std::uint64_t>::max(), *freeSpace);
  if (*freeSpace < *needed) throw OrvaneCore::UserFacingError::notEnoughDiskSpace(*needed, *freeSpace);
}

std::uint64_t fileSize(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // On failure file_size returns the largest value, so ec must decide.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

void removeIfEmpty(const std::filesystem::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is left alone.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->path().filename() != ".DS_Store") return;
  }
  // A failed increment also ends the loop; without this check, entries never looked at would be
  // deleted.
  if (ec) return;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace DownloadKit::DownloadLimits
