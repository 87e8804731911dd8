// The root state's waiting messages: the chat queue and the agent queue.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <AgentKit/queue/AgentQueueFile.hpp>
#include <ChatKit/threads/ChatQueue.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

struct QueuesState {
  explicit QueuesState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<ChatKit::ChatQueue> chatQueue{registrar, "chatQueue"};
  bool chatQueueOn = false;
  bool chatQueueRestored = false;
  Observed<std::set<UUID>> chatQueueKept{registrar, "chatQueueKept"};
  Observed<std::optional<UUID>> editingQueuedChat{registrar, "editingQueuedChat"};
  bool chatQueueHeldForEdit = false;
  AgentKit::AgentQueueFile agentQueue;  // as kept in "agent-queue.json"
  bool agentQueueRestored = false;
  std::set<UUID> agentQueueKept;
};

}  // namespace Orvane
