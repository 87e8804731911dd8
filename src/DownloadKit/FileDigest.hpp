// The SHA-256 of a file, read once in 8 MiB chunks after its transfer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>

namespace DownloadKit {

inline constexpr std::size_t digestChunkBytes = 8 * 1024 * 1024;

// 64 lower-case hexadecimal digits. Throws std::filesystem::filesystem_error
// when the file cannot be opened or read, conc::CancellationError when `stop`
// is requested between chunks.
std::string sha256Hex(const std::filesystem::path& file, std::stop_token stop = {});

}  // namespace DownloadKit
