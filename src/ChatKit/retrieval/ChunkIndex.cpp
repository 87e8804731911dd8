#include <ChatKit/retrieval/ChunkIndex.hpp>

#include <bit>
#include <cstring>
#include <limits>

#include <textcoding/UTF8.hpp>

#include <ChatKit/retrieval/TextChunk.hpp>

namespace ChatKit {

namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t getU32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Reads fields in file order; each only when its bytes are there.
struct IndexFileReader {
  std::string_view bytes;
  std::size_t at = 0;
  std::optional<std::uint32_t> u32() {
    if (bytes.size() - at < 4) return std::nullopt;
    auto v = getU32(bytes, at);
    at += 4;
    return v;
  }
};

}  // namespace

std::string ChunkIndex::encoded() const {
  const std::size_t dimension = vectors.empty() ? 0 : vectors.front().size();
  std::string out(magic);
  out.reserve(magic.size() + 20 + modelID.size() + vectors.size() * dimension * 4);
  putU32(out, static_cast<std::uint32_t>(modelID.size()));
  out += modelID;
  putU32(out, static_cast<std::uint32_t>(chunkTarget));
  putU32(out, static_cast<std::uint32_t>(chunkOverlap));
  putU32(out, static_cast<std::uint32_t>(vectors.size()));
  putU32(out, static_cast<std::uint32_t>(dimension));
  for (const auto& v : vectors)
    for (float f : v) putU32(out, std::bit_cast<std::uint32_t>(f));
  return out;
}

std::optional<ChunkIndex> ChunkIndex::decode(std::string_view bytes) {
  if (!bytes.starts_with(magic)) return std::nullopt;
  IndexFileReader r{bytes, magic.size()};
  auto modelLength = r.u32();
  if (!modelLength || bytes.size() - r.at < *modelLength) return std::nullopt;
  ChunkIndex index;
  index.modelID = textcoding::toValidUTF8(bytes.substr(r.at, *modelLength));
  r.at += *modelLength;
  auto target = r.u32();
  if (!target) return std::nullopt;
  auto overlap = r.u32();
  if (!overlap) return std::nullopt;
  auto count = r.u32();
  if (!count) return std::nullopt;
  auto dimension = r.u32();
  if (!dimension) return std::nullopt;
  // n × d × 4 fits in 66 bits: compared in steps so nothing overflows.
  const std::uint64_t remaining = bytes.size() - r.at;
  const std::uint64_t floats = static_cast<std::uint64_t>(*count) * *dimension;  // below 2^64
  if (floats > remaining / 4 || floats * 4 != remaining) return std::nullopt;
  // A count without dimension costs no bytes; more empty vectors than any
  // document has passages reads as absent rather than filling memory.
  if (*dimension == 0 && *count > maxEmptyVectors) return std::nullopt;
  index.chunkTarget = *target;
  index.chunkOverlap = *overlap;
  // Sized vector by vector: a header of no vectors may still claim any dimension.
  index.vectors.resize(*count);
  for (auto& v : index.vectors) {
    v.resize(*dimension);
    for (float& f : v) {
      f = std::bit_cast<float>(getU32(bytes, r.at));
      r.at += 4;
    }
  }
  return index;
}

bool ChunkIndex::isFresh(std::string_view model, std::size_t passageCount) const {
  return modelID == model && chunkTarget == static_cast<std::int64_t>(TextChunker::standardTarget) &&
         chunkOverlap == static_cast<std::int64_t>(TextChunker::standardOverlap) && vectors.size() == passageCount;
}

}  // namespace ChatKit
