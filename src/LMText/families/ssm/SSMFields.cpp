/*
 * Turns JSON limits into 32-bit floats and bad settings into configuration errors that start with
 * the family name. A lone limit and a list entry pass through the same helper, so both obey one
 * range rule, and the positivity check throws through the same refusal function.
 */
#include <LMText/families/ssm/SSMFields.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <cmath>
#include <limits>

namespace LMText::SSMFields {

namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

float limitAt(const LMCommon::PlainValue& value, const decoding::Path& at, const std::string& key) {
  if (!value.is_number()) throw LMCommon::DecodingError::typeMismatch(at, "Float");
  const double v = value.get<double>();
  // The range test covers finite values only, so 1e39 is refused while Infinity stays infinite. It
  // has to come before the cast, because narrowing an out-of-range double is undefined.
  if (std::isnan(v) || (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()))
    throw LMCommon::DecodingError::dataCorrupted(at, key + " must hold numbers within the Float range");
  return static_cast<float>(v);
}

}  // namespace

std::vector<float> readLimitList(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Float>");
  std::vector<float> out;
  // The path gains the entry's index while the message keeps the list's own key, so a NaN in
  // second place is reported at "Index 1".
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(limitAt(value[i], decoding::appending(path, "Index " + std::to_string(i)), path.back()));
  return out;
}

float readLimit(const LMCommon::PlainValue& value, const decoding::Path& path) {
  return limitAt(value, path, path.back());
}

void refuse(const std::string& family, const std::string& what) {
  throw LMCommon::ModelFactoryError::invalidConfiguration(family + ": " + what);
}

void requirePositive(const std::string& family, std::initializer_list<std::pair<const char*, std::int64_t>> values) {
  for (const auto& [key, value] : values)
    if (value < 1) refuse(family, std::string(key) + " must be positive (got " + std::to_string(value) + ")");
}

}  // namespace LMText::SSMFields
