// Reads a small file (an adapter's configuration) whole, with the file's
// path in the error when it cannot be read.
#pragma once

#include <filesystem>
#include <string>

namespace LMCommon {

// Throws std::filesystem::filesystem_error for a folder or an unreadable file.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace LMCommon
