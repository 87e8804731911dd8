// Getting a model off disk: choosing and reading its weight files, filling the model with them, and
// finding and loading its tokenizer.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/loading/ConcurrentSafetensorsLoading.hpp>
#include <LMCommon/loading/Downloader.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/loading/TokenizerSource.hpp>
#include <LMCommon/loading/WeightFileSelection.hpp>
#include <LMCommon/loading/WeightLoading.hpp>
#include <LMCommon/loading/WeightsAndTokenizerLoading.hpp>
