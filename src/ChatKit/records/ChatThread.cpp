/*
 * Converts a chat thread between its in-memory form, a database row and JSON, and hashes it. The
 * same 18 fields run through `rowValues`, `fromRow`, `toJSON`, `decodeChatThread` and the hash, so
 * a new field has to be added to each of them. Both readers pass 14 fields to the constructor and
 * assign the sampling settings and the folder afterwards; one forgotten there would be lost on
 * reading without an error.
 */
#include <ChatKit/records/ChatThread.hpp>

#include <utility>

namespace ChatKit {

using RecordCoding::optionalColumn;

// Without an update time the thread counts as last updated when it was created. Inside the
// parentheses of the initialisers the names mean the parameters, so `updatedAt` does not depend on
// the order in which the members are declared.
ChatThread::ChatThread(UUID id, std::string title, Date createdAt, std::optional<Date> updatedAt,
                       std::optional<std::string> modelID, std::optional<std::string> systemPrompt, bool isPrivate,
                       bool archived, std::optional<UUID> projectID, std::optional<std::string> reasoningLevel,
                       bool pinned, std::optional<UUID> parentThreadID, std::optional<UUID> syncMessageID,
                       std::string kind)
    : id(id),
      title(std::move(title)),
      createdAt(createdAt),
      updatedAt(updatedAt.value_or(createdAt)),
      modelID(std::move(modelID)),
      systemPrompt(std::move(systemPrompt)),
      isPrivate(isPrivate),
      archived(archived),
      projectID(projectID),
      reasoningLevel(std::move(reasoningLevel)),
      pinned(pinned),
      parentThreadID(parentThreadID),
      syncMessageID(syncMessageID),
      kind(std::move(kind)) {}

// Replaces the three settings as a set; nothing of the earlier sampling is kept or merged.
void ChatThread::setSampling(const ThreadSampling& s) {
  temperature = s.temperature;
  topP = s.topP;
  maxTokens = s.maxTokens;
}

// The values carry no column names, so their order must match that of the statement they are bound
// to. Swapping two of the same type, such as `temperature` and `topP`, would compile and store
// each in the other's column.
std::vector<sql::Value> ChatThread::rowValues() const {
  return sql::makeArguments(id, title, createdAt, updatedAt, modelID, systemPrompt, isPrivate, archived, projectID,
                            reasoningLevel, pinned, parentThreadID, syncMessageID, kind, temperature, topP, maxTokens,
                            folder);
}

// Columns are looked up by name, so their order in the query does not matter, but each one named
// here must be selected. `updated_at` is read as a required value, so the constructor's fallback
// to the creation time does not come into play.
ChatThread ChatThread::fromRow(const sql::Row& row) {
  ChatThread t(row.get<UUID>("id"), row.get<std::string>("title"), row.get<Date>("created_at"),
               row.get<Date>("updated_at"), optionalColumn<std::string>(row, "model_id"),
               optionalColumn<std::string>(row, "system_prompt"), row.get<bool>("is_private"),
               row.get<bool>("archived"), optionalColumn<UUID>(row, "project_id"),
               optionalColumn<std::string>(row, "reasoning_level"), row.get<bool>("pinned"),
               optionalColumn<UUID>(row, "parent_thread_id"), optionalColumn<UUID>(row, "sync_message_id"),
               row.get<std::string>("kind"));
  t.temperature = optionalColumn<double>(row, "temperature");
  t.topP = optionalColumn<double>(row, "top_p");
  t.maxTokens = optionalColumn<std::int64_t>(row, "max_tokens");
  t.folder = optionalColumn<std::string>(row, "folder");
  return t;
}

// The keys are spelled like the column names in `fromRow` and must stay equal to those
// `decodeChatThread` looks up, or a written thread cannot be read back in full.
JSON toJSON(const ChatThread& t, const JSONEncoder& e) {
  using RecordCoding::put;
  JSON j = JSON::object();
  put(j, "id", t.id, e);
  put(j, "title", t.title, e);
  put(j, "created_at", t.createdAt, e);
  put(j, "updated_at", t.updatedAt, e);
  put(j, "model_id", t.modelID, e);
  put(j, "system_prompt", t.systemPrompt, e);
  put(j, "is_private", t.isPrivate, e);
  put(j, "archived", t.archived, e);
  put(j, "project_id", t.projectID, e);
  put(j, "reasoning_level", t.reasoningLevel, e);
  put(j, "pinned", t.pinned, e);
  put(j, "parent_thread_id", t.parentThreadID, e);
  put(j, "sync_message_id", t.syncMessageID, e);
  put(j, "kind", t.kind, e);
  put(j, "temperature", t.temperature, e);
  put(j, "top_p", t.topP, e);
  put(j, "max_tokens", t.maxTokens, e);
  put(j, "folder", t.folder, e);
  return j;
}

// Eight keys are required: the id, title, both dates, the three flags and the kind. The other ten
// are optional, and the split is the same as in `fromRow`.
ChatThread decodeChatThread(const JSON& j, const JSONDecoder& d) {
  using RecordCoding::optional;
  using RecordCoding::required;
  ChatThread t(required<UUID>(j, "id", d), required<std::string>(j, "title", d), required<Date>(j, "created_at", d),
               required<Date>(j, "updated_at", d), optional<std::string>(j, "model_id", d),
               optional<std::string>(j, "system_prompt", d), required<bool>(j, "is_private", d),
               required<bool>(j, "archived", d), optional<UUID>(j, "project_id", d),
               optional<std::string>(j, "reasoning_level", d), required<bool>(j, "pinned", d),
               optional<UUID>(j, "parent_thread_id", d), optional<UUID>(j, "sync_message_id", d),
               required<std::string>(j, "kind", d));
  t.temperature = optional<double>(j, "temperature", d);
  t.topP = optional<double>(j, "top_p", d);
  t.maxTokens = optional<std::int64_t>(j, "max_tokens", d);
  t.folder = optional<std::string>(j, "folder", d);
  return t;
}

// Decoding finishes before the assignment, so `t` keeps its old value if it throws.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatThread& t) { t = decodeChatThread(j, d); }

}  // namespace ChatKit

// Equal threads must have equal hashes, so a field may be hashed only if the comparison looks at
// it too. As every field counts, changing a thread changes its hash; one used as a key in an
// unordered container must be taken out first.
std::size_t std::hash<ChatKit::ChatThread>::operator()(const ChatKit::ChatThread& t) const {
  return ChatKit::RecordCoding::hashFields(t.id, t.title, t.createdAt, t.updatedAt, t.modelID, t.systemPrompt,
                                           t.isPrivate, t.archived, t.projectID, t.reasoningLevel, t.pinned,
                                           t.parentThreadID, t.syncMessageID, t.kind, t.temperature, t.topP,
                                           t.maxTokens, t.folder);
}
