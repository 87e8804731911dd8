// Counting the application's own network requests by kind.
#include <Orvane/downloads/NetworkRequests.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

void NetworkRequests::beginNetworkActivity(NetworkActivity kind) {
  auto counts = state_.downloads.networkActivity();
  counts[kind] += 1;
  state_.downloads.networkActivity.set(std::move(counts));
}

void NetworkRequests::endNetworkActivity(NetworkActivity kind) {
  auto counts = state_.downloads.networkActivity();
  const auto found = counts.find(kind);
  // A kind that is not counted counts as 1, so its end leaves no entry.
  const int left = (found == counts.end() ? 1 : found->second) - 1;
  if (left <= 0) {
    counts.erase(kind);
  } else {
    counts[kind] = left;
  }
  state_.downloads.networkActivity.set(std::move(counts));
}

}  // namespace Orvane
