// One result of the chat store's text search: the matching message, its
// thread and an excerpt. Identified by the message.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct SearchHit {
  UUID threadID;
  UUID messageID;
  std::string threadTitle;  // as it was when the search ran
  std::string snippet;
  std::optional<UUID> projectID;
  bool isArchived = false;

  const UUID& id() const { return messageID; }

  bool operator==(const SearchHit&) const = default;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::SearchHit> {
  std::size_t operator()(const ChatKit::SearchHit& h) const {
    return ChatKit::RecordCoding::hashFields(h.threadID, h.messageID, h.threadTitle, h.snippet, h.projectID,
                                             h.isArchived);
  }
};
