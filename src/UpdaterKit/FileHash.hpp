// SHA-256 of files and byte strings, for downloaded engine archives and
// signed build file lists.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace UpdaterKit {

// Files are read in pieces of this size, never whole.
inline constexpr std::size_t hashPieceBytes = 4u << 20;

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits. Throws std::runtime_error when the file
// cannot be opened or read.
std::string sha256Hex(const std::filesystem::path& file);
std::string hexText(const std::array<std::uint8_t, 32>& digest);

}  // namespace UpdaterKit
