// Speculative decoding: a draft model or a multi-token-prediction head proposes tokens that the main model
// verifies; their settings, memory policy, counters and entry points.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/speculative/MTPDrafterContainer.hpp>
#include <LMCommon/speculative/MTPDrafterModelFactory.hpp>
#include <LMCommon/speculative/MTPDrafterRegistries.hpp>
#include <LMCommon/speculative/MTPGenerationEntryPoints.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>
#include <LMCommon/speculative/QwenMTP.hpp>
#include <LMCommon/speculative/SpeculativeDecodingConfig.hpp>
#include <LMCommon/speculative/SpeculativeDecodingMemoryPolicy.hpp>
#include <LMCommon/speculative/SpeculativeDecodingTelemetry.hpp>
#include <LMCommon/speculative/SpeculativeGenerationEntryPoints.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
