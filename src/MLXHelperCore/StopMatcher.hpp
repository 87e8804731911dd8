// Cuts a streamed reply just before the earliest stop string, never letting
// any part of a stop string through: text that may begin a stop string is
// held back until the next piece shows whether it does. Characters are
// user-perceived characters (grapheme clusters) compared by canonical
// equivalence, so "é" matches "e" followed by a combining acute accent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace MLXHelperCore {

class StopMatcher {
 public:
  // Decides whether a stop string found after `before` (the whole reply up
  // to it) ends the reply; a refused match is passed on as text.
  using StopGate = std::function<bool(std::string_view before)>;

  // Empty stop strings are dropped; order and duplicates are kept. Without a
  // gate every match ends the reply.
  explicit StopMatcher(std::vector<std::string> stops, StopGate gate = {});

  // The text that may be streamed now (possibly empty).
  std::string process(std::string_view piece);
  // The held-back text at the end of the reply; empty once stopped.
  std::string finalize();
  bool stopped() const { return stopped_; }
  const std::vector<std::string>& stops() const { return stops_; }

 private:
  // Characters are compared through small ids: every distinct canonical
  // (NFC) character of the stop strings gets one, any other character
  // matches nothing. This keeps a long stop string at a few bytes per
  // character.
  using CharID = std::uint32_t;
  static constexpr CharID otherCharacter = UINT32_MAX;

  struct Cluster {
    std::string raw;  // as received
    CharID id;
  };
  // One stop string with its prefix function, so that the held-back length
  // and the search come from one step per new character instead of the
  // quadratic rescan of the held-back text.
  struct Pattern {
    std::vector<CharID> ids;
    std::vector<std::uint32_t> border;  // border[k]: longest proper border of the first k characters
  };

  CharID idOf(const std::string& raw) const;
  std::size_t advance(const Pattern& p, std::size_t state, CharID id) const;

  StopGate gate_;
  // The text released so far, kept only for the gate.
  std::string released_;
  std::unordered_map<std::string, CharID> charIDs_;
  std::vector<std::string> stops_;
  std::vector<Pattern> patterns_;
  std::vector<Cluster> pending_;
  // Matching state of each pattern before the last pending cluster, which
  // the next piece may still extend (a combining mark, a skin-tone modifier).
  std::vector<std::size_t> statesBeforeLast_;
  // Bytes of a UTF-8 sequence cut off at the end of a piece.
  std::string incomplete_;
  bool stopped_ = false;
};

}  // namespace MLXHelperCore
