// The extra content of a message beside its text: attached images and
// documents, the tool calls of a reply, the citations it drew on, and the
// alternative replies (variants) written for the same request. A message keeps
// its list as one JSON text (column `parts_json`): an array of part objects,
// keys sorted, "/" unescaped, variant dates in seconds since 2001-01-01.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class MessagePart {
 public:
  enum class Kind { image, document, toolCall, citation, variant };

  // A message refers to an attachment by its id and file name only.
  struct AttachmentRef {
    UUID id;
    std::string filename;
    bool operator==(const AttachmentRef&) const = default;
  };

  struct Citation {
    static constexpr std::string_view webDocument = "Web";
    // A citation of a web result keeps at most this many characters of text.
    static constexpr std::size_t textLimit = 400;
    // A message keeps at most this many citation parts.
    static constexpr std::size_t maxPerMessage = 24;

    std::string document;               // the cited document's name; "Web" for a web result
    std::optional<std::string> source;  // where it came from (a web address for web results)
    std::string text;                   // the cited passage

    bool isWeb() const { return document == webDocument && source.has_value(); }
    bool operator==(const Citation&) const = default;
  };

  // One alternative reply, with the reply fields of a message.
  struct Variant {
    std::int64_t index = 0;
    std::string content;
    std::optional<std::string> reasoning;
    std::optional<std::int64_t> reasoningMs;
    std::optional<std::int64_t> tokensOut;
    std::optional<double> tokPerS;
    std::optional<std::int64_t> firstTokenMs;
    std::optional<std::string> modelID;
    Date createdAt;

    Variant() = default;
    // firstTokenMs starts unset.
    Variant(std::int64_t index, std::string content, std::optional<std::string> reasoning,
            std::optional<std::int64_t> reasoningMs, std::optional<std::int64_t> tokensOut,
            std::optional<double> tokPerS, std::optional<std::string> modelID, Date createdAt);

    bool operator==(const Variant&) const = default;
  };

  static MessagePart image(AttachmentRef ref) { return MessagePart(Kind::image, std::move(ref)); }
  static MessagePart document(AttachmentRef ref) { return MessagePart(Kind::document, std::move(ref)); }
  static MessagePart toolCall(EngineKit::ChatToolCall call) { return MessagePart(Kind::toolCall, std::move(call)); }
  static MessagePart citation(Citation c) { return MessagePart(Kind::citation, std::move(c)); }
  static MessagePart variant(Variant v) { return MessagePart(Kind::variant, std::move(v)); }
  // An image part for a picture attachment, a document part for any other,
  // referring to the attachment's id and file name.
  explicit MessagePart(const StoredAttachment& attachment);

  Kind kind() const { return kind_; }
  // The payload of the matching case; nothing for the other cases.
  std::optional<AttachmentRef> attachmentRef() const;  // image or document
  std::optional<EngineKit::ChatToolCall> toolCall() const;
  std::optional<Citation> citation() const;
  std::optional<Variant> variant() const;
  bool isImage() const { return kind_ == Kind::image; }

  bool operator==(const MessagePart&) const = default;

  // The part as its JSON object: "type" and the payload under further keys.
  JSON json() const;
  // Reads one part object; throws OrvaneCore::DecodingError for a missing or
  // mistyped key and, at "type", "Unknown part <type>" for a type not known.
  static MessagePart fromJSONObject(const JSON& object);

  // The list's text; nothing for an empty list.
  static std::optional<std::string> encodeList(const std::vector<MessagePart>& parts);
  // Reads a list's text; throws OrvaneCore::DecodingError on any fault.
  static std::vector<MessagePart> decodeList(std::string_view text);

 private:
  using Payload = std::variant<AttachmentRef, EngineKit::ChatToolCall, Citation, Variant>;
  MessagePart(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::MessagePart::AttachmentRef> {
  std::size_t operator()(const ChatKit::MessagePart::AttachmentRef& r) const {
    return ChatKit::RecordCoding::hashFields(r.id, r.filename);
  }
};
template <>
struct std::hash<ChatKit::MessagePart::Citation> {
  std::size_t operator()(const ChatKit::MessagePart::Citation& c) const {
    return ChatKit::RecordCoding::hashFields(c.document, c.source, c.text);
  }
};
template <>
struct std::hash<ChatKit::MessagePart::Variant> {
  std::size_t operator()(const ChatKit::MessagePart::Variant& v) const {
    return ChatKit::RecordCoding::hashFields(v.index, v.content, v.reasoning, v.reasoningMs, v.tokensOut, v.tokPerS,
                                             v.firstTokenMs, v.modelID, v.createdAt);
  }
};
template <>
struct std::hash<ChatKit::MessagePart> {
  std::size_t operator()(const ChatKit::MessagePart& p) const;
};
