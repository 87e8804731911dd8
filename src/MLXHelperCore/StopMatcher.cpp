/*
 * Cuts a streamed reply at the earliest accepted stop text, even when that text arrives split over
 * several pieces. Stops and input are split into grapheme clusters and compared by number, with
 * one Knuth-Morris-Pratt state per stop. Each process call returns the text that can no longer
 * belong to a stop and holds back the rest in pending_, while a cut UTF-8 sequence waits in
 * incomplete_. After the last piece, finalize must be called to get the held text.
 */
#include "MLXHelperCore/StopMatcher.hpp"

#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <utf8proc.h>

namespace MLXHelperCore {

namespace {

// Composes the text so that a letter with a separate accent equals its single-character form. Text
// that cannot be mapped, such as a stray byte, is compared as it is.
std::string canonical(const std::string& raw) {
  if (raw.size() == 1 && static_cast<unsigned char>(raw[0]) < 0x80) return raw;
  utf8proc_uint8_t* out = nullptr;
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(raw.data()), static_cast<utf8proc_ssize_t>(raw.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return raw;
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return s;
}

// Splits text into grapheme clusters.
std::vector<std::string> clusters(std::string_view text, std::string* cutTail) {
  std::vector<std::string> out;
  std::string current;
  utf8proc_int32_t state = 0, previous = -1;
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  while (i < text.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n < 0) {
      // A sequence that is merely cut off at the end is handed back to wait for its remaining
      // bytes. Without cutTail, its bytes are emitted one by one.
      if (cutTail && textcoding::incompleteUTF8Tail(text.substr(i)) == text.size() - i) {
        *cutTail = std::string(text.substr(i));
        break;
      }
      // A byte that is not UTF-8 stands alone.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      out.emplace_back(1, text[i]);
      previous = -1;
      state = 0;
      ++i;
      continue;
    }
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      out.push_back(std::move(current));
      current.clear();
    }
    current.append(text.substr(i, static_cast<std::size_t>(n)));
    previous = cp;
    i += static_cast<std::size_t>(n);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

StopMatcher::StopMatcher(std::vector<std::string> stops, StopGate gate) : gate_(std::move(gate)) {
  for (auto& s : stops) {
    // An empty stop has no first character for advance to read.
    if (s.empty()) continue;
    Pattern p;
    for (auto& c : clusters(s, nullptr)) {
      auto [it, added] = charIDs_.try_emplace(canonical(c), static_cast<CharID>(charIDs_.size()));
      p.ids.push_back(it->second);
    }
    // border[k] is the length of the longest proper prefix of the first k characters that is also
    // their suffix; for "aab" the table is 0, 0, 1, 0.
    p.border.assign(p.ids.size() + 1, 0);
    for (std::size_t k = 1, b = 0; k < p.ids.size(); ++k) {
      while (b > 0 && p.ids[k] != p.ids[b]) b = p.border[b];
      if (p.ids[k] == p.ids[b]) ++b;
      p.border[k + 1] = static_cast<std::uint32_t>(b);
    }
    patterns_.push_back(std::move(p));
    stops_.push_back(std::move(s));
  }
  statesBeforeLast_.assign(patterns_.size(), 0);
}

StopMatcher::CharID StopMatcher::idOf(const std::string& raw) const {
  auto it = charIDs_.find(canonical(raw));
  return it == charIDs_.end() ? otherCharacter : it->second;
}

// The state must be below the pattern's length, or ids is read past its end. For "aab" in state 2,
// another "a" falls back to 1 and then climbs to 2, so "aaab" still matches.
std::size_t StopMatcher::advance(const Pattern& p, std::size_t state, CharID id) const {
  while (state > 0 && p.ids[state] != id) state = p.border[state];
  if (p.ids[state] == id) ++state;
  return state;
}

std::string StopMatcher::process(std::string_view piece) {
  if (stopped_) return {};
  if (patterns_.empty()) return std::string(piece);

  // Reopen the last held cluster: the new text may continue it.
  std::vector<std::size_t> states(patterns_.size(), 0);
  std::string text;
  if (!pending_.empty()) {
    text = std::move(pending_.back().raw);
    pending_.pop_back();
    // The reopened cluster will be matched again, so the states go back to those from before it
    // was counted.
    states = statesBeforeLast_;
    // Matches may only begin inside the held text.
    for (std::size_t i = 0; i < patterns_.size(); ++i)
      while (states[i] > pending_.size()) states[i] = patterns_[i].border[states[i]];
  }
  text += incomplete_;
  incomplete_.clear();
  text += piece;

  auto fresh = clusters(text, &incomplete_);
  std::optional<std::size_t> earliest;
  std::vector<bool> matched(patterns_.size(), false);
  for (std::size_t c = 0; c < fresh.size(); ++c) {
    if (c + 1 == fresh.size()) statesBeforeLast_ = states;
    CharID id = idOf(fresh[c]);
    std::size_t index = pending_.size();
    pending_.push_back({std::move(fresh[c]), id});
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      if (matched[i]) continue;
      states[i] = advance(patterns_[i], states[i], id);
      if (states[i] == patterns_[i].ids.size()) {
        // A match of 3 clusters ending at index 4 starts at 4 + 1 - 3 = 2.
        std::size_t start = index + 1 - states[i];
        if (gate_) {
          std::string before = released_;
          for (std::size_t k = 0; k < start; ++k) before += pending_[k].raw;
          if (!gate_(before)) {
            // Refused: the match is text, and a later one may still end the reply.
            states[i] = patterns_[i].border[states[i]];
            continue;
          }
        }
        matched[i] = true;
        // The match that starts first wins, not the one that is completed first.
        earliest = earliest ? std::min(*earliest, start) : start;
      }
    }
  }

  std::string out;
  if (earliest) {
    stopped_ = true;
    for (std::size_t c = 0; c < *earliest; ++c) out += pending_[c].raw;
    pending_.clear();
    incomplete_.clear();
    return out;
  }
  // The longest partial match decides how much is held. With the stop "END", the text "the EN"
  // releases "the " and keeps "EN".
  std::size_t hold = *std::max_element(states.begin(), states.end());
  std::size_t release = pending_.size() - hold;
  for (std::size_t c = 0; c < release; ++c) out += pending_[c].raw;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(release));
  if (gate_) released_ += out;
  return out;
}

std::string StopMatcher::finalize() {
  std::string out;
  if (!stopped_) {
    // Held text that never completed a stop is ordinary text and is returned; after a stop nothing
    // more comes out.
    for (const auto& c : pending_) out += c.raw;
    out += incomplete_;
  }
  pending_.clear();
  incomplete_.clear();
  return out;
}

}  // namespace MLXHelperCore
