// Running one generation: its parameters, sampling and logit processors, the token iterator and
// loops that drive a model token by token, detokenizing, stop strings, and the events and results a
// caller receives.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/generation/GenerateCompletionInfo.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerateResult.hpp>
#include <LMCommon/generation/Generation.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/generation/GenerationConfigFile.hpp>
#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMCommon/generation/GenerationStatisticsFormat.hpp>
#include <LMCommon/generation/GenerationWorker.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/LogitSampler.hpp>
#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/generation/StopStringFilter.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/generation/TokenIteratorSupport.hpp>
#include <LMCommon/generation/TokenLoop.hpp>
#include <LMCommon/generation/TokenStreamDecoder.hpp>
