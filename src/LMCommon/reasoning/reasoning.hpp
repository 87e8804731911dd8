// Reasoning models: splitting their output into thinking and answer, and capping how many tokens they
// may spend thinking.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/reasoning/ReasoningEventEmitter.hpp>
#include <LMCommon/reasoning/ReasoningTokenCollector.hpp>
#include <LMCommon/reasoning/ThinkingBudget.hpp>
