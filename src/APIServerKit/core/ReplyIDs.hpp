// IDs the dialects make for the messages, items and tool calls of their
// replies: a prefix ("msg_", "toolu_", "call_", ...) and the first 24
// characters of a new random UUID, hyphens removed, in lower case.
#pragma once

#include <string>
#include <string_view>

namespace APIServerKit {

std::string newReplyID(std::string_view prefix);

}  // namespace APIServerKit
