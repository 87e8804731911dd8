// The folder of prompt-cache files that survives restarts: files named by a
// SHA-256 key over the model and the token prefix, written under a unique
// temporary name and renamed into place, touched on use, and evicted least
// recently used first to stay under a byte limit. File contents are never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace MLXHelperCore {

using Clock = std::chrono::system_clock;

namespace PromptCacheKey {
// 64 lower-case hexadecimal digits: SHA-256 of the model key, one zero byte,
// the token count and every token, both as little-endian signed 64-bit.
std::string make(std::string_view modelKey, std::span<const std::int64_t> tokens);
std::size_t commonPrefixLength(std::span<const std::int64_t> a, std::span<const std::int64_t> b);
}  // namespace PromptCacheKey

struct PromptCacheReuse {
  enum class Kind { extend, trim, none };
  Kind kind = Kind::none;
  std::int64_t cached = 0;  // extend
  std::int64_t keep = 0;    // trim
  std::int64_t drop = 0;    // trim

  static PromptCacheReuse extend(std::int64_t cached) { return {Kind::extend, cached, 0, 0}; }
  static PromptCacheReuse trim(std::int64_t keep, std::int64_t drop) { return {Kind::trim, 0, keep, drop}; }
  static PromptCacheReuse none() { return {}; }

  static PromptCacheReuse plan(std::span<const std::int64_t> cachedTokens, std::span<const std::int64_t> prompt,
                               bool canTrim);
  std::int64_t keptTokens() const;
  bool operator==(const PromptCacheReuse&) const = default;
};

struct PromptCacheFile {
  std::string name;
  std::int64_t bytes = 0;
  Clock::time_point lastUsed;
  bool operator==(const PromptCacheFile&) const = default;
};

// Raised when a finished file cannot be renamed into place; carries errno.
class PromptCacheWriteError : public std::system_error {
 public:
  explicit PromptCacheWriteError(int error);
};

class PromptCacheStore {
 public:
  static constexpr std::string_view fileExtension = "safetensors";
  static constexpr std::string_view partialMarker = ".partial-";
  static constexpr std::chrono::seconds partialMaxAge{3600};

  PromptCacheStore(std::filesystem::path directory, std::int64_t maxBytes);
  // The limit of `--prompt-cache-max-mb`: megabytes of 2^20 bytes,
  // saturating instead of overflowing.
  static PromptCacheStore withMegabytes(std::filesystem::path directory, std::int64_t megabytes);

  const std::filesystem::path& directory() const { return directory_; }
  std::int64_t maxBytes() const { return maxBytes_; }

  // Throws std::filesystem::filesystem_error.
  void createDirectory() const;
  std::filesystem::path fileURL(std::string_view key) const;
  std::filesystem::path temporaryURL(std::string_view key, std::int32_t processID) const;
  static bool isPartialName(std::string_view name);

  std::optional<std::filesystem::path> lookup(std::string_view key, Clock::time_point now) const;
  static void touch(const std::filesystem::path& file, Clock::time_point time);
  // Throws PromptCacheWriteError after removing the temporary file.
  static void moveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& final);

  std::vector<PromptCacheFile> listFiles() const;
  static std::vector<PromptCacheFile> filesToEvict(std::vector<PromptCacheFile> files, std::int64_t limit);
  // True when no file of that name is left in the folder. Names that are
  // not plain file names (a "/", "." or "..") are refused.
  bool removeFile(std::string_view name) const;
  // Deletes abandoned partial files, then evicts; returns the names removed.
  std::vector<std::string> prune(Clock::time_point now) const;

 private:
  std::filesystem::path directory_;
  std::int64_t maxBytes_;
};

}  // namespace MLXHelperCore
