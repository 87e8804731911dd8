// Reading the thread lists from the chat store into the root state.
#include <Orvane/AppState.hpp>

#include <exception>

#include <ChatKit/ChatStore.hpp>

namespace Orvane {

namespace {

struct ThreadLists {
  std::vector<ChatKit::ChatThread> threads;
  std::vector<ChatKit::ChatThread> archived;
};

conc::Task<ThreadLists> readThreadLists(std::shared_ptr<ChatKit::ChatStore> store) {
  co_await conc::hopTo(conc::globalExecutor());
  ThreadLists lists;
  lists.threads = store->threads(ChatKit::ThreadScope::all(), false);
  lists.archived = store->archivedThreads(ChatKit::ThreadScope::all());
  co_return lists;
}

}  // namespace

conc::Task<void> AppState::reloadThreads() {
  const auto self = shared_from_this();
  const auto store = services_.store;
  if (!store) co_return;
  std::optional<ThreadLists> lists;
  try {
    lists = co_await readThreadLists(store);
  } catch (const std::exception& e) {
    // The lists stay as they were.
    if (services_.log) services_.log->error(std::string("threads: ") + e.what());
  }
  if (!lists) co_return;
  chats.threads.set(std::move(lists->threads));
  chats.archivedThreads.set(std::move(lists->archived));
}

}  // namespace Orvane
