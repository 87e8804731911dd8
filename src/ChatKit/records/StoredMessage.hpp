// One message of a chat thread: its text, the statistics of the turn that
// produced it, its parts (JSON text), its archive and compaction marks and the
// summary of its run. The row of table `message`, under the same keys in its
// JSON form; also the views of its parts, its variants and its engine form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/MessagePart.hpp>
#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/RunSummary.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct StoredMessage {
  // The most variants that a regenerated reply takes over.
  static constexpr std::size_t maxVariants = 9;

  UUID id;
  UUID threadID;
  std::int64_t seq = 0;  // assigned by the store when appended
  EngineKit::ChatRole role = EngineKit::ChatRole::user;
  std::string content;
  std::optional<std::string> partsJSON;
  std::optional<std::int64_t> tokensIn;
  std::optional<std::int64_t> tokensOut;
  std::optional<double> tokPerS;
  std::optional<std::string> modelID;
  std::optional<std::string> engineID;
  std::optional<std::string> engineVersion;
  Date createdAt;
  std::optional<std::string> toolCallID;
  std::optional<std::string> toolName;
  std::optional<Date> archivedAt;  // unset: the message is live
  std::optional<std::string> reasoning;
  std::optional<std::int64_t> reasoningMs;
  std::optional<std::string> compactedInto;  // upper-case id of the summary message
  std::optional<std::int64_t> firstTokenMs;
  std::optional<RunSummary> runSummary;

  // archivedAt, firstTokenMs and runSummary start unset.
  StoredMessage(UUID id, UUID threadID, std::int64_t seq, EngineKit::ChatRole role, std::string content,
                std::optional<std::string> partsJSON, std::optional<std::int64_t> tokensIn,
                std::optional<std::int64_t> tokensOut, std::optional<double> tokPerS,
                std::optional<std::string> modelID, std::optional<std::string> engineID,
                std::optional<std::string> engineVersion, Date createdAt,
                std::optional<std::string> toolCallID = std::nullopt,
                std::optional<std::string> toolName = std::nullopt, std::optional<std::string> reasoning = std::nullopt,
                std::optional<std::int64_t> reasoningMs = std::nullopt,
                std::optional<std::string> compactedInto = std::nullopt);

  // The parts list's text: nothing for an empty list.
  static std::optional<std::string> encodeParts(const std::vector<MessagePart>& parts) {
    return MessagePart::encodeList(parts);
  }

  // The parts, decoded anew on each call: empty when partsJSON is unset or
  // cannot be read as a whole.
  std::vector<MessagePart> parts() const;
  std::vector<MessagePart::AttachmentRef> attachmentRefs() const;  // image and document parts
  std::vector<EngineKit::ChatToolCall> toolCalls() const;
  std::vector<MessagePart::Citation> citations() const;
  // The message as the engine sees it: role, content, tool calls (unset when
  // there are none), tool call id and tool name; no content parts.
  EngineKit::ChatMessage chatMessage() const;
  // "%.2f s to first token" below ten seconds, "%.0f s to first token" from
  // ten on, always with a decimal point; nothing without a (non-negative)
  // firstTokenMs.
  std::optional<std::string> firstTokenText() const;

  // The variant parts' payloads by ascending index (equal indices in part order).
  std::vector<MessagePart::Variant> variants() const;
  // The variants plus the message's own reply.
  std::size_t variantCount() const { return variants().size() + 1; }
  // The smallest index from 0 up that no variant uses.
  std::int64_t nextVariantIndex() const;
  // An assistant message with the variant of `index` made its reply and the
  // outgoing reply kept as a variant; its citations are dropped. Nothing when
  // the message is not an assistant's or no variant has that index.
  std::optional<StoredMessage> selectingVariant(std::int64_t index) const;
  // The variants a new reply to the same request takes over: for an assistant
  // reply with text and no tool calls, the variants and the reply itself, the
  // newest maxVariants of them, renumbered from 0; else the variants as they are.
  std::vector<MessagePart::Variant> variantsForRegeneration() const;

  bool operator==(const StoredMessage&) const = default;

  // Record of table `message`.
  static constexpr std::string_view tableName = "message";
  static constexpr std::array<std::string_view, 21> columns{
      "id",         "thread_id",   "seq",       "role",         "content",        "parts_json",     "tokens_in",
      "tokens_out", "tok_per_s",   "model_id",  "engine_id",    "engine_version", "created_at",     "tool_call_id",
      "tool_name",  "archived_at", "reasoning", "reasoning_ms", "compacted_into", "first_token_ms", "run_summary"};
  // A run summary that cannot be stored (a number that is not finite) throws sql::Error.
  std::vector<sql::Value> rowValues() const;
  // A role other than the four texts, or a run summary that does not decode,
  // fails with sql::DecodeError.
  static StoredMessage fromRow(const sql::Row& row);

 private:
  // The outgoing reply as a variant numbered `index`.
  MessagePart::Variant replyAsVariant(std::int64_t index) const;
};

// Keys as the columns; the run summary nested as an object, dates in the
// coder's form. Decoding needs id, thread_id, seq, role, content and created_at.
JSON toJSON(const StoredMessage& m, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, StoredMessage& m);
StoredMessage decodeStoredMessage(const JSON& j, const JSONDecoder& d);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::StoredMessage> {
  std::size_t operator()(const ChatKit::StoredMessage& m) const;
};
