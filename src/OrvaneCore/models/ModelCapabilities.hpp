// What a model can do, as eight flags carried by catalogue entries, library
// records and the models the local server lists. Its JSON form is also stored
// (the library keeps it as JSON text), so reading it is lenient: missing or
// null keys take their defaults.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "OrvaneCore/coding/JSONCoding.hpp"
#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

struct ModelCapabilities {
  enum class Kind { chat, coding, toolCalling, vision, documents, reasoning, embeddings, rerank };
  static constexpr std::array<Kind, 8> allKinds{Kind::chat,      Kind::coding,    Kind::toolCalling, Kind::vision,
                                                Kind::documents, Kind::reasoning, Kind::embeddings,  Kind::rerank};

  // Field order is the order of construction, encoding and hashing. The
  // defaults are those that reading uses for a missing key.
  bool chat = true;
  bool coding = false;
  bool toolCalling = false;
  bool vision = false;
  bool documents = false;
  bool reasoning = false;
  bool embeddings = false;
  bool rerank = false;

  bool contains(Kind kind) const;
  // An embedding model or a reranker.
  bool servesRetrieval() const { return embeddings || rerank; }
  // A chat model that is not also a retrieval model.
  bool servesChat() const { return chat && !servesRetrieval(); }

  bool operator==(const ModelCapabilities&) const = default;
};

template <>
struct RawValues<ModelCapabilities::Kind> {
  using K = ModelCapabilities::Kind;
  static constexpr std::string_view typeName = "Kind";
  static constexpr std::array<std::pair<K, std::string_view>, 8> table{{
      {K::chat, "chat"},
      {K::coding, "coding"},
      {K::toolCalling, "toolCalling"},
      {K::vision, "vision"},
      {K::documents, "documents"},
      {K::reasoning, "reasoning"},
      {K::embeddings, "embeddings"},
      {K::rerank, "rerank"},
  }};
};

// All eight keys, false ones included, in field order.
JSON toJSON(const ModelCapabilities& caps, const JSONEncoder& encoder);
// Missing or null keys take their defaults; a key holding anything but a
// Boolean fails the whole record (typeMismatch); other keys are ignored.
void fromJSON(const JSON& json, const JSONDecoder& decoder, ModelCapabilities& caps);

template <class J>
void to_json(J& j, const ModelCapabilities::Kind& k) {
  j = std::string(rawValue(k));
}
template <class J>
void from_json(const J& j, ModelCapabilities::Kind& k) {
  k = decodeRawValue<ModelCapabilities::Kind>(j);
}

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::ModelCapabilities> {
  std::size_t operator()(const OrvaneCore::ModelCapabilities& c) const noexcept;
};
