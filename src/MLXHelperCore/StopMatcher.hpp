// Cuts a streamed reply just before the earliest stop string, never letting
// any part of a stop string through: text that may begin a stop string is
// held back until the next piece shows whether it does. Characters are
// user-perceived characters (grapheme clusters) compared by canonical
// equivalence, so "é" matches "e" followed by a combining acute accent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperCore {

class StopMatcher {
public:
    // Empty stop strings are dropped; order and duplicates are kept.
    explicit StopMatcher(std::vector<std::string> stops);

    // The text that may be streamed now (possibly empty).
    std::string process(std::string_view piece);
    // The held-back text at the end of the reply; empty once stopped.
    std::string finalize();
    bool stopped() const { return stopped_; }
    const std::vector<std::string>& stops() const { return stops_; }

private:
    struct Cluster {
        std::string raw;  // as received
        std::string key;  // canonical (NFC) form, for comparison
    };
    // One stop string as clusters with its prefix function, so that the
    // held-back length and the search are found in one pass per new
    // character instead of the quadratic rescan of the held-back text.
    struct Pattern {
        std::vector<std::string> keys;
        std::vector<std::size_t> border;  // border[k]: longest proper border of the first k clusters
    };

    void segment(std::string_view text);
    std::size_t advance(const Pattern& p, std::size_t state, const std::string& key) const;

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
