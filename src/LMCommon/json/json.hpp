// Reading model configuration files: a JSON reader that allows the JSON5 additions, the loosely typed
// values it yields, and the typed decoders and decoding errors built on them.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/IntOrIntArray.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/json/StringOrNumber.hpp>
