// Configuration readers and checks shared by the state-space families.
#pragma once

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace LMText::SSMFields {

// A JSON array of numbers that fit a 32-bit float; unlike other float keys
// an infinite bound is allowed ("time_step_limit": [0.0, Infinity]), NaN is
// not. Throws LMCommon::DecodingError naming the key.
std::vector<float> readLimitList(const LMCommon::PlainValue& value, const LMCommon::ConfigurationDecoding::Path& path);
// One such number.
float readLimit(const LMCommon::PlainValue& value, const LMCommon::ConfigurationDecoding::Path& path);

// Throws ModelFactoryError::invalidConfiguration, "<family>: <what>".
[[noreturn]] void refuse(const std::string& family, const std::string& what);

// Refuses every named value below 1 ("<key> must be positive (got v)").
void requirePositive(const std::string& family, std::initializer_list<std::pair<const char*, std::int64_t>> values);

}  // namespace LMText::SSMFields
