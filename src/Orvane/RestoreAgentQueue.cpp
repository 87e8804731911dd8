// The waiting messages of coding sessions, read back once per launch from the
// agent queue file: entries of sessions that are gone, private or without a
// project are dropped, what was queued before the read is kept, the open
// controllers receive their texts, and the file is written again.
#include <Orvane/AppState.hpp>

#include <algorithm>

namespace Orvane {

namespace {

conc::Task<void> cleanUpGiven(std::shared_ptr<AgentController> controller) {
  auto cleaning = controller->cleanUpGivenFiles();
  co_await std::move(cleaning);
}

}  // namespace

void AppState::restoreAgentQueue() {
  if (queues.agentQueueRestored) return;
  auto loaded = AgentKit::AgentQueueFile::load(agentQueueURL());
  loaded.keep([&](const UUID& thread, const std::vector<std::string>&) {
    for (const auto* list : {&chats.threads(), &chats.archivedThreads()}) {
      for (const auto& t : *list)
        if (t.id == thread) return !t.isPrivate && t.projectID.has_value();
    }
    return false;
  });
  queues.agentQueueKept = loaded.threads();
  for (const auto& [thread, texts] : queues.agentQueue.waiting) {
    if (!loaded.waiting.contains(thread)) loaded.waiting[thread] = texts;
  }
  queues.agentQueue = std::move(loaded);
  queues.agentQueueRestored = true;
  const auto controllers = agents.agents();
  for (const auto& [thread, controller] : controllers) {
    controller->restoreQueue(queues.agentQueue.texts(thread), queues.agentQueueKept.contains(thread));
    conc::spawn(mainExecutor(), cleanUpGiven(controller));
  }
  saveAgentQueue();
}

}  // namespace Orvane
