// SHA-256 over bytes given in pieces, and of whole files read in pieces so a
// large file never sits in memory; digests as 64 lower-case hexadecimal
// digits.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace sys {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hexDigest();
  static std::string of(std::string_view bytes);

 private:
  void* context_;
};

// Files are read in pieces of this size.
inline constexpr std::size_t sha256FilePieceBytes = 4u << 20;

// The digest of a file's bytes. Throws std::filesystem::filesystem_error when
// the file cannot be opened or read, conc::CancellationError when `stop` is
// requested between pieces.
std::string sha256FileHex(const std::filesystem::path& file, std::stop_token stop = {});

}  // namespace sys
