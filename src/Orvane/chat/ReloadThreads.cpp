// Reading the thread lists and the projects from the chat store into the
// root state. A list equal to the shown one is stored without a notice.
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

conc::Task<void> ChatFlow::reloadThreads() {
  const auto self = state_.shared_from_this();
  const auto store = state_.services().store;
  if (!store) co_return;
  try {
    // Lists read before a failure keep their new values.
    state_.chats.threads.set(co_await onChatStore(
        store, [](ChatKit::ChatStore& s) { return s.threads(ChatKit::ThreadScope::all(), false); }));
    state_.chats.archivedThreads.set(co_await onChatStore(
        store, [](ChatKit::ChatStore& s) { return s.archivedThreads(ChatKit::ThreadScope::all()); }));
    state_.chats.projects.set(co_await onChatStore(store, [](ChatKit::ChatStore& s) { return s.projects(); }));
  } catch (const std::exception& e) {
    if (state_.services().log) state_.services().log->error(std::string("threads: ") + e.what());
  }
}

}  // namespace Orvane
