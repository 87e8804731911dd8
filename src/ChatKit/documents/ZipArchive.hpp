// A small read-only reader of ZIP archives held whole in memory, under the
// Office and e-book readers. It reads the central directory once and decodes
// stored and DEFLATE entries on demand; ZIP64, encryption and every other
// method are refused. CRC-32 values are not checked. Entries are indexed by
// path once, so that a package of tens of thousands of parts is looked up in
// constant time per part.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ChatKit {

class ZipArchive {
 public:
  // The largest entry that is ever decoded (256 MiB).
  static constexpr std::int64_t maxEntrySize = 268'435'456;

  struct Entry {
    std::string path;  // the stored name as UTF-8, bad sequences replaced by U+FFFD
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::int64_t compressedSize = 0;
    std::int64_t uncompressedSize = 0;
    std::int64_t localHeaderOffset = 0;
    bool operator==(const Entry&) const = default;
  };

  class ZipError : public std::exception {
   public:
    enum class Kind { unsupportedMethod, missingEntry, notAZip, corrupt, encrypted, entryTooLarge };
    static ZipError unsupportedMethod(std::uint16_t method) { return ZipError(Kind::unsupportedMethod, method, {}); }
    static ZipError missingEntry(std::string path) { return ZipError(Kind::missingEntry, 0, std::move(path)); }
    static ZipError notAZip() { return ZipError(Kind::notAZip, 0, {}); }
    static ZipError corrupt() { return ZipError(Kind::corrupt, 0, {}); }
    static ZipError encrypted() { return ZipError(Kind::encrypted, 0, {}); }
    static ZipError entryTooLarge() { return ZipError(Kind::entryTooLarge, 0, {}); }

    Kind kind() const { return kind_; }
    std::uint16_t method() const { return method_; }   // unsupportedMethod only
    const std::string& path() const { return path_; }  // missingEntry only
    const char* what() const noexcept override;
    bool operator==(const ZipError& other) const {
      return kind_ == other.kind_ && method_ == other.method_ && path_ == other.path_;
    }

   private:
    ZipError(Kind kind, std::uint16_t method, std::string path)
        : kind_(kind), method_(method), path_(std::move(path)) {}
    Kind kind_;
    std::uint16_t method_;
    std::string path_;
  };

  // Reads the central directory of `bytes`, which must outlive the archive.
  // Throws ZipError (notAZip or corrupt).
  explicit ZipArchive(std::span<const std::uint8_t> bytes);
  explicit ZipArchive(std::string_view bytes)
      : ZipArchive(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry whose path equals `name` under canonical equivalence; exact otherwise.
  const Entry* entry(std::string_view name) const;
  // The uncompressed bytes of one entry. Throws encrypted, entryTooLarge, corrupt or unsupportedMethod.
  std::string data(const Entry& entry) const;
  // Reads a named entry against a byte budget, which shrinks by the bytes read;
  // a failed read leaves it alone. Throws missingEntry and what data() throws.
  std::string data(std::string_view name, std::int64_t& budget) const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::vector<Entry> entries_;
  // The first entry of each path's canonical composition.
  std::unordered_map<std::string, std::size_t> byComposedPath_;
};

}  // namespace ChatKit
