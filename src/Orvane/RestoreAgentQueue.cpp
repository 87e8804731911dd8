// The waiting messages of coding sessions, read back once per launch from the
// agent queue file; entries of sessions that no longer exist are dropped.
#include <Orvane/AppState.hpp>

#include <algorithm>

namespace Orvane {

void AppState::restoreAgentQueue() {
  if (queues.agentQueueRestored) return;
  queues.agentQueueRestored = true;
  auto file = AgentKit::AgentQueueFile::load(agentQueueURL());
  std::erase_if(file.waiting, [&](const auto& entry) {
    return !std::ranges::any_of(chats.threads(),
                                [&](const ChatKit::ChatThread& t) { return t.id == entry.first && t.projectID; });
  });
  for (auto& [session, texts] : file.waiting) {
    auto& kept = queues.agentQueue.waiting[session];
    kept = AgentKit::AgentQueueFile::merged(kept, texts);
  }
}

}  // namespace Orvane
