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

void LaunchFlow::restoreAgentQueue() {
  if (state_.queues.agentQueueRestored) return;
  auto loaded = AgentKit::AgentQueueFile::load(state_.agentQueueURL(), state_.services().storeFiles);
  loaded.keep([&](const UUID& thread, const std::vector<std::string>&) {
    for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()}) {
      for (const auto& t : *list)
        if (t.id == thread) return !t.isPrivate && t.projectID.has_value();
    }
    return false;
  });
  state_.queues.agentQueueKept = loaded.threads();
  // What a session queued before the read follows its loaded texts, in the
  // copy as in its controller, so that a quit before the next change loses
  // neither.
  const auto sinceLaunch = state_.queues.agentQueue;
  state_.queues.agentQueue = loaded;
  for (const auto& [thread, texts] : sinceLaunch.waiting) {
    state_.queues.agentQueue.setTexts(AgentKit::AgentQueueFile::merged(loaded.texts(thread), texts), thread);
  }
  state_.queues.agentQueueRestored = true;
  const auto controllers = state_.agents.agents();
  for (const auto& [thread, controller] : controllers) {
    // The controller already holds what it queued since launch.
    controller->restoreQueue(loaded.texts(thread), state_.queues.agentQueueKept.contains(thread));
    state_.queues.agentQueue.setTexts(controller->queuedMessages(), thread);
    conc::spawn(state_.mainExecutor(), cleanUpGiven(controller));
  }
  saveAgentQueue(state_);
}

}  // namespace Orvane
