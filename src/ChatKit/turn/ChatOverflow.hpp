// What a compaction of a chat's history did, as a turn reports it: how many
// earlier messages were folded into the marker, how many stayed, the estimated
// tokens of the rebuilt request, and whether a summary (rather than excerpts)
// stands for the folded messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <OrvaneCore/Hashing.hpp>

namespace ChatKit::ChatOverflow {

struct Outcome {
  std::int64_t covered = 0;
  std::int64_t kept = 0;
  std::int64_t tokens = 0;
  bool summarised = false;

  bool operator==(const Outcome&) const = default;
};

}  // namespace ChatKit::ChatOverflow

template <>
struct std::hash<ChatKit::ChatOverflow::Outcome> {
  std::size_t operator()(const ChatKit::ChatOverflow::Outcome& o) const {
    return OrvaneCore::hashFields(o.covered, o.kept, o.tokens, o.summarised);
  }
};
