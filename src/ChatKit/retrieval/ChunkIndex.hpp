// The passage vectors of one document attachment, kept in a small file beside
// its extracted text so that they are computed once per attachment and model.
// File layout (integers unsigned 32-bit little-endian, floats IEEE single
// little-endian, no padding): "ORVANEVEC1\n", model length L, the model id
// (L bytes of UTF-8), chunk target, chunk overlap, vector count n, dimension
// d (0 when n is 0), then n × d floats. The file is exactly that long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ChatKit {

struct ChunkIndex {
  static constexpr std::string_view magic = "ORVANEVEC1\n";
  // The most vectors a file of dimension 0 may claim.
  static constexpr std::uint32_t maxEmptyVectors = 1'000'000;

  std::string modelID;
  std::int64_t chunkTarget = 0;
  std::int64_t chunkOverlap = 0;
  std::vector<std::vector<float>> vectors;

  bool operator==(const ChunkIndex&) const = default;

  // The file's bytes. Every vector must have the first one's length (the
  // writer checks that before it gets here).
  std::string encoded() const;
  // Nothing for bytes that are not exactly such a file.
  static std::optional<ChunkIndex> decode(std::string_view bytes);
  // Written for this model with the standard chunk settings, one vector per passage.
  bool isFresh(std::string_view model, std::size_t passageCount) const;
};

}  // namespace ChatKit
