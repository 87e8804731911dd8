// Embeddings records: the request with its validation, what the embedding
// backend returns, the vector operations that shape the reply (shortening
// with renormalisation, packed Base64), and the reply itself.
#pragma once

#include "MLXHelperCore/Hashing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MLXHelperCore/DecodingError.hpp"

namespace MLXHelperCore {

class JSONWriter;

struct EmbeddingsRequest {
  static constexpr std::size_t inputLimit = 2048;

  std::vector<std::string> input;
  std::optional<std::string> encodingFormat;
  std::optional<std::int64_t> dimensions;

  static EmbeddingsRequest decode(std::string_view body);
  static EmbeddingsRequest decodeDocument(const Document& document);

  std::optional<std::string> problem() const;
};

struct EmbeddingsResult {
  std::vector<std::vector<float>> vectors;
  std::int64_t promptTokens = 0;
  bool operator==(const EmbeddingsResult&) const = default;
  std::size_t hash() const { return hashValues(vectors, promptTokens); }
};

namespace EmbeddingVector {
// The first `length` elements scaled to unit length; unchanged when no
// shorter length is wanted or the kept elements are all zero.
std::vector<float> resized(const std::vector<float>& vector, std::optional<std::int64_t> length);
// Little-endian IEEE 754 single-precision bytes in standard Base64.
std::string base64(const std::vector<float>& vector);
}  // namespace EmbeddingVector

struct EmbeddingsResponse {
  struct Item {
    std::int64_t index = 0;
    std::optional<std::vector<float>> floats;
    std::optional<std::string> base64;
    void encode(JSONWriter& w) const;
  };
  struct Usage {
    std::int64_t promptTokens = 0;
    std::int64_t totalTokens = 0;
    void encode(JSONWriter& w) const;
  };

  std::string object = "list";
  std::vector<Item> data;
  std::string model;
  Usage usage;

  EmbeddingsResponse() = default;
  EmbeddingsResponse(const EmbeddingsResult& result, const EmbeddingsRequest& request, std::string model);

  // Throws EncodingError for a non-finite element in the number form.
  void encode(JSONWriter& w) const;
};

}  // namespace MLXHelperCore

MLXHELPERCORE_STD_HASH(MLXHelperCore::EmbeddingsResult);
