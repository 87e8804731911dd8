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

#include <ChatKit/records/MessagePart.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/retrieval/DocumentEmbedder.hpp>

namespace ChatKit {

// How much document text a turn may carry and how to rank it.
struct RetrievalContext {
  std::int64_t budgetCharacters = 0;
  std::shared_ptr<const DocumentEmbedder> embedder;  // none: lexical ranking only
  std::optional<std::string> question;               // none: the message's own text

  // The share of the context window given to documents (0.6) at 3.5
  // characters per token, cut toward zero, at least 2000 characters; a
  // context too large for the count gives the largest budget.
  static RetrievalContext forContextTokens(std::int64_t contextLength,
                                           std::shared_ptr<const DocumentEmbedder> embedder = nullptr);
  // For the documents of an earlier message: half the budget from 4000 on,
  // else 2000; the same embedder; the given question.
  RetrievalContext forEarlierMessage(std::string question) const;
};

struct DocumentContext {
  std::optional<std::string> text;  // put before the message; none without documents
  std::vector<MessagePart::Citation> citations;
};

// A document of a message with its extracted text.
using DocumentText = std::pair<StoredAttachment, std::string>;

}  // namespace ChatKit
