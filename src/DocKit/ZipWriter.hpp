// The bytes of a ZIP archive built in memory from named buffers: every entry
// stored without compression, with its CRC-32 and without dates. The
// packaging layer under the Word and Excel writers; it never touches the
// file system.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace DocKit::ZipWriter {

struct Entry {
  std::string path;  // "/"-separated, no leading "/", written as its UTF-8 bytes
  std::string data;  // written unchanged

  Entry(std::string path, std::string data) : path(std::move(path)), data(std::move(data)) {}
  bool operator==(const Entry&) const = default;
};

// What the format cannot hold without ZIP64 records: a name over 65,535
// bytes, more than 65,535 entries, an entry or archive reaching 4 GiB.
class TooLarge : public std::length_error {
 public:
  TooLarge() : std::length_error("the archive is too large for the ZIP format") {}
};

// The whole archive: the local records in the given order, the central
// directory and the end record. Throws TooLarge.
std::string archive(const std::vector<Entry>& entries);

// The CRC-32 of ZIP, gzip and PNG; 0 for no bytes.
std::uint32_t crc32(std::string_view bytes);

}  // namespace DocKit::ZipWriter
