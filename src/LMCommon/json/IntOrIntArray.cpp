/*
 * Converts between JSON and an integer list that may be written as a bare integer. Decoding
 * accepts both forms, and encoding picks the form by the number of values.
 */
#include <LMCommon/json/IntOrIntArray.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>

namespace LMCommon {

IntOrIntArray IntOrIntArray::decode(const PlainValue& json, const std::vector<std::string>& codingPath) {
  try {
    if (json.is_array()) {
      IntOrIntArray result;
      for (std::size_t i = 0; i < json.size(); ++i)
        result.values.push_back(
            ConfigurationDecoding::readInt(json[i], ConfigurationDecoding::appending(codingPath, std::to_string(i))));
      return result;
    }
    return IntOrIntArray(ConfigurationDecoding::readInt(json, codingPath));
  } catch (const DecodingError&) {
    // Replaces the inner error, including its element index: a bad second element under "ids" is
    // reported at "ids", not "ids.1".
    throw DecodingError(DecodingError::Kind::typeMismatch, codingPath, "Expected Int or [Int]");
  }
}

PlainValue IntOrIntArray::encode() const {
  // A list read from [7] is therefore written as 7, which decodes to an equal object.
  if (values.size() == 1) return PlainValue(values.front());
  PlainValue list = PlainValue::array();
  for (auto v : values) list.push_back(v);
  return list;
}

}  // namespace LMCommon
