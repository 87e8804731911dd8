/*
 * Picks the sentence shown to the user for the reason a turn ended, filling in the count or text
 * where that kind carries one.
 */
#include <AgentKit/session/TurnEnd.hpp>

namespace AgentKit {

std::optional<std::string> TurnEnd::message() const {
  switch (kind) {
    case Kind::finished: return std::nullopt;
    case Kind::callLimit: return "Paused after " + std::to_string(count) + " tool calls.";
    case Kind::timeLimit: return "Paused after 10 minutes of work.";
    case Kind::repeatedCall: return "Paused: the model repeated the same " + text + " call.";
    case Kind::cancelled: return "Stopped.";
    case Kind::engineError: return "The engine failed: " + text;
    case Kind::runawayReply:
      return "Stopped: the model got stuck writing the same thing over and over. Continue to try again, or rephrase "
             "the request.";
    case Kind::replyLimit:
      return "Stopped: one reply reached " + std::to_string(count) +
             " tokens, the most one step may write. Continue to let it carry on.";
    case Kind::noReply:
      return "Stopped: the model ended without an answer. Continue to let it try again, or rephrase the request.";
  }
  // Every enumerator returns above. With no default in the switch, compiler warnings can point out
  // a new Kind that lacks a text.
  return std::nullopt;
}

}  // namespace AgentKit
