#include <DocKit/ZipWriter.hpp>

#include <array>
#include <limits>

namespace DocKit::ZipWriter {

namespace {

constexpr std::uint64_t maxCount = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t maxOffset = std::numeric_limits<std::uint32_t>::max();  // 4 GiB less one byte

// Built once, on first use, for the life of the process.
const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

// The fields shared by the local record (from its offset 4) and the central
// header (from its offset 6): version needed, flags, method, time, date, CRC,
// both sizes and the name's length.
void putCommon(std::string& out, std::uint32_t crc, std::uint64_t size, std::uint64_t nameLength) {
  put16(out, 20);  // version needed to extract
  put16(out, 0);   // flags: no data descriptor, no UTF-8 flag
  put16(out, 0);   // stored
  put16(out, 0);   // time
  put16(out, 0);   // date
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, nameLength);
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  const auto& table = crcTable();
  std::uint32_t value = 0xFFFFFFFFu;
  for (const char ch : bytes) value = table[(value ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (value >> 8);
  return value ^ 0xFFFFFFFFu;
}

std::string archive(const std::vector<Entry>& entries) {
  if (entries.size() > maxCount) throw TooLarge();
  std::uint64_t offset = 0;
  std::uint64_t directorySize = 0;
  for (const auto& entry : entries) {
    if (entry.path.size() > maxCount || entry.data.size() >= maxOffset) throw TooLarge();
    offset += 30 + entry.path.size() + entry.data.size();
    directorySize += 46 + entry.path.size();
  }
  // Every local record must start below 4 GiB and so must the directory; the
  // end record holds the directory's offset and size in 32 bits.
  if (offset >= maxOffset || directorySize >= maxOffset) throw TooLarge();

  std::string out;
  out.reserve(offset + directorySize + 22);
  std::string directory;
  directory.reserve(directorySize);
  std::uint64_t running = 0;
  for (const auto& entry : entries) {
    const std::uint32_t crc = crc32(entry.data);
    std::string local;
    local.reserve(30 + entry.path.size() + entry.data.size());
    put32(local, 0x04034B50);
    putCommon(local, crc, entry.data.size(), entry.path.size());
    put16(local, 0);  // extra field length
    local += entry.path;
    local += entry.data;

    put32(directory, 0x02014B50);
    put16(directory, 20);  // version made by
    putCommon(directory, crc, entry.data.size(), entry.path.size());
    put16(directory, 0);  // extra field length
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number start
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, running);
    directory += entry.path;

    out += local;
    running += local.size();
  }
  out += directory;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, directory.size());
  put32(out, running);
  put16(out, 0);
  return out;
}

}  // namespace DocKit::ZipWriter
