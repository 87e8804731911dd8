// What the flows made before the chat flow ask of it without knowing it:
// stopping the turns under way, reading the thread lists again and whether a
// thread is private. The chat flow implements it and hands itself over once
// when it is made.
#pragma once

#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class ChatTurnControl {
 public:
  virtual ~ChatTurnControl() = default;
  virtual void stopTurns() = 0;
  virtual conc::Task<void> reloadThreads() = 0;
  virtual bool isThreadPrivate(const OrvaneCore::UUID& id, bool orElse) const = 0;
};

}  // namespace Orvane
