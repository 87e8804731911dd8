// The document context of a message, as far as this module can build it: the
// documents are given whole, each in its frame. Choosing passages within a
// character budget needs the retrieval index, which is not part of this
// module; until it is, a turn's budget is not applied here.
#include <ChatKit/ChatStore.hpp>
#include <ChatKit/DocumentFraming.hpp>

namespace ChatKit {

DocumentContext ChatStore::documentContext(const std::vector<DocumentText>& documents, const std::string&, bool,
                                           const std::optional<RetrievalContext>&) {
  if (documents.empty()) return {};
  std::string text;
  for (const auto& [attachment, content] : documents) {
    if (!text.empty()) text += "\n\n";
    text += DocumentFraming::frame(attachment.filename, content);
  }
  return {std::move(text), {}};
}

}  // namespace ChatKit
