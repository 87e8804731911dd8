// The application's own network requests (the catalogue, Hugging Face, the
// engines manifest and builds), counted by kind while they run, so that the
// status strip and the buttons that start one can tell what is under way.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <conc/Task.hpp>

#include <Orvane/state/AppStateTypes.hpp>

namespace Orvane {

class AppState;

class NetworkRequests {
 public:
  explicit NetworkRequests(AppState& state) : state_(state) {}
  NetworkRequests(const NetworkRequests&) = delete;
  NetworkRequests& operator=(const NetworkRequests&) = delete;

  void beginNetworkActivity(NetworkActivity kind);
  void endNetworkActivity(NetworkActivity kind);
  // Counts `kind` while the operation runs; rethrows its error after the count ends.
  template <class T>
  conc::Task<T> withNetworkActivity(NetworkActivity kind, conc::Task<T> operation);

 private:
  AppState& state_;
};

template <class T>
conc::Task<T> NetworkRequests::withNetworkActivity(NetworkActivity kind, conc::Task<T> operation) {
  beginNetworkActivity(kind);
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  endNetworkActivity(kind);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace Orvane
