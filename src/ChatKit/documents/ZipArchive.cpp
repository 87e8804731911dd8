/*
 * Opens a ZIP archive held in memory and unpacks its entries on request. The constructor searches
 * backwards for the end record, follows it to the central directory and fills entries_ and the
 * path index. entry() looks names up in that index, and data() goes to the entry's local header to
 * find and decode the payload. The archive bytes are viewed, not copied, and are read again on
 * each data() call. Header fields are read through Reader, and a read that falls outside the data
 * becomes a ZipError.
 */
#include <ChatKit/documents/ZipArchive.hpp>
#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <optional>

#include <utf8proc.h>
#include <zlib.h>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace {

constexpr std::uint32_t endRecordSignature = 0x06054B50;
constexpr std::uint32_t centralHeaderSignature = 0x02014B50;
constexpr std::uint32_t localHeaderSignature = 0x04034B50;
constexpr std::int64_t endRecordSize = 22;
constexpr std::int64_t longestComment = 65'535;

// Bounds-checked little-endian reads; every offset is tested against the data
// before a byte is touched, so no arithmetic on hostile fields can overflow.
struct Reader {
  std::span<const std::uint8_t> data;

  // Subtracts rather than adds: in 100 bytes, offset 96 with count 4 fits, as 4 <= 100 - 96, while
  // offset 97 does not.
  bool contains(std::int64_t offset, std::int64_t count) const {
    if (offset < 0 || count < 0) return false;
    auto size = static_cast<std::int64_t>(data.size());
    return offset <= size && count <= size - offset;
  }
  std::optional<std::uint16_t> u16(std::int64_t offset) const {
    if (!contains(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
  }
  // The bytes 50 4B 05 06 give low 0x4B50 and high 0x0605, joined as 0x06054B50.
  std::optional<std::uint32_t> u32(std::int64_t offset) const {
    auto low = u16(offset);
    auto high = u16(offset + 2);
    if (!low || !high) return std::nullopt;
    return static_cast<std::uint32_t>(*low) | (static_cast<std::uint32_t>(*high) << 16);
  }
  std::optional<std::span<const std::uint8_t>> slice(std::int64_t offset, std::int64_t count) const {
    if (!contains(offset, count)) return std::nullopt;
    return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
  }
};

template <typename T>
T orThrow(std::optional<T> value, const ZipArchive::ZipError& error) {
  if (!value) throw error;
  return *value;
}

// UTF-8 as it stands when valid; otherwise each bad byte becomes U+FFFD.
std::string decodeName(std::span<const std::uint8_t> raw) {
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (textcoding::isValidUTF8(text)) return std::string(text);
  std::string out;
  for (char32_t c : OrvaneCore::TextUnits::codePoints(text)) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Raw DEFLATE into a buffer of exactly the declared size. A stream that would
// give more is cut there; one that gives less, or fails, is corrupt.
std::string inflate(std::span<const std::uint8_t> input, std::int64_t expectedSize) {
  // An entry declared empty needs no stream, so its input is not looked at.
  if (expectedSize < 1) return {};
  if (input.empty()) throw ZipArchive::ZipError::corrupt();
  std::string out(static_cast<std::size_t>(expectedSize), '\0');
  z_stream stream{};
  // Negative window bits select raw DEFLATE, without the zlib header and checksum, which ZIP
  // entries do not carry.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw ZipArchive::ZipError::corrupt();
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());  // at most 4 GiB - 1: a 32-bit field
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  ::inflate(&stream, Z_FINISH);
  std::uint64_t produced = stream.total_out;
  inflateEnd(&stream);
  if (produced != static_cast<std::uint64_t>(expectedSize)) throw ZipArchive::ZipError::corrupt();
  return out;
}

}  // namespace

const char* ZipArchive::ZipError::what() const noexcept {
  switch (kind_) {
    case Kind::unsupportedMethod: return "ZIP entry uses an unsupported compression method";
    case Kind::missingEntry: return "ZIP entry is missing";
    case Kind::notAZip: return "not a ZIP archive";
    case Kind::corrupt: return "ZIP archive is damaged";
    case Kind::encrypted: return "ZIP entry is encrypted";
    case Kind::entryTooLarge: return "ZIP entry is too large";
  }
  return "ZIP error";
}

ZipArchive::ZipArchive(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
  Reader r{bytes};
  const auto count = static_cast<std::int64_t>(bytes.size());
  if (count < endRecordSize) throw ZipError::notAZip();

  std::int64_t end = -1;
  // The end record may be followed by a comment of up to 65,535 bytes, so it starts at most 65,557
  // bytes before the end. For 100,000 bytes the scan runs from 99,978 down to 34,443 and takes the
  // signature nearest the end.
  const std::int64_t lowest = std::max<std::int64_t>(0, count - (endRecordSize + longestComment));
  for (std::int64_t at = count - endRecordSize; at >= lowest; --at) {
    if (r.u32(at) == endRecordSignature) {
      end = at;
      break;
    }
  }
  if (end < 0) throw ZipError::notAZip();

  const auto entryCount = orThrow(r.u16(end + 10), ZipError::notAZip());
  const auto directorySize = orThrow(r.u32(end + 12), ZipError::notAZip());
  const auto directoryOffset = orThrow(r.u32(end + 16), ZipError::notAZip());
  // These values mark a ZIP64 archive, whose real numbers stand in another record.
  if (entryCount == 0xFFFF || directoryOffset == 0xFFFFFFFF) throw ZipError::corrupt();
  // Widened to 64 bits first, as the sum of two 32-bit fields can exceed 32 bits.
  if (static_cast<std::int64_t>(directoryOffset) + static_cast<std::int64_t>(directorySize) > count) {
    throw ZipError::corrupt();
  }

  // entryCount is at most 65,534 here, which bounds the reservation whatever the archive claims.
  entries_.reserve(entryCount);
  byComposedPath_.reserve(entryCount);
  std::int64_t at = directoryOffset;
  for (unsigned i = 0; i < entryCount; ++i) {
    if (orThrow(r.u32(at), ZipError::corrupt()) != centralHeaderSignature) throw ZipError::corrupt();
    Entry e;
    e.flags = orThrow(r.u16(at + 8), ZipError::corrupt());
    e.method = orThrow(r.u16(at + 10), ZipError::corrupt());
    e.compressedSize = orThrow(r.u32(at + 20), ZipError::corrupt());
    e.uncompressedSize = orThrow(r.u32(at + 24), ZipError::corrupt());
    const std::int64_t n = orThrow(r.u16(at + 28), ZipError::corrupt());
    const std::int64_t m = orThrow(r.u16(at + 30), ZipError::corrupt());
    const std::int64_t k = orThrow(r.u16(at + 32), ZipError::corrupt());
    e.localHeaderOffset = orThrow(r.u32(at + 42), ZipError::corrupt());
    e.path = decodeName(orThrow(r.slice(at + 46, n), ZipError::corrupt()));
    // entries_.size() is the index this entry gets on the next line, so the order matters;
    // try_emplace keeps the earlier entry when two paths compose alike.
    byComposedPath_.try_emplace(OrvaneCore::TextUnits::composed(e.path), entries_.size());
    entries_.push_back(std::move(e));
    // A header is 46 fixed bytes, then the name, extra field and comment: an 11-byte name alone
    // moves `at` by 57.
    at += 46 + n + m + k;  // at most 4 GiB + 3 * 64 KiB per step: no overflow in 64 bits
  }
}

const ZipArchive::Entry* ZipArchive::entry(std::string_view name) const {
  // Equal paths compose equally, so the first entry of the name's
  // composition is the first that matches exactly or canonically.
  const auto found = byComposedPath_.find(OrvaneCore::TextUnits::composed(name));
  // The pointer leads into entries_, so it holds no longer than the archive.
  return found == byComposedPath_.end() ? nullptr : &entries_[found->second];
}

std::string ZipArchive::data(const Entry& entry) const {
  if (entry.flags & 1) throw ZipError::encrypted();
  // Checked before any output is allocated, since the declared size sets the size of the buffer in
  // inflate().
  if (entry.uncompressedSize > maxEntrySize) throw ZipError::entryTooLarge();
  Reader r{bytes_};
  const std::int64_t header = entry.localHeaderOffset;
  if (orThrow(r.u32(header), ZipError::corrupt()) != localHeaderSignature) throw ZipError::corrupt();
  // Both lengths come from the local header, because its extra field may differ from the one in
  // the central directory; the compressed size is the central directory's.
  const std::int64_t nameLength = orThrow(r.u16(header + 26), ZipError::corrupt());
  const std::int64_t extraLength = orThrow(r.u16(header + 28), ZipError::corrupt());
  const auto payload =
      orThrow(r.slice(header + 30 + nameLength + extraLength, entry.compressedSize), ZipError::corrupt());
  switch (entry.method) {
    case 8: return inflate(payload, entry.uncompressedSize);
    case 0:
      if (static_cast<std::int64_t>(payload.size()) != entry.uncompressedSize) throw ZipError::corrupt();
      return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
    default: throw ZipError::unsupportedMethod(entry.method);
  }
}

std::string ZipArchive::data(std::string_view name, std::int64_t& budget) const {
  const Entry* found = entry(name);
  if (!found) throw ZipError::missingEntry(std::string(name));
  // Compared before decoding, so an entry over budget costs no decoding work.
  if (budget < found->uncompressedSize) throw ZipError::entryTooLarge();
  std::string bytes = data(*found);
  // Both methods return exactly uncompressedSize bytes, so after the check above the budget cannot
  // fall below zero.
  budget -= static_cast<std::int64_t>(bytes.size());
  return bytes;
}

}  // namespace ChatKit
