// The fixed limits of the download queue, shared with the application's
// settings, and the small file helpers the queue uses on its folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace DownloadKit::DownloadLimits {

// Downloads running at once when the user chose nothing (also named
// standardConcurrent).
inline constexpr std::int64_t defaultMaxConcurrent = 1;
// The allowed numbers of downloads at once, both ends included (also named
// concurrentRange).
inline constexpr std::int64_t minConcurrent = 1;
inline constexpr std::int64_t maxConcurrent = 4;
// Free bytes that must remain beyond the padded size of what is still to
// come (decimal, not 512 MiB; also named marginBytes).
inline constexpr std::uint64_t freeSpaceReserve = 500'000'000;
// The staging folder inside a download's destination folder.
inline constexpr std::string_view partialDirectoryName = ".partial";

// min(max(n, 1), 4) (also named clampedConcurrent).
constexpr std::int64_t clampMaxConcurrent(std::int64_t n) {
  return n < minConcurrent ? minConcurrent : (n > maxConcurrent ? maxConcurrent : n);
}

// ceil(bytes × 1.05) + freeSpaceReserve; nothing when that does not fit 64
// bits, which counts as not enough space.
std::optional<std::uint64_t> requiredSpace(std::uint64_t bytes);

// Throws UserFacingError::notEnoughDiskSpace when the free space is known and
// below what `bytes` need; unknown free space passes.
void checkFreeSpace(std::uint64_t bytes, std::optional<std::uint64_t> freeSpace);

// The size of a regular file; 0 when it is missing or unreadable. Never throws.
std::uint64_t fileSize(const std::filesystem::path& file);

// Deletes the folder when it holds nothing or only ".DS_Store" entries;
// every error is swallowed.
void removeIfEmpty(const std::filesystem::path& folder);

}  // namespace DownloadKit::DownloadLimits
