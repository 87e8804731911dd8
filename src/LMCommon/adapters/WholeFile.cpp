/*
 * Reads a file's bytes unchanged into a string.
 */
#include <LMCommon/adapters/WholeFile.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace LMCommon {

namespace fs = std::filesystem;

std::string readWholeFile(const fs::path& path) {
  std::error_code ec;
  // Some platforms let a folder be opened as a stream and fail only on reading, so folders are
  // refused first.
  if (fs::is_directory(path, ec))
    throw fs::filesystem_error("cannot read a folder as a file", path, std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, and yields an empty string.
  text << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
  return text.str();
}

}  // namespace LMCommon
