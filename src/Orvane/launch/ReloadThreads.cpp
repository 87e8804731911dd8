// Reading the thread lists and the projects from the chat store into the
// root state. A list equal to the shown one is stored without a notice.
#include <Orvane/state/AppState.hpp>

#include <exception>

#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/chat/StoreCalls.hpp>

namespace Orvane {

conc::Task<void> AppState::reloadThreads() {
  const auto self = shared_from_this();
  const auto store = services_.store;
  if (!store) co_return;
  try {
    // Lists read before a failure keep their new values.
    chats.threads.set(co_await onChatStore(
        store, [](ChatKit::ChatStore& s) { return s.threads(ChatKit::ThreadScope::all(), false); }));
    chats.archivedThreads.set(co_await onChatStore(
        store, [](ChatKit::ChatStore& s) { return s.archivedThreads(ChatKit::ThreadScope::all()); }));
    chats.projects.set(co_await onChatStore(store, [](ChatKit::ChatStore& s) { return s.projects(); }));
  } catch (const std::exception& e) {
    if (services_.log) services_.log->error(std::string("threads: ") + e.what());
  }
}

}  // namespace Orvane
