// Where the first call of a "<tool_call>" frame ends, stepping over a JSON
// object or a "<function=" block so that "</tool_call>" written inside the
// arguments does not end the call early.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace LMCommon {

// For a text that begins with "<tool_call>": the position just past the
// "</tool_call>" that closes the first call, or nothing while the call is
// unfinished, when anything but white space and "</tool_call>" follows a
// finished object or block, or when the text does not begin with the tag.
std::optional<std::size_t> toolCallFrameEnd(std::string_view text);

}  // namespace LMCommon
