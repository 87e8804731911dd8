// What a GGUF model's file name says: its quantisation tag, whether it is one
// shard of a split model (and the names of such shards), and whether it is a
// vision projector file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace OrvaneCore::GGUFFilename {

struct Shard {
  std::string base;  // the name before "-00001-of-00003.gguf"
  int index = 0;     // as written; not checked against total
  int total = 0;     // always greater than 1

  bool operator==(const Shard&) const = default;
};

// The last quantisation tag in the name, upper-cased ("UD-Q4_K_XL", "Q8_0",
// "BF16", "MXFP4"); nothing when the name has none.
std::optional<std::string> quantization(std::string_view fileName);

// The shard that "<base>-NNNNN-of-MMMMM.gguf" names, when the total is above 1.
std::optional<Shard> shard(std::string_view fileName);

// "model-00002-of-00003.gguf": numbers zero-padded to at least five digits.
std::string shardFileName(std::string_view base, int index, int total);

// True when the lower-cased name contains "mmproj".
bool isProjector(std::string_view fileName);

}  // namespace OrvaneCore::GGUFFilename

template <>
struct std::hash<OrvaneCore::GGUFFilename::Shard> {
  std::size_t operator()(const OrvaneCore::GGUFFilename::Shard& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.base);
    h ^= std::hash<int>{}(s.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int>{}(s.total) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
