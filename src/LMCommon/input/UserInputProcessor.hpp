// Turns user input (text, messages, media) into model input.
#pragma once

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/input/UserInput.hpp>

namespace LMCommon {

class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(const UserInput& input) = 0;
};

}  // namespace LMCommon
