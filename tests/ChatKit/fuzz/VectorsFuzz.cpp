// Vector files of arbitrary bytes: whatever decodes has a well-formed model
// id and vectors of one length, and writes back to exactly the bytes it came
// from unless its model id needed repair or it claimed a dimension without
// any vector (written back as 0).
#include <ChatKit/retrieval/ChunkIndex.hpp>
#include <textcoding/UTF8.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = ChatKit::ChunkIndex::decode(bytes);
  if (!index) return 0;
  if (!textcoding::isValidUTF8(index->modelID)) std::abort();
  for (const auto& v : index->vectors)
    if (v.size() != index->vectors.front().size()) std::abort();
  auto u32At = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
    return v;
  };
  const std::uint32_t length = u32At(11);
  const bool repaired = !textcoding::isValidUTF8(bytes.substr(15, length));
  const bool dimensionWithoutVectors = index->vectors.empty() && u32At(15 + length + 12) != 0;
  if (!repaired && !dimensionWithoutVectors && index->encoded() != bytes) std::abort();
  return 0;
}
