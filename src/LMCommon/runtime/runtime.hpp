// Services the other parts share: the runtime's log, an asynchronous lock and serial-access container for
// coroutine tasks, and the policies for memory kept resident.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/runtime/AsyncMutex.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/runtime/SerialAccessContainer.hpp>
#include <LMCommon/runtime/WiredMemoryPolicies.hpp>
#include <LMCommon/runtime/WiredMemoryUtils.hpp>
