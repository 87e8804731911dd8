// The text of a request's last message, for the families that have no chat
// template: a text prompt as it stands, the string "content" of the last
// message map, or the content of the last chat message; empty otherwise.
#pragma once

#include <LMCommon/input/UserInput.hpp>

#include <string>

namespace LMVision {

std::string lastMessageText(const LMCommon::UserInput::Prompt& prompt);

}  // namespace LMVision
