// The records of the user's memories: one stored note, whose note it is
// (scope), what kind of note it is, the byte form of its sentence embedding,
// and the counts the memory settings show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

enum class MemoryKind { profile, fact, episode };

// In declaration order.
inline constexpr MemoryKind allMemoryKinds[] = {MemoryKind::profile, MemoryKind::fact, MemoryKind::episode};
std::string_view rawValue(MemoryKind kind);
std::optional<MemoryKind> memoryKindFromRaw(std::string_view raw);

// Whose note it is: everyone's, a custom agent persona's (by name) or a
// project's (by id). Stored as text: "global", "agent:<name>",
// "project:<UPPER-CASE UUID>".
class MemoryScope {
 public:
  struct Global {
    bool operator==(const Global&) const = default;
  };
  struct Agent {
    std::string name;
    bool operator==(const Agent&) const = default;
  };
  struct Project {
    UUID id;
    bool operator==(const Project&) const = default;
  };

  static MemoryScope global() { return MemoryScope(Global{}); }
  static MemoryScope agent(std::string name) { return MemoryScope(Agent{std::move(name)}); }
  static MemoryScope project(UUID id) { return MemoryScope(Project{id}); }
  // Nothing for a text that is none of the three forms ("agent:" with no name,
  // a project whose rest is not a UUID, "global" in another letter case).
  static std::optional<MemoryScope> fromStoredText(std::string_view text);
  // The scopes a turn may read: global, then the agent's, then the project's.
  static std::vector<MemoryScope> recallScopes(const std::optional<std::string>& agentName,
                                               const std::optional<UUID>& projectID);

  std::string storedText() const;
  const std::variant<Global, Agent, Project>& value() const { return value_; }

  bool operator==(const MemoryScope&) const = default;
  // Ordered as their stored texts are.
  bool operator<(const MemoryScope& other) const { return storedText() < other.storedText(); }

 private:
  explicit MemoryScope(std::variant<Global, Agent, Project> v) : value_(std::move(v)) {}
  std::variant<Global, Agent, Project> value_;
};

// An embedding as bytes: each float as 4 little-endian IEEE 754 bytes, in
// order, with no header.
namespace MemoryVector {
std::string encode(const std::vector<float>& vector);
// Nothing for empty data or a length that is not a multiple of 4.
std::optional<std::vector<float>> decode(std::string_view bytes);
}  // namespace MemoryVector

// One row of "memory_item", read and written whole.
struct MemoryItem {
  static constexpr std::string_view tableName = "memory_item";
  static constexpr std::array<std::string_view, 11> columns{
      "id",           "scope",     "kind",   "text",      "source_session", "created_at",
      "last_used_at", "use_count", "pinned", "embedding", "embedding_model"};

  UUID id;
  std::string scope;  // the stored text of its MemoryScope
  MemoryKind kind = MemoryKind::fact;
  std::string text;
  std::optional<UUID> sourceSession;
  Date createdAt;
  std::optional<Date> lastUsedAt;
  std::int64_t useCount = 0;
  bool pinned = false;
  std::optional<std::string> embedding;  // MemoryVector bytes
  std::optional<std::string> embeddingModel;

  MemoryItem() = default;
  // The model name is kept only with an embedding.
  MemoryItem(UUID id, const MemoryScope& scope, MemoryKind kind, std::string text, std::optional<UUID> sourceSession,
             Date createdAt, std::optional<Date> lastUsedAt, std::int64_t useCount, bool pinned,
             const std::optional<std::vector<float>>& embedding, std::optional<std::string> embeddingModel);

  // The note's prompt cost: ceil(characters / 3.5) + 2, counting
  // user-perceived characters.
  std::int64_t tokenEstimate() const;
  // The first 8 characters of the id's text, lower case.
  std::string shortID() const;

  std::vector<sql::Value> rowValues() const;
  // Fails with sql::DecodeError for a kind outside the three.
  static MemoryItem fromRow(const sql::Row& row);

  bool operator==(const MemoryItem&) const = default;
};

// What the memory settings show.
struct MemoryStats {
  std::int64_t items = 0;
  std::int64_t pinned = 0;
  std::int64_t profile = 0;
  std::int64_t recalls = 0;
  std::int64_t extractions = 0;
  std::int64_t extractionFailures = 0;
  std::int64_t bytes = 0;
  bool operator==(const MemoryStats&) const = default;
};

}  // namespace ChatKit
