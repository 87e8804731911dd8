// Runs a chat store operation off the main executor; the awaiting task comes
// back to its own executor with the result or the store's error.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <ChatKit/ChatStore.hpp>
#include <conc/Task.hpp>

namespace Orvane {

template <class F>
conc::Task<std::invoke_result_t<F&, ChatKit::ChatStore&>> onChatStore(std::shared_ptr<ChatKit::ChatStore> store,
                                                                      F operation) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return operation(*store);
}

// The thread's stored messages; none when they could not be read.
inline conc::Task<std::optional<std::vector<ChatKit::StoredMessage>>> readStoredMessages(
    std::shared_ptr<ChatKit::ChatStore> store, UUID thread) {
  if (!store) co_return std::nullopt;
  co_await conc::hopTo(conc::globalExecutor());
  try {
    co_return store->messages(thread);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace Orvane
