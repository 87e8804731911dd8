/*
 * Wraps one OpenSSL digest context for SHA-256: the constructor starts it, update feeds it bytes
 * in order, and hexDigest finishes it. Nothing starts the context again, so an object serves one
 * digest. File hashing feeds such an object from a single reused buffer.
 */
#include "sys/Sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <conc/CancellationToken.hpp>

#include "sys/FileDescriptor.hpp"

namespace sys {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 gives "a", then "7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string Sha256::of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hexDigest();
}

std::string sha256FileHex(const std::filesystem::path& file, std::stop_token stop) {
  // Reads errno when called, so it has to follow the failed call directly.
  auto fail = [&](const char* what) {
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
  };
  FileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) fail("cannot open the file to hash it");
  Sha256 hash;
  std::vector<char> piece(sha256FilePieceBytes);
  for (;;) {
    if (stop.stop_requested()) throw conc::CancellationError{};
    const ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0) {
      // A signal came before any data; the next round looks at the stop request again, then
      // retries.
      if (errno == EINTR) continue;
      fail("cannot read the file to hash it");
    }
    if (n == 0) break;
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return hash.hexDigest();
}

}  // namespace sys
