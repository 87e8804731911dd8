// Model conversion: a full-precision model folder written again as a separate, quantised folder that the
// weight loader reads back.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/conversion/ConversionQuantization.hpp>
#include <LMCommon/conversion/ModelConversion.hpp>
#include <LMCommon/conversion/ModelConversionFiles.hpp>
#include <LMCommon/conversion/ModelConversionMetadataProvider.hpp>
#include <LMCommon/conversion/ModelConversionOptions.hpp>
