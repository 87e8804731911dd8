// SHA-256 of byte strings, for signed build file lists (files are hashed by
// sys::sha256FileHex).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace UpdaterKit {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string hexText(const std::array<std::uint8_t, 32>& digest);

}  // namespace UpdaterKit
