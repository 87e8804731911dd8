// The root state's chats and selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/records/StoredProject.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

// A running import of chat export files, as its sheet shows it.
struct ChatImportProgress {
  std::string fileName;             // the file being read or stored
  std::size_t file = 1, files = 1;  // its place among the files chosen
  bool reading = true;              // the file is read; none of its chats is stored yet
  std::size_t chats = 0, chatsTotal = 0;
  std::size_t messages = 0, messagesTotal = 0;
  bool stopping = false;  // Cancel was chosen: the chat being stored is the last
  bool operator==(const ChatImportProgress&) const = default;
};

struct ChatsState {
  explicit ChatsState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<std::vector<ChatKit::ChatThread>> threads{registrar, "threads"};
  Observed<std::vector<ChatKit::ChatThread>> archivedThreads{registrar, "archivedThreads"};
  Observed<std::vector<ChatKit::StoredProject>> projects{registrar, "projects"};
  Observed<WorkMode> workMode{registrar, "workMode", WorkMode::chat};
  Observed<std::optional<UUID>> selectedChatID{registrar, "selectedChatID"};
  Observed<std::optional<UUID>> selectedSessionID{registrar, "selectedSessionID"};
  Observed<std::optional<SidebarItem>> screen{registrar, "screen"};
  Observed<std::vector<ChatKit::StoredMessage>> messages{registrar, "messages"};
  Observed<std::optional<UUID>> scrollTargetMessageID{registrar, "scrollTargetMessageID"};
  Observed<std::optional<UUID>> editingMessageID{registrar, "editingMessageID"};
  Observed<std::int64_t> composerFocusRequest{registrar, "composerFocusRequest", 0};
  // While an import of chats runs, how far it has come.
  Observed<std::optional<ChatImportProgress>> chatImport{registrar, "chatImport"};
};

}  // namespace Orvane
