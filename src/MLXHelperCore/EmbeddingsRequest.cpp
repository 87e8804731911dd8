/*
 * Decodes an embeddings request, checks its limits and shapes the backend's vectors into the JSON
 * reply. Decoding settles only the types; problem() is a separate step that the caller runs to
 * learn whether the values are acceptable. The response constructor then combines the result with
 * the request's dimensions and encoding format, and the encode methods write what it stored.
 */
#include "MLXHelperCore/EmbeddingsRequest.hpp"

#include <bit>
#include <cmath>

#include "MLXHelperCore/JSONEncoder.hpp"
#include <textcoding/Base64.hpp>

namespace MLXHelperCore {

EmbeddingsRequest EmbeddingsRequest::decode(std::string_view body) { return decodeDocument(parseJSONDocument(body)); }

EmbeddingsRequest EmbeddingsRequest::decodeDocument(const Document& document) {
  KeyedReader r = KeyedReader::topLevel(document);
  EmbeddingsRequest q;
  // Looked up directly because two forms are accepted, which the typed reads cannot express. An
  // absent, null or otherwise unsuitable input gets one common error.
  const Document* in = r.find("input");
  if (in && in->is_string()) {
    q.input.push_back(in->get<std::string>());
  } else {
    bool ok = in && in->is_array();
    // Every element is checked before any is copied. An empty list passes here and is refused
    // later by problem().
    if (ok)
      for (const auto& e : *in) ok = ok && e.is_string();
    if (!ok) throw DecodingError::dataCorrupted(r.pathFor("input"), "input must be a string or a list of strings");
    for (const auto& e : *in) q.input.push_back(e.get<std::string>());
  }
  q.encodingFormat = r.optionalString("encoding_format");
  q.dimensions = r.optionalInt("dimensions");
  return q;
}

// Returns the message for the first rule broken, or nothing when the request is acceptable. The
// limit is inclusive: 2048 items pass, 2049 do not.
std::optional<std::string> EmbeddingsRequest::problem() const {
  if (input.empty()) return "input must not be empty";
  if (input.size() > inputLimit)
    return "input has " + std::to_string(input.size()) + " items; the limit is " + std::to_string(inputLimit);
  for (const auto& s : input)
    if (s.empty()) return "input must not contain an empty string";
  if (encodingFormat && *encodingFormat != "float" && *encodingFormat != "base64")
    return "encoding_format must be float or base64";
  if (dimensions && *dimensions < 1) return "dimensions must be at least 1";
  return std::nullopt;
}

std::vector<float> EmbeddingVector::resized(const std::vector<float>& vector, std::optional<std::int64_t> length) {
  // An absent or negative length, or one not below the vector's size, returns the vector as it
  // came, without rescaling.
  if (!length || *length < 0 || static_cast<std::uint64_t>(*length) >= vector.size()) return vector;
  std::vector<float> out(vector.begin(), vector.begin() + *length);
  // Cutting a vector changes its length, so the rest is divided by its Euclidean norm: {3, 4, 12}
  // cut to 2 keeps {3, 4}, the sum is 25, the norm 5 and the result {0.6, 0.8}. An all-zero
  // remainder skips the division by zero.
  float sum = 0;
  for (float x : out) sum += x * x;
  if (sum > 0) {
    float norm = std::sqrt(sum);
    for (float& x : out) x /= norm;
  }
  return out;
}

std::string EmbeddingVector::base64(const std::vector<float>& vector) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vector.size() * 4);
  for (float x : vector) {
    auto bits = std::bit_cast<std::uint32_t>(x);
    // Shifting out the lowest byte first fixes the order whatever the host's byte order: 1.0f has
    // the bits 0x3F800000 and gives 00 00 80 3F.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  return textcoding::base64Encode(bytes);
}

EmbeddingsResponse::EmbeddingsResponse(const EmbeddingsResult& result, const EmbeddingsRequest& request,
                                       std::string modelName)
    : model(std::move(modelName)) {
  // An absent format compares unequal, so numbers are the default. Each item gets exactly one of
  // the two forms.
  bool packed = request.encodingFormat == "base64";
  for (std::size_t i = 0; i < result.vectors.size(); ++i) {
    Item item;
    item.index = static_cast<std::int64_t>(i);
    auto v = EmbeddingVector::resized(result.vectors[i], request.dimensions);
    if (packed)
      item.base64 = EmbeddingVector::base64(v);
    else
      item.floats = std::move(v);
    data.push_back(std::move(item));
  }
  // Embedding produces no completion tokens, so the total equals the prompt count.
  usage.promptTokens = result.promptTokens;
  usage.totalTokens = result.promptTokens;
}

void EmbeddingsResponse::Item::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("object", "embedding");
  w.member("index", index);
  w.key("embedding");
  if (base64) {
    w.value(*base64);
  } else {
    w.beginArray();
    if (floats)
      for (float x : *floats) w.value(x);
    w.endArray();
  }
  w.endObject();
}

void EmbeddingsResponse::Usage::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("prompt_tokens", promptTokens);
  w.member("total_tokens", totalTokens);
  w.endObject();
}

void EmbeddingsResponse::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("object", object);
  w.key("data");
  w.beginArray();
  for (const auto& item : data) item.encode(w);
  w.endArray();
  w.member("model", model);
  w.key("usage");
  usage.encode(w);
  w.endObject();
}

}  // namespace MLXHelperCore
