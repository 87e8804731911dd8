/*
 * Hashes a turn update from the number of its case and the fields of that case, so that updates
 * that compare equal hash alike. The visit picks the matching branch for each case at compile
 * time.
 */
#include <ChatKit/turn/TurnUpdate.hpp>

#include <type_traits>

#include <OrvaneCore/coding/Hashing.hpp>

std::size_t std::hash<ChatKit::TurnUpdate>::operator()(const ChatKit::TurnUpdate& u) const {
  using namespace ChatKit;
  // Mixed into every hash to tell cases with like fields apart; for Replaced, which has no fields,
  // it is the only input.
  const std::size_t index = u.value.index();
  return std::visit(
      [index](const auto& c) -> std::size_t {
        using Case = std::decay_t<decltype(c)>;
        // The last branch serves Finished. A new case without a branch of its own lands there too,
        // and compiles only if it has message and stats.
        if constexpr (std::is_same_v<Case, TurnUpdate::Started>)
          return OrvaneCore::hashFields(index, c.user, c.assistant);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Progress>)
          return OrvaneCore::hashFields(index, c.progress);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Content>)
          return OrvaneCore::hashFields(index, c.text, c.reasoning);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Retrying>)
          return OrvaneCore::hashFields(index, c.attempt);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Summarising>)
          return OrvaneCore::hashFields(index, c.count, c.ahead);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Compacted>)
          return OrvaneCore::hashFields(index, c.outcome);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Searching>)
          return OrvaneCore::hashFields(index, c.query);
        else if constexpr (std::is_same_v<Case, TurnUpdate::Replaced>)
          return OrvaneCore::hashFields(index);
        else
          return OrvaneCore::hashFields(index, c.message, c.stats);
      },
      u.value);
}
