// The waiting messages of coding sessions, read back once per launch from the
// agent queue file: entries of sessions that are gone, private or without a
// project are dropped, what was queued before the read is kept behind the
// loaded texts, the open controllers receive their texts, and the file is
// written again with what each controller then holds.
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AgentQueueFile.hpp>
#include <Orvane/state/AppState.hpp>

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
  auto loaded = AgentKit::AgentQueueFile::load(agentQueueURL(), services_.storeFiles);
  loaded.keep([&](const UUID& thread, const std::vector<std::string>&) {
    for (const auto* list : {&chats.threads(), &chats.archivedThreads()}) {
      for (const auto& t : *list)
        if (t.id == thread) return !t.isPrivate && t.projectID.has_value();
    }
    return false;
  });
  queues.agentQueueKept = loaded.threads();
  // What a session queued before the read follows its loaded texts, in the
  // copy as in its controller, so that a quit before the next change loses
  // neither.
  const auto sinceLaunch = queues.agentQueue;
  queues.agentQueue = loaded;
  for (const auto& [thread, texts] : sinceLaunch.waiting) {
    queues.agentQueue.setTexts(AgentKit::AgentQueueFile::merged(loaded.texts(thread), texts), thread);
  }
  queues.agentQueueRestored = true;
  const auto controllers = agents.agents();
  for (const auto& [thread, controller] : controllers) {
    // The controller already holds what it queued since launch.
    controller->restoreQueue(loaded.texts(thread), queues.agentQueueKept.contains(thread));
    queues.agentQueue.setTexts(controller->queuedMessages(), thread);
    conc::spawn(mainExecutor(), cleanUpGiven(controller));
  }
  saveAgentQueue(*this);
}

}  // namespace Orvane
