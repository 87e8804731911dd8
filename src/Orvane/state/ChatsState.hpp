// The root state's chats and selection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <ChatKit/ChatThread.hpp>
#include <ChatKit/StoredMessage.hpp>
#include <ChatKit/StoredProject.hpp>

#include <Orvane/AppStateTypes.hpp>
#include <Orvane/Observed.hpp>

namespace Orvane {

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
};

}  // namespace Orvane
