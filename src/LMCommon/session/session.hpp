// Multi-turn chat over one loaded model: the session, its turns and errors, and the rules for reusing a
// prompt cache from one turn to the next.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/session/ChatSession.hpp>
#include <LMCommon/session/ChatSessionError.hpp>
#include <LMCommon/session/PromptCacheReuse.hpp>
#include <LMCommon/session/PromptCacheReuseRules.hpp>
