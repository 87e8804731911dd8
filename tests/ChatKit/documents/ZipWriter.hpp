// A small ZIP writer for the document reader tests: stored and DEFLATE
// entries, data descriptors, comments, raw name bytes and declared sizes that
// need not match the payload, so that hostile archives can be built in code.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

namespace ChatKitTests {

// Compresses in one call: the buffer is sized for the worst case up front, so a single deflate
// with Z_FINISH must reach the end of the stream, and any other result throws.
inline std::string deflateRaw(std::string_view data, int level = 6) {
  z_stream s{};
  // Negative window bits ask zlib for bare DEFLATE data, without its header and checksum; ZIP
  // method 8 stores exactly that form.
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  // deflateBound depends on the settings given at init, so it has to come after deflateInit2.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The member order matters: the short form of add fills name, data and method by position.
struct ZipEntrySpec {
  std::string name;
  std::string data;  // the uncompressed content
  // 8 is DEFLATE and 0 is stored; for any value other than 8, build writes `data` unchanged under
  // that number.
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  // The same value also goes into the local header or the data descriptor, so the records agree
  // with each other even when they disagree with `data`.
  std::optional<std::uint32_t> declaredSize = std::nullopt;  // uncompressed size in the central directory
  std::optional<std::string> payload = std::nullopt;         // the stored bytes, when not derived from `data`
  bool dataDescriptor = false;                               // flag bit 3, zero sizes in the local header
};

class ZipWriter {
 public:
  ZipWriter& add(ZipEntrySpec entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }
  ZipWriter& add(std::string name, std::string data, std::uint16_t method = 8) {
    return add(ZipEntrySpec{std::move(name), std::move(data), method});
  }

  std::string comment;
  std::optional<std::uint16_t> entryCount;       // overrides the end record's count
  std::optional<std::uint32_t> directoryOffset;  // overrides the end record's offset

  // Local records go to `out` while the matching central entries gather in `directory`, which is
  // appended only after the last payload.
  std::string build() const {
    std::string out, directory;
    for (const auto& e : entries_) {
      std::string payload = e.payload ? *e.payload : (e.method == 8 ? deflateRaw(e.data) : e.data);
      std::uint16_t flags = e.flags | (e.dataDescriptor ? 8 : 0);
      std::uint32_t size = e.declaredSize ? *e.declaredSize : static_cast<std::uint32_t>(e.data.size());
      // The checksum and the default size come from `data` even when `payload` replaces the stored
      // bytes, so a test can make them disagree.
      std::uint32_t crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
      // Taken before the header is written, since the central entry must point at the header's
      // signature.
      auto offset = static_cast<std::uint32_t>(out.size());
      u32(out, 0x04034B50);
      u16(out, 20);
      u16(out, flags);
      u16(out, e.method);
      u16(out, 0);
      u16(out, 0);
      u32(out, e.dataDescriptor ? 0 : crc);
      u32(out, e.dataDescriptor ? 0 : static_cast<std::uint32_t>(payload.size()));
      u32(out, e.dataDescriptor ? 0 : size);
      u16(out, static_cast<std::uint16_t>(e.name.size()));
      u16(out, 0);
      out += e.name;
      out += payload;
      if (e.dataDescriptor) {
        u32(out, 0x08074B50);
        u32(out, crc);
        u32(out, static_cast<std::uint32_t>(payload.size()));
        u32(out, size);
      }
      u32(directory, 0x02014B50);
      u16(directory, 20);
      u16(directory, 20);
      u16(directory, flags);
      u16(directory, e.method);
      u16(directory, 0);
      u16(directory, 0);
      // Unlike the local header, the central entry carries the checksum and sizes even when a data
      // descriptor is used.
      u32(directory, crc);
      u32(directory, static_cast<std::uint32_t>(payload.size()));
      u32(directory, size);
      u16(directory, static_cast<std::uint16_t>(e.name.size()));
      u16(directory, 0);
      u16(directory, 0);
      u16(directory, 0);
      u16(directory, 0);
      u32(directory, 0);
      u32(directory, offset);
      directory += e.name;
    }
    // Must be read before the directory is appended, or it would point past the directory's first
    // entry.
    auto start = static_cast<std::uint32_t>(out.size());
    out += directory;
    u32(out, 0x06054B50);
    u16(out, 0);
    u16(out, 0);
    auto count = static_cast<std::uint16_t>(entries_.size());
    // This per-disk count keeps the number of entries; an override changes only the total written
    // after it.
    u16(out, count);
    u16(out, entryCount ? *entryCount : count);
    u32(out, static_cast<std::uint32_t>(directory.size()));
    u32(out, directoryOffset ? *directoryOffset : start);
    u16(out, static_cast<std::uint16_t>(comment.size()));
    out += comment;
    return out;
  }

  // Low byte first, as ZIP requires: 0x04034B50 passed through u32 becomes the bytes 50 4B 03 04.
  static void u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  static void u32(std::string& out, std::uint32_t v) {
    u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(out, static_cast<std::uint16_t>(v >> 16));
  }

 private:
  std::vector<ZipEntrySpec> entries_;
};

// A package of XML parts, every part compressed.
inline std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter zip;
  for (const auto& [name, text] : parts) zip.add(name, text);
  return zip.build();
}

}  // namespace ChatKitTests
