// Reasoning that a model writes between "<think>" and "</think>" in its reply
// text, for the jobs that want only the answer.
#pragma once

#include <string>
#include <string_view>

namespace OrvaneCore {

// The text with every "<think>" … "</think>" block deleted; a "<think>" that
// is never closed cuts the text there, so that a reply still streaming shows
// nothing of the reasoning it is inside.
std::string withoutReasoning(std::string_view text);

}  // namespace OrvaneCore
