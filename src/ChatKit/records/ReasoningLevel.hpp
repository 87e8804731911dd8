// How much a model reasons in a chat turn: the shared type. Threads keep the
// raw text of their level in `reasoning_level`.
#pragma once

#include <OrvaneCore/models/ReasoningLevel.hpp>

namespace ChatKit {

using OrvaneCore::ReasoningLevel;

}  // namespace ChatKit
