// The last lines an engine printed, kept in memory so that they can travel
// with an error when the engine fails. Holds at most `capacity` lines plus
// the unfinished text after the last newline. Not locked: its owner guards it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

struct LogRing {
  std::int64_t capacity = 200;
  std::vector<std::string> lines;  // oldest first, without their newline
  std::string partial;             // received after the last newline

  explicit LogRing(std::int64_t capacity = 200) : capacity(capacity) {}

  // Adds a chunk of raw output. The chunk is decoded on its own, so a
  // character cut between two chunks becomes replacement characters.
  void append(std::string_view data);
  // The held lines plus the unfinished one, at most `capacity`.
  std::vector<std::string> snapshot() const;

  bool operator==(const LogRing&) const = default;
};

}  // namespace EngineKit
