// What the chat's composer and the empty states' starter prompts do with a
// text: the chat flow's send and turn rule, handed down by the chat screen.
#pragma once

#include <functional>
#include <string>

namespace OrvaneViews {

// An unset action is the root state's own.
struct ComposerActions {
  // True when the text was taken; a text that went nowhere stays.
  std::function<bool(std::string text)> send;
  std::function<bool()> canStartTurn;
};

}  // namespace OrvaneViews
