/*
 * Encodes, decodes, queries and hashes a set of eight capability flags. A single table pairs JSON
 * member names with pointers to the flags, and both the writer and the reader loop over it, so the
 * two directions cannot drift apart. Hashing goes through the kind lookup instead, so a new flag
 * needs an entry in the table, the switch and the list of kinds.
 */
#include "OrvaneCore/models/ModelCapabilities.hpp"

namespace OrvaneCore {

namespace {

// Member name and flag of each field, in field order.
template <class Caps>
auto fields(Caps& c) {
  using Flag = std::conditional_t<std::is_const_v<Caps>, const bool*, bool*>;
  // The pointers refer into the argument, so the table must not outlive it; a const argument
  // yields read-only pointers.
  return std::array<std::pair<std::string_view, Flag>, 8>{{
      {"chat", &c.chat},
      {"coding", &c.coding},
      {"toolCalling", &c.toolCalling},
      {"vision", &c.vision},
      {"documents", &c.documents},
      {"reasoning", &c.reasoning},
      {"embeddings", &c.embeddings},
      {"rerank", &c.rerank},
  }};
}

}  // namespace

bool ModelCapabilities::contains(Kind kind) const {
  switch (kind) {
    case Kind::chat: return chat;
    case Kind::coding: return coding;
    case Kind::toolCalling: return toolCalling;
    case Kind::vision: return vision;
    case Kind::documents: return documents;
    case Kind::reasoning: return reasoning;
    case Kind::embeddings: return embeddings;
    case Kind::rerank: return rerank;
  }
  // Reached only by a value outside the enumeration.
  return false;
}

JSON toJSON(const ModelCapabilities& caps, const JSONEncoder& encoder) {
  JSON object = JSON::object();
  for (const auto& [name, flag] : fields(caps)) encoder.put(object, name, *flag);
  return object;
}

// Decodes into a local first, so a thrown mismatch leaves the caller's flags unchanged.
void fromJSON(const JSON& json, const JSONDecoder& decoder, ModelCapabilities& caps) {
  ModelCapabilities read;  // every flag at its default
  for (const auto& [name, flag] : fields(read)) {
    const JSON* value = decoder.find(json, name);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_boolean())
      throw DecodingError::typeMismatch("Expected a Boolean for key \"" + decoder.key(name) + "\".");
    *flag = value->get<bool>();
  }
  caps = read;
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::ModelCapabilities>::operator()(
    const OrvaneCore::ModelCapabilities& c) const noexcept {
  std::size_t bits = 0;
  // The first kind ends up in the highest of eight bits: chat alone gives 128, rerank alone gives
  // 1. Different flag sets therefore always give different numbers.
  for (auto kind : OrvaneCore::ModelCapabilities::allKinds) bits = (bits << 1) | (c.contains(kind) ? 1 : 0);
  return std::hash<std::size_t>{}(bits);
}
