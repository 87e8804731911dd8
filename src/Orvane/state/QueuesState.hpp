// The root state's waiting messages: the chat queue and the agent queue.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <ChatKit/ChatQueue.hpp>

#include <Orvane/AppStateTypes.hpp>
#include <Orvane/Observed.hpp>

namespace Orvane {

// Messages waiting per coding session, as kept in "agent-queue.json".
struct AgentQueueFile {
  std::map<UUID, std::vector<std::string>> waiting;
  bool operator==(const AgentQueueFile&) const = default;
};

struct QueuesState {
  explicit QueuesState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  Observed<ChatKit::ChatQueue> chatQueue{registrar, "chatQueue"};
  bool chatQueueOn = false;
  bool chatQueueRestored = false;
  Observed<std::set<UUID>> chatQueueKept{registrar, "chatQueueKept"};
  Observed<std::optional<UUID>> editingQueuedChat{registrar, "editingQueuedChat"};
  bool chatQueueHeldForEdit = false;
  AgentQueueFile agentQueue;
  bool agentQueueRestored = false;
  std::set<UUID> agentQueueKept;
};

}  // namespace Orvane
