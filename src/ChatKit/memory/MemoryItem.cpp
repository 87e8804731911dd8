/*
 * Converts notes, their scopes, kinds and embeddings between the forms used in memory and the ones
 * stored in the database. A MemoryItem keeps its scope and embedding already in stored form: the
 * constructor encodes both, and readers decode when they need the value. rowValues and fromRow are
 * the two directions of the row mapping and have to change together with the column list. Scope
 * and kind texts that are not recognised give an empty optional, not a default.
 */
#include "ChatKit/memory/MemoryItem.hpp"

#include <bit>
#include <cstring>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

// The texts must stay equal to those in the CHECK on memory_item.kind; a different one makes
// writes fail and rows already stored unreadable.
std::string_view rawValue(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::profile: return "profile";
    case MemoryKind::fact: return "fact";
    case MemoryKind::episode: return "episode";
  }
  return "fact";
}

std::optional<MemoryKind> memoryKindFromRaw(std::string_view raw) {
  // Searching through rawValue keeps both directions in step, but a new kind is found only once it
  // is in allMemoryKinds.
  for (MemoryKind k : allMemoryKinds)
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

std::optional<MemoryScope> MemoryScope::fromStoredText(std::string_view text) {
  if (text == "global") return global();
  constexpr std::string_view agentPrefix = "agent:", projectPrefix = "project:";
  // Only the prefix is cut off, so a name may hold colons itself: "agent:a:b" gives the name
  // "a:b".
  if (text.starts_with(agentPrefix) && text.size() > agentPrefix.size())
    return agent(std::string(text.substr(agentPrefix.size())));
  if (text.starts_with(projectPrefix)) {
    if (auto id = UUID::parse(text.substr(projectPrefix.size()))) return project(*id);
  }
  return std::nullopt;
}

std::vector<MemoryScope> MemoryScope::recallScopes(const std::optional<std::string>& agentName,
                                                   const std::optional<UUID>& projectID) {
  std::vector<MemoryScope> scopes{global()};
  if (agentName) scopes.push_back(agent(*agentName));
  if (projectID) scopes.push_back(project(*projectID));
  return scopes;
}

std::string MemoryScope::storedText() const {
  if (const auto* a = std::get_if<Agent>(&value_)) return "agent:" + a->name;
  if (const auto* p = std::get_if<Project>(&value_)) return "project:" + p->id.uuidString();
  return "global";
}

namespace MemoryVector {

std::string encode(const std::vector<float>& vector) {
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (float f : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting puts the low byte first on any host: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return bytes;
}

std::optional<std::vector<float>> decode(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    // Starts at the high byte, as each shift moves the earlier ones up. The cast stops a byte such
    // as 0x80 from being sign-extended and setting the bits above it.
    for (int k = 3; k >= 0; --k)
      bits = (bits << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

}  // namespace MemoryVector

MemoryItem::MemoryItem(UUID id_, const MemoryScope& scope_, MemoryKind kind_, std::string text_,
                       std::optional<UUID> sourceSession_, Date createdAt_, std::optional<Date> lastUsedAt_,
                       std::int64_t useCount_, bool pinned_, const std::optional<std::vector<float>>& embedding_,
                       std::optional<std::string> embeddingModel_)
    : id(id_),
      scope(scope_.storedText()),
      kind(kind_),
      text(std::move(text_)),
      sourceSession(sourceSession_),
      createdAt(createdAt_),
      lastUsedAt(lastUsedAt_),
      useCount(useCount_),
      pinned(pinned_) {
  // A present but empty vector is stored as empty bytes, which decode refuses, so the note then
  // gets no similarity score.
  if (embedding_) {
    embedding = MemoryVector::encode(*embedding_);
    embeddingModel = std::move(embeddingModel_);
  }
}

std::int64_t MemoryItem::tokenEstimate() const {
  // For 36 characters the result is (72 + 6) / 7 + 2 = 13; for an empty text it is 2.
  const auto characters = static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text));
  // ceil(n / 3.5) == ceil(2n / 7), exactly in integers.
  return (2 * characters + 6) / 7 + 2;
}

std::string MemoryItem::shortID() const { return id.lowercaseString().substr(0, 8); }

// The values carry no names, so their order has to be that of MemoryItem::columns.
std::vector<sql::Value> MemoryItem::rowValues() const {
  std::optional<sql::Blob> blob;
  if (embedding) blob = sql::Blob(embedding->begin(), embedding->end());
  return sql::makeArguments(id, scope, std::string(rawValue(kind)), text, sourceSession, createdAt, lastUsedAt,
                            useCount, pinned, blob, embeddingModel);
}

MemoryItem MemoryItem::fromRow(const sql::Row& row) {
  MemoryItem item;
  item.id = row.get<UUID>("id");
  item.scope = row.get<std::string>("scope");
  auto kindText = row.get<std::string>("kind");
  auto kind = memoryKindFromRaw(kindText);
  if (!kind) throw sql::DecodeError("column \"kind\": unknown memory kind \"" + kindText + "\"");
  item.kind = *kind;
  item.text = row.get<std::string>("text");
  item.sourceSession = row.get<std::optional<UUID>>("source_session");
  item.createdAt = row.get<Date>("created_at");
  item.lastUsedAt = row.get<std::optional<Date>>("last_used_at");
  item.useCount = row.get<std::int64_t>("use_count");
  item.pinned = row.get<bool>("pinned");
  if (auto blob = row.get<std::optional<sql::Blob>>("embedding"))
    item.embedding = std::string(blob->begin(), blob->end());
  item.embeddingModel = row.get<std::optional<std::string>>("embedding_model");
  return item;
}

}  // namespace ChatKit
