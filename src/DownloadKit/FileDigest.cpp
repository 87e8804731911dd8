/*
 * Hashes a file of any size through OpenSSL with one fixed buffer, so memory use does not grow
 * with the file. The descriptor and the digest context are owned by unique_ptrs, which release
 * them on every way out, exceptions included. The raw digest is turned into text at the end.
 */
#include <DownloadKit/FileDigest.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include <conc/CancellationToken.hpp>

namespace DownloadKit {
namespace {

// Reads errno, so call it straight after the failing system call.
[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
  throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string sha256Hex(const std::filesystem::path& file, std::stop_token stop) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the file to check it", file);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<unsigned char> buffer(digestChunkBytes);
  while (true) {
    if (stop.stop_requested()) throw conc::CancellationError{};
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data; the retry passes the stop check
      // again.
      if (errno == EINTR) continue;
      fail("cannot read the file to check it", file);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so byte 0x0a gives "0a" and keeps its leading zero.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace DownloadKit
