/*
 * Converts message parts between their tagged in-memory form and JSON text, and hashes them.
 * Writing runs from encodeList through json() for each part; reading runs from decodeList through
 * fromJSONObject, which picks the payload reader by the "type" string. A part's kind and the
 * alternative held in its payload must agree, because the accessors, json() and the hash go by the
 * kind before they open the payload. Reading throws at the first fault, so one bad part fails the
 * whole list.
 */
#include <ChatKit/records/MessagePart.hpp>

#include <cmath>
#include <utility>

namespace ChatKit {
namespace {

using OrvaneCore::DecodingError;
using RecordCoding::optional;
using RecordCoding::put;
using RecordCoding::required;

// These strings are the stored "type" values and must match the comparisons in fromJSONObject; a
// name changed on one side only makes written parts unreadable.
constexpr std::string_view kindType(MessagePart::Kind kind) {
  switch (kind) {
    case MessagePart::Kind::image: return "image";
    case MessagePart::Kind::document: return "document";
    case MessagePart::Kind::toolCall: return "tool_call";
    case MessagePart::Kind::citation: return "citation";
    case MessagePart::Kind::variant: return "variant";
  }
  return {};
}

// The payload object under its key, which must hold an object.
const JSON& payloadObject(const JSON& object, std::string_view key) {
  // A null payload counts as present, so it fails below as a type mismatch and not as a missing
  // key. The returned reference points into `object`, which must outlive it.
  const JSON* j = RecordCoding::member(object, key);
  if (j == nullptr) throw DecodingError::keyNotFound(std::string(key));
  if (!j->is_object()) throw DecodingError::typeMismatch("Expected an object at \"" + std::string(key) + "\".");
  return *j;
}

JSON variantJSON(const MessagePart::Variant& v, const JSONEncoder& e) {
  JSON j = JSON::object();
  put(j, "index", v.index, e);
  put(j, "content", v.content, e);
  put(j, "reasoning", v.reasoning, e);
  put(j, "reasoningMs", v.reasoningMs, e);
  put(j, "tokensOut", v.tokensOut, e);
  // JSON cannot hold a speed that is not finite; it is left out (unknown)
  // rather than losing every part of the message with it.
  if (v.tokPerS && std::isfinite(*v.tokPerS)) j["tokPerS"] = *v.tokPerS;
  put(j, "firstTokenMs", v.firstTokenMs, e);
  put(j, "modelID", v.modelID, e);
  // Written as a plain number, so the encoder's own date form plays no part: one second past
  // midnight UTC on 2001-01-01 becomes 1.0. readVariant reverses it from the same epoch.
  j["createdAt"] = RecordCoding::secondsSince2001(v.createdAt);
  return j;
}

// Index, content and createdAt must be present and not null; the other fields may be missing. A
// createdAt more than 8e9 seconds from the start of 2001 throws as out of range.
MessagePart::Variant readVariant(const JSON& j, const JSONDecoder& d) {
  MessagePart::Variant v;
  v.index = required<std::int64_t>(j, "index", d);
  v.content = required<std::string>(j, "content", d);
  v.reasoning = optional<std::string>(j, "reasoning", d);
  v.reasoningMs = optional<std::int64_t>(j, "reasoningMs", d);
  v.tokensOut = optional<std::int64_t>(j, "tokensOut", d);
  v.tokPerS = optional<double>(j, "tokPerS", d);
  v.firstTokenMs = optional<std::int64_t>(j, "firstTokenMs", d);
  v.modelID = optional<std::string>(j, "modelID", d);
  v.createdAt = RecordCoding::dateFromSecondsSince2001(required<double>(j, "createdAt", d));
  return v;
}

}  // namespace

MessagePart::Variant::Variant(std::int64_t index, std::string content, std::optional<std::string> reasoning,
                              std::optional<std::int64_t> reasoningMs, std::optional<std::int64_t> tokensOut,
                              std::optional<double> tokPerS, std::optional<std::string> modelID, Date createdAt)
    : index(index),
      content(std::move(content)),
      reasoning(std::move(reasoning)),
      reasoningMs(reasoningMs),
      tokensOut(tokensOut),
      tokPerS(tokPerS),
      modelID(std::move(modelID)),
      createdAt(createdAt) {}

// Image and document share the AttachmentRef alternative, so the kind chosen here is all that
// tells them apart. The part holds its own copy of the file name.
MessagePart::MessagePart(const StoredAttachment& attachment)
    : MessagePart(attachment.kind == StoredAttachment::Kind::image ? Kind::image : Kind::document,
                  AttachmentRef{attachment.id, attachment.filename}) {}

// Tests the kind first because std::get throws std::bad_variant_access for an alternative that is
// not held; the other accessors do likewise. The result is a copy, so changing it leaves the part
// as it was.
std::optional<MessagePart::AttachmentRef> MessagePart::attachmentRef() const {
  if (kind_ != Kind::image && kind_ != Kind::document) return std::nullopt;
  return std::get<AttachmentRef>(payload_);
}

std::optional<EngineKit::ChatToolCall> MessagePart::toolCall() const {
  if (kind_ != Kind::toolCall) return std::nullopt;
  return std::get<EngineKit::ChatToolCall>(payload_);
}

std::optional<MessagePart::Citation> MessagePart::citation() const {
  if (kind_ != Kind::citation) return std::nullopt;
  return std::get<Citation>(payload_);
}

std::optional<MessagePart::Variant> MessagePart::variant() const {
  if (kind_ != Kind::variant) return std::nullopt;
  return std::get<Variant>(payload_);
}

JSON MessagePart::json() const {
  JSONEncoder e;
  JSON j = JSON::object();
  j["type"] = std::string(kindType(kind_));
  switch (kind_) {
    case Kind::image:
    case Kind::document: {
      const auto& ref = std::get<AttachmentRef>(payload_);
      put(j, "attachment_id", ref.id, e);
      put(j, "filename", ref.filename, e);
      break;
    }
    case Kind::toolCall: j["tool_call"] = EngineKit::toJSON(std::get<EngineKit::ChatToolCall>(payload_), e); break;
    case Kind::citation: {
      const auto& c = std::get<Citation>(payload_);
      JSON citation = JSON::object();
      put(citation, "document", c.document, e);
      // Left out when unset; fromJSONObject takes a missing source as unset.
      put(citation, "source", c.source, e);
      put(citation, "text", c.text, e);
      j["citation"] = std::move(citation);
      break;
    }
    case Kind::variant: j["variant"] = variantJSON(std::get<Variant>(payload_), e); break;
  }
  return j;
}

MessagePart MessagePart::fromJSONObject(const JSON& object) {
  JSONDecoder d;
  auto type = required<std::string>(object, "type", d);
  if (type == "image" || type == "document") {
    AttachmentRef ref{required<UUID>(object, "attachment_id", d), required<std::string>(object, "filename", d)};
    return type == "image" ? image(std::move(ref)) : document(std::move(ref));
  }
  if (type == "tool_call") {
    EngineKit::ChatToolCall call;
    EngineKit::fromJSON(payloadObject(object, "tool_call"), d, call);
    return toolCall(std::move(call));
  }
  if (type == "citation") {
    const JSON& c = payloadObject(object, "citation");
    return citation(Citation{required<std::string>(c, "document", d), optional<std::string>(c, "source", d),
                             required<std::string>(c, "text", d)});
  }
  if (type == "variant") return variant(readVariant(payloadObject(object, "variant"), d));
  // An unknown type is not skipped: {"type":"audio"} throws "Unknown part audio".
  throw DecodingError::dataCorrupted("Unknown part " + type);
}

std::optional<std::string> MessagePart::encodeList(const std::vector<MessagePart>& parts) {
  // encodeList never writes "[]", though decodeList accepts it and returns no parts.
  if (parts.empty()) return std::nullopt;
  JSON list = JSON::array();
  for (const auto& part : parts) list.push_back(part.json());
  JSONEncoder e;
  // Fixes the key order whatever order json() set the keys in: "citation" comes before "type".
  e.sortedKeys = true;
  return e.text(list);
}

std::vector<MessagePart> MessagePart::decodeList(std::string_view text) {
  JSON list = JSONDecoder::parse(text);
  if (!list.is_array()) throw DecodingError::typeMismatch("Expected an array of parts.");
  std::vector<MessagePart> parts;
  parts.reserve(list.size());
  for (const auto& object : list) parts.push_back(fromJSONObject(object));
  return parts;
}

}  // namespace ChatKit

std::size_t std::hash<ChatKit::MessagePart>::operator()(const ChatKit::MessagePart& p) const {
  std::size_t payload = 0;
  // The kinds exclude each other, so just one of these four steps sets the payload hash. The kind
  // is hashed with it at the end because an image and a document with the same reference have
  // equal payload hashes but are not equal parts.
  if (auto ref = p.attachmentRef()) payload = std::hash<ChatKit::MessagePart::AttachmentRef>{}(*ref);
  if (auto call = p.toolCall()) payload = std::hash<EngineKit::ChatToolCall>{}(*call);
  if (auto citation = p.citation()) payload = std::hash<ChatKit::MessagePart::Citation>{}(*citation);
  if (auto variant = p.variant()) payload = std::hash<ChatKit::MessagePart::Variant>{}(*variant);
  return ChatKit::RecordCoding::hashFields(p.kind(), payload);
}
