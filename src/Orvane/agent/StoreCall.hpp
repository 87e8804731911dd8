// Calls of the synchronous chat store from the main executor: the call runs on
// the shared pool and its result (or error) comes back to the awaiting task's
// own executor, so the main thread never waits on the database.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <ChatKit/store/ChatStore.hpp>
#include <conc/Task.hpp>
#include <conc/Executor.hpp>

namespace Orvane::AgentStore {

// Callers make the task in a statement of its own and then await it: g++ 12
// destroys twice a temporary that owns memory (a closure with captured
// strings, an argument passed by value) when it sits inside a co_await.
template <class F>
auto call(std::shared_ptr<ChatKit::ChatStore> store, F f) -> conc::Task<decltype(f(*store))> {
  co_await conc::hopTo(conc::globalExecutor());
  co_return f(*store);
}

// The text a person is shown for a failure.
inline std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace Orvane::AgentStore
