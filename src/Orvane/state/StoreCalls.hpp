// Runs a chat store operation off the main executor; the awaiting task comes
// back to its own executor with the result or the store's error, so the main
// thread never waits on the database.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Task.hpp>

namespace Orvane {

// Callers make the task in a statement of its own and then await it: g++ 12
// destroys twice a temporary that owns memory (a closure with captured
// strings, an argument passed by value) when it sits inside a co_await.
template <class F>
conc::Task<std::invoke_result_t<F&, ChatKit::ChatStore&>> onChatStore(std::shared_ptr<ChatKit::ChatStore> store,
                                                                      F operation) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return operation(*store);
}

// What a store read gives, or none when the store is missing or the read
// fails.
template <class F>
conc::Task<std::optional<std::invoke_result_t<F&, ChatKit::ChatStore&>>> readQuietly(
    std::shared_ptr<ChatKit::ChatStore> store, F read) {
  if (!store) co_return std::nullopt;
  co_await conc::hopTo(conc::globalExecutor());
  try {
    co_return read(*store);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The thread's stored messages; none when they could not be read.
inline conc::Task<std::optional<std::vector<ChatKit::StoredMessage>>> readStoredMessages(
    std::shared_ptr<ChatKit::ChatStore> store, OrvaneCore::UUID thread) {
  return readQuietly(std::move(store), [thread](ChatKit::ChatStore& s) { return s.messages(thread); });
}

// The stored thread; none when it does not exist or could not be read.
inline conc::Task<std::optional<ChatKit::ChatThread>> readStoredThread(std::shared_ptr<ChatKit::ChatStore> store,
                                                                       OrvaneCore::UUID thread) {
  auto reading = readQuietly(std::move(store), [thread](ChatKit::ChatStore& s) { return s.thread(thread); });
  auto found = co_await std::move(reading);
  co_return found ? *found : std::nullopt;
}

// Deletes the attachments from the chat store one after the other; a failure
// is ignored and the next one is tried.
inline conc::Task<void> deleteAttachmentsQuietly(std::shared_ptr<ChatKit::ChatStore> store,
                                                 std::vector<ChatKit::StoredAttachment> attachments) {
  if (!store || attachments.empty()) co_return;
  co_await conc::hopTo(conc::globalExecutor());
  for (const auto& a : attachments) {
    try {
      store->deleteAttachment(a.id, a.threadID);
    } catch (const std::exception&) {}
  }
}

// The text a person is shown for a failure.
inline std::string describeFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace Orvane
