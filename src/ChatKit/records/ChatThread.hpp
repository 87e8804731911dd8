// One conversation: a plain chat, or the thread of a coding session when it is
// filed under a project. The row of table `thread`, under the same keys in
// every other encoding (the JSON export embeds it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/threads/ThreadSampling.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct ChatThread {
  static constexpr std::string_view defaultTitle = "New chat";
  static constexpr std::string_view defaultSessionTitle = "New session";
  static constexpr std::string_view mainKind = "main";

  UUID id;
  std::string title;
  Date createdAt;
  Date updatedAt;
  std::optional<std::string> modelID;
  std::optional<std::string> systemPrompt;
  bool isPrivate = false;
  bool archived = false;
  std::optional<UUID> projectID;
  std::optional<std::string> reasoningLevel;  // raw text of a ReasoningLevel
  bool pinned = false;
  std::optional<UUID> parentThreadID;  // carried unchanged, never set by the system
  std::optional<UUID> syncMessageID;   // likewise
  std::string kind{mainKind};
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> maxTokens;
  std::optional<std::string> folder;

  // `updatedAt` defaults to `createdAt`; the sampling values and the folder
  // start unset.
  ChatThread(UUID id, std::string title, Date createdAt, std::optional<Date> updatedAt = std::nullopt,
             std::optional<std::string> modelID = std::nullopt, std::optional<std::string> systemPrompt = std::nullopt,
             bool isPrivate = false, bool archived = false, std::optional<UUID> projectID = std::nullopt,
             std::optional<std::string> reasoningLevel = std::nullopt, bool pinned = false,
             std::optional<UUID> parentThreadID = std::nullopt, std::optional<UUID> syncMessageID = std::nullopt,
             std::string kind = std::string(mainKind));

  bool hasProject() const { return projectID.has_value(); }
  // A view over temperature, topP and maxTokens; setting copies the values
  // back unchanged (no clamping here).
  ThreadSampling sampling() const { return {temperature, topP, maxTokens}; }
  void setSampling(const ThreadSampling& s);

  bool operator==(const ChatThread&) const = default;

  // Record of table `thread`.
  static constexpr std::string_view tableName = "thread";
  static constexpr std::array<std::string_view, 18> columns{
      "id",          "title",      "created_at",      "updated_at", "model_id",         "system_prompt",   "is_private",
      "archived",    "project_id", "reasoning_level", "pinned",     "parent_thread_id", "sync_message_id", "kind",
      "temperature", "top_p",      "max_tokens",      "folder"};
  std::vector<sql::Value> rowValues() const;
  // Needs id, title, created_at, updated_at, is_private, archived, pinned and
  // kind; any other column may be NULL or absent from the row.
  static ChatThread fromRow(const sql::Row& row);
};

// The same keys as the columns; unset values are left out when encoding and
// read as unset when missing or null. Required keys as for rows.
JSON toJSON(const ChatThread& t, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, ChatThread& t);
ChatThread decodeChatThread(const JSON& j, const JSONDecoder& d);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ChatThread> {
  std::size_t operator()(const ChatKit::ChatThread& t) const;
};
