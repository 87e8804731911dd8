// A conversation read from an export file (of this application or another
// chat application), as chat import hands it to the chat store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {

struct ImportedChat {
  struct Message {
    EngineKit::ChatRole role = EngineKit::ChatRole::user;
    std::string content;
    std::optional<Date> createdAt;
    bool operator==(const Message&) const = default;
  };

  std::string title;
  std::optional<Date> createdAt;
  std::optional<std::string> systemPrompt;
  std::vector<Message> messages;

  bool operator==(const ImportedChat&) const = default;
};

}  // namespace ChatKit
