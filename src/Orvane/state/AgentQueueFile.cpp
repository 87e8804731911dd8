/*
 * Saves the waiting messages, asking savesQueue for a session's thread whether its texts may go to
 * disk.
 */
#include <exception>
#include <string>

#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

bool savesQueue(const AppState& state, const UUID& thread) {
  for (const auto* list : {&state.chats.threads(), &state.chats.archivedThreads()}) {
    for (const auto& t : *list)
      if (t.id == thread) return !t.isPrivate;
  }
  return false;
}

void saveAgentQueue(AppState& state) {
  // Saving before the file was read back would overwrite the messages still in it.
  if (!state.queues.agentQueueRestored) return;
  try {
    state.queues.agentQueue.save(state.agentQueueURL(), [&state](const UUID& thread, const std::vector<std::string>&) {
      return savesQueue(state, thread);
    });
  } catch (const std::exception& e) {
    // A failed save is logged and goes no further, so the caller's flow carries on.
    if (state.log()) state.log()->error(std::string("agent queue: ") + e.what());
  }
}

}  // namespace Orvane
