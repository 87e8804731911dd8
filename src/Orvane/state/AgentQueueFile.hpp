// The agent queue file of every coding session's waiting messages: written
// only after it was read at launch, and never with the texts of a private
// session. The agent, chat and memory flows save it after each change.
#pragma once

#include <OrvaneCore/ids/UUID.hpp>

namespace Orvane {

class AppState;

void saveAgentQueue(AppState& state);
// Whether a session's texts may be written: a listed thread that is not private.
bool savesQueue(const AppState& state, const OrvaneCore::UUID& thread);

}  // namespace Orvane
