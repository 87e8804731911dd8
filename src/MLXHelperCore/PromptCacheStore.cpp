/*
 * Computes cache keys, decides how much of a cached token sequence a prompt can reuse, and manages
 * the folder of cache files. A key leads to a final path and to a unique temporary one;
 * moveIntoPlace turns the second into the first, and lookup then finds it and renews its
 * modification time. That time is the only record of use: listFiles reads it back, filesToEvict
 * sorts by it and prune deletes accordingly. The store holds no index in memory, so calls work
 * from the folder as they find it.
 */
#include "MLXHelperCore/PromptCacheStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "MLXHelperCore/Identifiers.hpp"

namespace MLXHelperCore {

namespace fs = std::filesystem;

namespace {

// Shifting the unsigned value puts the low byte first on any host, so keys do not depend on the
// machine's byte order: 258 becomes 02 01 and six zero bytes.
void appendLittleEndian(std::vector<unsigned char>& out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<unsigned char>(u >> (8 * k)));
}

Clock::time_point fromTimespec(const timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file extension with its dot.
std::string dotted(std::string_view extension) {
  std::string s(1, '.');
  s.append(extension);
  return s;
}

// A zero byte inside the name would end the C string early and make unlink act on a different,
// shorter name.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Errors go to `ec` instead of being thrown: a folder that cannot be opened gives an empty list,
// and a failure midway keeps the names read so far. Collecting names first also lets prune delete
// files without disturbing a running iteration.
std::vector<std::string> entryNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

// The digest library sets itself up on first use and keeps per-thread state
// on the thread that did it, which a worker thread never releases. Setting it
// up while the program starts keeps that state on the main thread, where the
// library releases it at exit.
[[maybe_unused]] const bool digestLibraryReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

}  // namespace

std::string PromptCacheKey::make(std::string_view modelKey, std::span<const std::int64_t> tokens) {
  std::vector<unsigned char> header(modelKey.begin(), modelKey.end());
  // The zero byte marks where a model key without zero bytes ends, so its text cannot run into the
  // token count.
  header.push_back(0);
  appendLittleEndian(header, static_cast<std::int64_t>(tokens.size()));

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, header.data(), header.size());
  std::vector<unsigned char> block;
  block.reserve(8 * 1024);
  for (auto t : tokens) {
    appendLittleEndian(block, t);
    // Each token adds 8 bytes, so the block reaches exactly 8192 after 1024 tokens and never
    // outgrows its reservation. The update after the loop takes the remainder, which may be empty.
    if (block.size() >= 8 * 1024) {
      EVP_DigestUpdate(ctx, block.data(), block.size());
      block.clear();
    }
  }
  EVP_DigestUpdate(ctx, block.data(), block.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);

  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned int i = 0; i < length; ++i) {
    key.push_back(hex[digest[i] >> 4]);
    key.push_back(hex[digest[i] & 0xF]);
  }
  return key;
}

std::size_t PromptCacheKey::commonPrefixLength(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
  std::size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

PromptCacheReuse PromptCacheReuse::plan(std::span<const std::int64_t> cachedTokens,
                                        std::span<const std::int64_t> prompt, bool canTrim) {
  auto common = static_cast<std::int64_t>(PromptCacheKey::commonPrefixLength(cachedTokens, prompt));
  // At least one prompt token is always left to process, even when the cache covers the whole
  // prompt. An empty prompt gives -1 here and so ends in none().
  std::int64_t usable = std::min(common, static_cast<std::int64_t>(prompt.size()) - 1);
  if (usable < 1) return none();
  auto cached = static_cast<std::int64_t>(cachedTokens.size());
  // With 6 cached tokens that all begin a 10-token prompt, usable is 6 and the result is
  // extend(6). With the same 10 tokens on both sides, usable is 9, so the result is trim(9, 1), or
  // none() if the cache cannot be trimmed.
  if (cached == usable) return extend(usable);
  if (canTrim) return trim(usable, cached - usable);
  return none();
}

std::int64_t PromptCacheReuse::keptTokens() const {
  switch (kind) {
    case Kind::extend: return cached;
    case Kind::trim: return keep;
    case Kind::none: return 0;
  }
  return 0;
}

PromptCacheWriteError::PromptCacheWriteError(int error)
    : std::system_error(error, std::generic_category(), "cannot move the prompt cache file into place") {}

PromptCacheStore::PromptCacheStore(fs::path directory, std::int64_t maxBytes)
    : directory_(std::move(directory)), maxBytes_(maxBytes) {}

PromptCacheStore PromptCacheStore::withMegabytes(fs::path directory, std::int64_t megabytes) {
  constexpr std::int64_t mebibyte = 1 << 20;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // The bound is tested by division before multiplying, because signed overflow is undefined. Zero
  // and negative settings both become a limit of 0.
  std::int64_t bytes = megabytes <= 0 ? 0 : megabytes > most / mebibyte ? most : megabytes * mebibyte;
  return PromptCacheStore(std::move(directory), bytes);
}

void PromptCacheStore::createDirectory() const { fs::create_directories(directory_); }

fs::path PromptCacheStore::fileURL(std::string_view key) const {
  return directory_ / (std::string(key) + dotted(fileExtension));
}

fs::path PromptCacheStore::temporaryURL(std::string_view key, std::int32_t processID) const {
  // The temporary file lies in the same folder as the final one, so the rename stays within one
  // directory. The marker in its name keeps listFiles from counting it.
  return directory_ / (std::string(key) + std::string(partialMarker) + std::to_string(processID) + "-" +
                       randomUUIDText() + dotted(fileExtension));
}

bool PromptCacheStore::isPartialName(std::string_view name) {
  return name.find(partialMarker) != std::string_view::npos;
}

std::optional<fs::path> PromptCacheStore::lookup(std::string_view key, Clock::time_point now) const {
  fs::path file = fileURL(key);
  std::error_code ec;
  // An error while checking counts as a miss, like an absent file. A hit is touched so that
  // eviction sees it as recently used.
  if (!fs::exists(file, ec)) return std::nullopt;
  touch(file, now);
  return file;
}

void PromptCacheStore::touch(const fs::path& file, Clock::time_point time) {
  auto since = time.time_since_epoch();
  // Rounding down, not toward zero, keeps the nanoseconds non-negative for times before 1970: -0.5
  // s becomes -1 s plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = 0;
  // The access time stays as it is; only the modification time serves as the last use.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);  // a failed date change is ignored
}

void PromptCacheStore::moveIntoPlace(const fs::path& temporary, const fs::path& final) {
  if (::rename(temporary.c_str(), final.c_str()) == 0) return;
  // Saved at once, because the unlink below may overwrite errno.
  int error = errno;
  ::unlink(temporary.c_str());
  throw PromptCacheWriteError(error > 0 ? error : EIO);
}

std::vector<PromptCacheFile> PromptCacheStore::listFiles() const {
  std::vector<PromptCacheFile> files;
  const std::string extension = dotted(fileExtension);
  for (auto& name : entryNames(directory_)) {
    // A name that is nothing but the extension has no key in front of it and is skipped too.
    if (!endsWith(name, extension) || name.size() == extension.size() || isPartialName(name)) continue;
    struct stat st;
    // Only plain files count; links and folders are never ours to delete.
    if (::lstat((directory_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({name, static_cast<std::int64_t>(st.st_size), fromTimespec(st.st_mtim)});
  }
  return files;
}

std::vector<PromptCacheFile> PromptCacheStore::filesToEvict(std::vector<PromptCacheFile> files, std::int64_t limit) {
  // 128-bit sum: any number of 64-bit sizes adds up without overflow.
  __int128 total = 0;
  // Negative sizes count as zero, here and in the subtraction below, so they cannot hide the bytes
  // of other files.
  for (const auto& f : files) total += std::max<std::int64_t>(f.bytes, 0);
  std::sort(files.begin(), files.end(), [](const PromptCacheFile& a, const PromptCacheFile& b) {
    // Equal times fall back to the name, which makes the choice independent of the folder's
    // listing order.
    return a.lastUsed != b.lastUsed ? a.lastUsed < b.lastUsed : a.name < b.name;
  });
  std::vector<PromptCacheFile> selected;
  for (auto& f : files) {
    // Sizes 5, 4 and 3 from oldest to newest with a limit of 8 total 12; dropping the 5 leaves 7,
    // so the other two stay.
    if (total <= limit) break;
    total -= std::max<std::int64_t>(f.bytes, 0);
    selected.push_back(std::move(f));
  }
  return selected;
}

bool PromptCacheStore::removeFile(std::string_view name) const {
  if (!isPlainName(name)) return false;
  if (::unlink((directory_ / std::string(name)).c_str()) == 0) return true;
  // A file that is already gone, perhaps removed by another process, counts as success.
  return errno == ENOENT;
}

std::vector<std::string> PromptCacheStore::prune(Clock::time_point now) const {
  std::vector<std::string> removed;
  for (const auto& name : entryNames(directory_)) {
    if (!isPartialName(name)) continue;
    struct stat st;
    // When the date cannot be read, the age becomes zero and the file is kept.
    Clock::time_point modified = ::lstat((directory_ / name).c_str(), &st) == 0 ? fromTimespec(st.st_mtim) : now;
    if (now - modified > partialMaxAge && removeFile(name)) removed.push_back(name);
  }
  // Partial files are not part of this byte total, since listFiles leaves them out. A file that
  // cannot be deleted is not reported, and no other is chosen in its place.
  for (const auto& f : filesToEvict(listFiles(), maxBytes_))
    if (removeFile(f.name)) removed.push_back(f.name);
  return removed;
}

}  // namespace MLXHelperCore
