// Reading and writing `.safetensors` files. The reader maps the file and
// returns arrays that look into the map without copying (pages are read on
// first touch); it checks the whole header first: its length, its JSON, the
// dtype names, shapes, and that data ranges lie inside the file and do not
// overlap. Tensors of dtypes this library does not hold are kept as raw bytes.
#pragma once

#include <arrays/Array.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace arrays {

class SafetensorsError : public ArrayError {
 public:
  using ArrayError::ArrayError;
};

// A tensor whose dtype this library does not hold (F64, U64, F8_E4M3, ...):
// its name in the file, its shape and its bytes as a uint8 array.
struct RawTensor {
  std::string dtype;
  Shape shape;
  Array bytes;
};

struct SafetensorsContents {
  std::map<std::string, Array> arrays;
  std::map<std::string, RawTensor> raw;
  std::map<std::string, std::string> metadata;  // the "__metadata__" entry
};

// One tensor entry of a checked header; offsets are relative to the data
// section that follows the header.
struct SafetensorsEntry {
  std::string name;
  std::string dtype;  // as written in the file ("F32", "BF16", ...)
  Shape shape;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct SafetensorsHeader {
  std::uint64_t headerLength = 0;         // N: the JSON's byte length
  std::vector<SafetensorsEntry> entries;  // ordered by begin offset
  std::map<std::string, std::string> metadata;
};

// Header lengths above this are refused.
inline constexpr std::uint64_t kMaxSafetensorsHeader = std::uint64_t{1} << 29;

// Checks the header of a whole file held in memory (`size` bytes from
// `file`); throws SafetensorsError naming the fault.
SafetensorsHeader parseSafetensorsHeader(const std::byte* file, std::size_t size);

// The dtype of a file dtype name, or false when this library has none.
bool dtypeFromSafetensorsName(const std::string& name, Dtype& out);
std::string safetensorsName(Dtype dtype);

// Reads a file whose name ends in ".safetensors". Throws SafetensorsError.
SafetensorsContents loadSafetensors(const std::filesystem::path& path);

// Writes arrays (and raw tensors) with string metadata; the file is written
// beside its final name and renamed into place, so a failed write never
// leaves a partial file under that name.
void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata = {},
                     const std::map<std::string, RawTensor>& raw = {});
void saveSafetensors(const std::filesystem::path& path, const SafetensorsContents& contents);

// Writes the same bytes to an open file descriptor at its current position
// and syncs them; the caller owns the descriptor (for writes that must hold
// a lock on the file from creation to rename). Throws SafetensorsError.
void writeSafetensors(int fd, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata = {},
                      const std::map<std::string, RawTensor>& raw = {});

}  // namespace arrays
