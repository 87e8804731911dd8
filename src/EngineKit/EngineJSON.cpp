/*
 * Finds record members in engine JSON under the decoder's key style, prints the path of a decoding
 * error and rejects non-finite numbers. Both lookups share one search, so they agree on which
 * member matches.
 */
#include "EngineKit/EngineJSON.hpp"

namespace EngineKit {

std::string camelCaseKey(std::string_view key) {
  auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  auto last = key.find_last_not_of('_');
  std::string_view body = key.substr(first, last - first + 1);
  // Only inner underscores cause a conversion: "_id" comes back as it is, while "_a_b__c_" becomes
  // "_aBC_", a run of underscores counting as one break.
  if (body.find('_') == std::string_view::npos) return std::string(key);

  std::string out(key.substr(0, first));
  bool startWord = false;
  bool firstWord = true;
  for (char c : body) {
    if (c == '_') {
      startWord = true;
      continue;
    }
    // Only ASCII letters change, so a word starting with a digit is joined as written: "top_5_k"
    // gives "top5K".
    if (startWord && !firstWord && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    startWord = false;
    firstWord = false;
    out.push_back(c);
  }
  out.append(key.substr(last + 1));
  return out;
}

std::string KeyedDecodingError::keyPath() const {
  std::string out;
  for (const auto& k : codingPath_) {
    if (!out.empty()) out.push_back('.');
    out += k;
  }
  return out;
}

FoundMember lookupMember(const JSONDecoder& d, const JSON& object, std::string_view name) {
  if (!object.is_object()) throw DecodingError::typeMismatch("Expected an object.");
  const bool convert = d.keyStyle == OrvaneCore::JSONKeyStyle::snakeCase;
  // The result points into the object, which must outlive it.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (convert ? camelCaseKey(it.key()) == name : it.key() == name) return {&it.value(), it.key()};
  return {};
}

const JSON* findMember(const JSONDecoder& d, const JSON& object, std::string_view name) {
  return lookupMember(d, object, name).value;
}

double finiteNumber(double v) {
  if (!std::isfinite(v)) throw EncodingError("Unable to encode a number that is not finite in JSON.");
  return v;
}

}  // namespace EngineKit
