/*
 * Converts a chat message to and from its table row and its JSON object, and derives views from
 * its parts. The parts stay JSON text in the record, and each view decodes that text again, so
 * replacing the text is enough to change them all. The current reply lives in the message's own
 * fields, while alternative replies are variant parts inside the text. Choosing a variant swaps
 * the two in a copy, and regeneration gathers both into one list; neither changes the message it
 * is called on.
 */
#include <ChatKit/records/StoredMessage.hpp>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <OrvaneCore/coding/RawValueEnum.hpp>

namespace ChatKit {

using EngineKit::ChatRole;

// The parameters skip archivedAt, firstTokenMs and runSummary, so code that rebuilds a stored
// message must set these three afterwards, as both decoders do.
StoredMessage::StoredMessage(UUID id, UUID threadID, std::int64_t seq, ChatRole role, std::string content,
                             std::optional<std::string> partsJSON, std::optional<std::int64_t> tokensIn,
                             std::optional<std::int64_t> tokensOut, std::optional<double> tokPerS,
                             std::optional<std::string> modelID, std::optional<std::string> engineID,
                             std::optional<std::string> engineVersion, Date createdAt,
                             std::optional<std::string> toolCallID, std::optional<std::string> toolName,
                             std::optional<std::string> reasoning, std::optional<std::int64_t> reasoningMs,
                             std::optional<std::string> compactedInto)
    : id(id),
      threadID(threadID),
      seq(seq),
      role(role),
      content(std::move(content)),
      partsJSON(std::move(partsJSON)),
      tokensIn(tokensIn),
      tokensOut(tokensOut),
      tokPerS(tokPerS),
      modelID(std::move(modelID)),
      engineID(std::move(engineID)),
      engineVersion(std::move(engineVersion)),
      createdAt(createdAt),
      toolCallID(std::move(toolCallID)),
      toolName(std::move(toolName)),
      reasoning(std::move(reasoning)),
      reasoningMs(reasoningMs),
      compactedInto(std::move(compactedInto)) {}

std::vector<MessagePart> StoredMessage::parts() const {
  if (!partsJSON) return {};
  try {
    return MessagePart::decodeList(*partsJSON);
  } catch (const OrvaneCore::DecodingError&) {
    // Damaged parts text only empties the views: the message still loads with its content, and
    // partsJSON keeps the text as it was. Exceptions of other types pass through.
    return {};
  }
}

std::vector<MessagePart::AttachmentRef> StoredMessage::attachmentRefs() const {
  std::vector<MessagePart::AttachmentRef> out;
  // The temporary list lives until the loop ends, and each part hands out its own optional
  // payload, which can therefore be moved.
  for (const auto& part : parts())
    if (auto ref = part.attachmentRef()) out.push_back(std::move(*ref));
  return out;
}

std::vector<EngineKit::ChatToolCall> StoredMessage::toolCalls() const {
  std::vector<EngineKit::ChatToolCall> out;
  for (const auto& part : parts())
    if (auto call = part.toolCall()) out.push_back(std::move(*call));
  return out;
}

std::vector<MessagePart::Citation> StoredMessage::citations() const {
  std::vector<MessagePart::Citation> out;
  for (const auto& part : parts())
    if (auto citation = part.citation()) out.push_back(std::move(*citation));
  return out;
}

EngineKit::ChatMessage StoredMessage::chatMessage() const {
  auto calls = toolCalls();
  std::optional<std::vector<EngineKit::ChatToolCall>> toolCallList;
  // An empty list becomes an unset one, so a message without calls carries no tool call list at
  // all.
  if (!calls.empty()) toolCallList = std::move(calls);
  return EngineKit::ChatMessage(role, content, std::move(toolCallList), toolCallID, toolName);
}

std::optional<std::string> StoredMessage::firstTokenText() const {
  // Zero is a valid time and gives "0.00 s to first token"; only an unset or negative value gives
  // nothing.
  if (!firstTokenMs || *firstTokenMs < 0) return std::nullopt;
  const double seconds = static_cast<double>(*firstTokenMs) / 1000;
  // to_chars formats as the C locale does, whatever the process's locale.
  char buffer[64];
  // The digits are chosen before rounding: 1234 ms gives "1.23", 9999 ms gives "10.00" and 12345
  // ms gives "12". Even the largest 64-bit count, divided by 1000, has 16 digits before the point,
  // so the buffer cannot overflow.
  const auto done =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, seconds < 10 ? 2 : 0);
  return std::string(buffer, done.ptr) + " s to first token";
}

std::vector<MessagePart::Variant> StoredMessage::variants() const {
  std::vector<MessagePart::Variant> out;
  for (const auto& part : parts())
    if (auto variant = part.variant()) out.push_back(std::move(*variant));
  // Parts may hold the variants in any order. The stable sort keeps equal indices in part order,
  // so the result is the same on each call.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

// Fills gaps first: indices 0 and 2 in use give 1, while 0, 1 and 2 give 3. Without variants the
// result is 0.
std::int64_t StoredMessage::nextVariantIndex() const {
  std::set<std::int64_t> used;
  for (const auto& v : variants()) used.insert(v.index);
  std::int64_t index = 0;
  while (used.count(index) != 0) ++index;
  return index;
}

// Copies only what a variant holds about a reply; tokensIn, engineID and engineVersion are not
// among it. firstTokenMs is no constructor argument here and has to be set separately.
MessagePart::Variant StoredMessage::replyAsVariant(std::int64_t index) const {
  MessagePart::Variant v(index, content, reasoning, reasoningMs, tokensOut, tokPerS, modelID, createdAt);
  v.firstTokenMs = firstTokenMs;
  return v;
}

std::optional<StoredMessage> StoredMessage::selectingVariant(std::int64_t index) const {
  if (role != ChatRole::assistant) return std::nullopt;
  auto all = variants();
  auto chosen = std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.index == index; });
  if (chosen == all.end()) return std::nullopt;

  // Variants are left out because the changed list is appended below, and citations because they
  // are not carried over to the chosen reply. Other parts keep their order.
  std::vector<MessagePart> newParts;
  for (auto& part : parts())
    if (part.kind() != MessagePart::Kind::variant && part.kind() != MessagePart::Kind::citation)
      newParts.push_back(std::move(part));

  // Copied, not moved, out of `all`: `chosen` points into that list and is still read further
  // down.
  std::vector<MessagePart::Variant> kept;
  for (const auto& v : all)
    if (v.index != index) kept.push_back(v);
  // The free index is sought while the chosen variant still counts as used. With variants 0, 1 and
  // 2, choosing 1 files the outgoing reply under 3 and leaves 0, 2 and 3.
  kept.push_back(replyAsVariant(nextVariantIndex()));
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  for (auto& v : kept) newParts.push_back(MessagePart::variant(std::move(v)));

  // Starting from a copy keeps the id, thread, seq and every other field not overwritten below,
  // tokensIn and the engine fields among them.
  StoredMessage out = *this;
  out.partsJSON = encodeParts(newParts);
  out.content = chosen->content;
  out.reasoning = chosen->reasoning;
  out.reasoningMs = chosen->reasoningMs;
  out.tokensOut = chosen->tokensOut;
  out.tokPerS = chosen->tokPerS;
  out.firstTokenMs = chosen->firstTokenMs;
  out.modelID = chosen->modelID;
  out.createdAt = chosen->createdAt;
  return out;
}

std::vector<MessagePart::Variant> StoredMessage::variantsForRegeneration() const {
  auto list = variants();
  // In these cases the reply itself is not added, and the list returns early, neither capped nor
  // renumbered.
  if (role != ChatRole::assistant || content.empty() || !toolCalls().empty()) return list;
  list.push_back(replyAsVariant(nextVariantIndex()));
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  // Drops the lowest indices. With variants 0 to 8 the reply becomes 9, variant 0 goes, and the
  // renumbering below makes the reply 8. The size check is needed because stepping back nine
  // places in a shorter list would pass its beginning.
  if (list.size() > maxVariants) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(maxVariants));
  std::int64_t next = 0;
  for (auto& v : list) v.index = next++;
  return list;
}

// Follows the order of `columns`, where archivedAt stands between toolName and reasoning although
// the constructor has no such parameter.
std::vector<sql::Value> StoredMessage::rowValues() const {
  std::optional<std::string> summary;
  if (runSummary) summary = runSummary->storedText();
  return sql::makeArguments(id, threadID, seq, std::string(OrvaneCore::rawValue(role)), content, partsJSON, tokensIn,
                            tokensOut, tokPerS, modelID, engineID, engineVersion, createdAt, toolCallID, toolName,
                            archivedAt, reasoning, reasoningMs, compactedInto, firstTokenMs, summary);
}

StoredMessage StoredMessage::fromRow(const sql::Row& row) {
  using RecordCoding::optionalColumn;
  auto roleText = row.get<std::string>("role");
  auto role = OrvaneCore::fromRawValue<ChatRole>(roleText);
  if (!role) throw sql::DecodeError("column \"role\": unknown role \"" + roleText + "\"");
  StoredMessage m(row.get<UUID>("id"), row.get<UUID>("thread_id"), row.get<std::int64_t>("seq"), *role,
                  row.get<std::string>("content"), optionalColumn<std::string>(row, "parts_json"),
                  optionalColumn<std::int64_t>(row, "tokens_in"), optionalColumn<std::int64_t>(row, "tokens_out"),
                  optionalColumn<double>(row, "tok_per_s"), optionalColumn<std::string>(row, "model_id"),
                  optionalColumn<std::string>(row, "engine_id"), optionalColumn<std::string>(row, "engine_version"),
                  row.get<Date>("created_at"), optionalColumn<std::string>(row, "tool_call_id"),
                  optionalColumn<std::string>(row, "tool_name"), optionalColumn<std::string>(row, "reasoning"),
                  optionalColumn<std::int64_t>(row, "reasoning_ms"),
                  optionalColumn<std::string>(row, "compacted_into"));
  m.archivedAt = optionalColumn<Date>(row, "archived_at");
  m.firstTokenMs = optionalColumn<std::int64_t>(row, "first_token_ms");
  // Unlike the parts, the summary is decoded at once, so a damaged one fails the whole row. The
  // error is rethrown as a database error that names the column.
  if (auto summary = optionalColumn<std::string>(row, "run_summary")) {
    try {
      m.runSummary = RunSummary::fromStoredText(*summary);
    } catch (const OrvaneCore::DecodingError& e) {
      throw sql::DecodeError("column \"run_summary\": " + e.description());
    }
  }
  return m;
}

JSON toJSON(const StoredMessage& m, const JSONEncoder& e) {
  using RecordCoding::put;
  JSON j = JSON::object();
  put(j, "id", m.id, e);
  put(j, "thread_id", m.threadID, e);
  put(j, "seq", m.seq, e);
  j["role"] = std::string(OrvaneCore::rawValue(m.role));
  put(j, "content", m.content, e);
  put(j, "parts_json", m.partsJSON, e);
  put(j, "tokens_in", m.tokensIn, e);
  put(j, "tokens_out", m.tokensOut, e);
  put(j, "tok_per_s", m.tokPerS, e);
  put(j, "model_id", m.modelID, e);
  put(j, "engine_id", m.engineID, e);
  put(j, "engine_version", m.engineVersion, e);
  put(j, "created_at", m.createdAt, e);
  put(j, "tool_call_id", m.toolCallID, e);
  put(j, "tool_name", m.toolName, e);
  put(j, "archived_at", m.archivedAt, e);
  put(j, "reasoning", m.reasoning, e);
  put(j, "reasoning_ms", m.reasoningMs, e);
  put(j, "compacted_into", m.compactedInto, e);
  put(j, "first_token_ms", m.firstTokenMs, e);
  // Nested here as an object, whereas the table row holds the summary as text. The parts, by
  // contrast, remain a string in both forms.
  put(j, "run_summary", m.runSummary, e);
  return j;
}

// Builds the message in one go, since the type has no default constructor. The role is looked up
// first, so its absence is reported before that of any other key; the order in which the
// constructor's arguments are evaluated is not fixed.
StoredMessage decodeStoredMessage(const JSON& j, const JSONDecoder& d) {
  using RecordCoding::optional;
  using RecordCoding::required;
  const JSON* roleJSON = RecordCoding::member(j, "role");
  if (roleJSON == nullptr) throw OrvaneCore::DecodingError::keyNotFound("role");
  StoredMessage m(required<UUID>(j, "id", d), required<UUID>(j, "thread_id", d), required<std::int64_t>(j, "seq", d),
                  OrvaneCore::decodeRawValue<ChatRole>(*roleJSON), required<std::string>(j, "content", d),
                  optional<std::string>(j, "parts_json", d), optional<std::int64_t>(j, "tokens_in", d),
                  optional<std::int64_t>(j, "tokens_out", d), optional<double>(j, "tok_per_s", d),
                  optional<std::string>(j, "model_id", d), optional<std::string>(j, "engine_id", d),
                  optional<std::string>(j, "engine_version", d), required<Date>(j, "created_at", d),
                  optional<std::string>(j, "tool_call_id", d), optional<std::string>(j, "tool_name", d),
                  optional<std::string>(j, "reasoning", d), optional<std::int64_t>(j, "reasoning_ms", d),
                  optional<std::string>(j, "compacted_into", d));
  m.archivedAt = optional<Date>(j, "archived_at", d);
  m.firstTokenMs = optional<std::int64_t>(j, "first_token_ms", d);
  m.runSummary = optional<RunSummary>(j, "run_summary", d);
  return m;
}

// The assignment happens only after decoding has succeeded, so a throw there leaves `m` as it was.
void fromJSON(const JSON& j, const JSONDecoder& d, StoredMessage& m) { m = decodeStoredMessage(j, d); }

}  // namespace ChatKit

// Covers the same fields as the defaulted comparison. The parts count as text, so two spellings of
// the same list make different messages.
std::size_t std::hash<ChatKit::StoredMessage>::operator()(const ChatKit::StoredMessage& m) const {
  return ChatKit::RecordCoding::hashFields(m.id, m.threadID, m.seq, m.role, m.content, m.partsJSON, m.tokensIn,
                                           m.tokensOut, m.tokPerS, m.modelID, m.engineID, m.engineVersion, m.createdAt,
                                           m.toolCallID, m.toolName, m.archivedAt, m.reasoning, m.reasoningMs,
                                           m.compactedInto, m.firstTokenMs, m.runSummary);
}
