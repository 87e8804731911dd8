// What the document context of a message is made from and gives back: the
// retrieval settings of a turn, and the text put before the message with the
// citations of the passages it used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ChatKit/MessagePart.hpp>
#include <ChatKit/StoredAttachment.hpp>

namespace ChatKit {

// Turns texts into vectors for passage retrieval.
class DocumentEmbedder {
 public:
  virtual ~DocumentEmbedder() = default;
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) = 0;
};

// The retrieval settings of one turn, passed through unchanged.
struct RetrievalContext {
  std::int64_t budgetCharacters = 0;
  std::shared_ptr<DocumentEmbedder> embedder;
  std::optional<std::string> question;  // used in place of the message's text when set
};

struct DocumentContext {
  std::optional<std::string> text;  // put before the message; none without documents
  std::vector<MessagePart::Citation> citations;
};

// A document of a message with its extracted text.
using DocumentText = std::pair<StoredAttachment, std::string>;

}  // namespace ChatKit
