// Why a turn of the agent session ended, and the text offered to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace AgentKit {

struct TurnEnd {
  enum class Kind {
    finished,
    callLimit,
    timeLimit,
    repeatedCall,
    cancelled,
    engineError,
    runawayReply,
    replyLimit,
    noReply
  };

  Kind kind = Kind::finished;
  std::int64_t count = 0;  // callLimit, replyLimit
  std::string text;        // repeatedCall: the tool's name; engineError: the error text

  static TurnEnd finished() { return {}; }
  static TurnEnd callLimit(std::int64_t n) { return {Kind::callLimit, n, {}}; }
  static TurnEnd timeLimit() { return {Kind::timeLimit, 0, {}}; }
  static TurnEnd repeatedCall(std::string tool) { return {Kind::repeatedCall, 0, std::move(tool)}; }
  static TurnEnd cancelled() { return {Kind::cancelled, 0, {}}; }
  static TurnEnd engineError(std::string error) { return {Kind::engineError, 0, std::move(error)}; }
  static TurnEnd runawayReply() { return {Kind::runawayReply, 0, {}}; }
  static TurnEnd replyLimit(std::int64_t tokens) { return {Kind::replyLimit, tokens, {}}; }
  static TurnEnd noReply() { return {Kind::noReply, 0, {}}; }

  // The text for the user; nothing for a finished turn.
  std::optional<std::string> message() const;

  bool operator==(const TurnEnd&) const = default;
};

}  // namespace AgentKit
