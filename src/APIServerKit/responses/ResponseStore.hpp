// The finished Responses replies the server keeps in memory for chaining,
// fetching and deleting: each with the conversation up to it and the API key
// that made it. Bounded by a count and by the total size of the entries,
// oldest first stored evicted first.
#pragma once

#include <EngineKit/JSONValue.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace APIServerKit {

class ResponseStore {
 public:
  struct Entry {
    EngineKit::JSONValue response;             // the response object as the client received it
    EngineKit::JSONValue::Array conversation;  // the chat messages up to and including the reply
    std::optional<std::string> owner;          // the API key ID of the request; none without a key
    bool operator==(const Entry&) const = default;
  };

  static constexpr std::size_t defaultByteLimit = 256u << 20;

  // A limit below 1 becomes 1. `byteLimit` bounds the estimated size of all
  // entries together; the entry stored last is always kept.
  explicit ResponseStore(std::int64_t limit, std::size_t byteLimit = defaultByteLimit);

  std::int64_t limit() const { return limit_; }

  // Stores under `id`, replacing an earlier entry in its place in the order.
  void put(const std::string& id, Entry entry);
  std::optional<Entry> entry(const std::string& id) const;
  bool remove(const std::string& id);
  // The estimated bytes of the entries stored now.
  std::size_t storedBytes() const;

 private:
  struct Stored {
    Entry entry;
    std::size_t bytes = 0;
  };
  void evictLocked(std::string id);  // by value: callers pass elements of order_

  std::int64_t limit_;
  std::size_t byteLimit_;
  mutable std::mutex mutex_;
  std::map<std::string, Stored> entries_;
  std::vector<std::string> order_;  // first stored first
  std::size_t bytes_ = 0;
};

// About how much memory a JSON value holds: its texts and member names plus
// a fixed cost per value.
std::size_t estimatedBytes(const EngineKit::JSONValue& value);

}  // namespace APIServerKit
