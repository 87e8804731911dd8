/*
 * Recognises a checkpoint from its config.json, reads its quantisation numbers and flattens its
 * nested text configuration. The functions share no state and can be called in any order. They
 * differ on bad bytes: the recognition functions answer false, while readParoQuantParameters lets
 * the parse error through.
 */
#include <LMCommon/paroquant/ParoQuantConfiguration.hpp>

#include <jsontext/Parse.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

namespace LMCommon {

namespace {

std::optional<std::int64_t> wholeNumber(const PlainValue& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A float counts when it has no fraction: 4.0 gives 4, 4.5 gives nothing. The bound keeps the
    // value inside the 64-bit range, since casting a larger double is undefined.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

bool isParoQuantConfig(std::string_view data) {
  const std::optional<PlainValue> parsed = jsontext::tryParseOrdered(data);
  if (!parsed || !parsed->is_object()) return false;
  const auto quantization = parsed->find("quantization_config");
  if (quantization == parsed->end() || !quantization->is_object()) return false;
  const auto method = quantization->find("quant_method");
  if (method == quantization->end() || !method->is_string() || method->get<std::string>() != "paroquant") return false;
  const auto architectures = parsed->find("architectures");
  if (architectures == parsed->end() || !architectures->is_array()) return false;
  // The whole list is checked before any name is compared, so a supported name followed by a
  // number is still refused.
  for (const PlainValue& name : *architectures) {
    if (!name.is_string()) return false;  // a list of strings or nothing
  }
  for (const PlainValue& name : *architectures)
    for (const char* supported : paroQuantArchitectures)
      if (name.get<std::string>() == supported) return true;
  return false;
}

bool isParoQuantModel(const std::filesystem::path& directory) {
  std::ifstream in(directory / "config.json", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  return isParoQuantConfig(text.str());
}

std::optional<ParoQuantParameters> readParoQuantParameters(std::string_view data) {
  const PlainValue parsed = jsontext::parseOrdered(data);
  if (!parsed.is_object()) return std::nullopt;
  const auto quantization = parsed.find("quantization_config");
  if (quantization == parsed.end() || !quantization->is_object()) return std::nullopt;
  ParoQuantParameters parameters;
  auto read = [&](const char* key, std::int64_t& into) {
    const auto it = quantization->find(key);
    if (it == quantization->end()) return;
    // A value that is not whole leaves the struct's default in place.
    if (auto value = wholeNumber(*it)) into = *value;
  };
  read("bits", parameters.bits);
  read("group_size", parameters.groupSize);
  read("krot", parameters.krot);
  return parameters;
}

PlainValue flattenTextConfig(const PlainValue& configuration) {
  if (!configuration.is_object()) return configuration;
  const auto text = configuration.find("text_config");
  if (text == configuration.end() || !text->is_object()) return configuration;
  // The merge writes to a copy, so iterators into the source stay valid. With "model_type" a and
  // "x" 1 outside, b and 2 inside, the result has a and 2. Without an outer "model_type" the
  // nested one remains.
  PlainValue flattened = configuration;
  for (auto it = text->begin(); it != text->end(); ++it) flattened[it.key()] = it.value();
  if (const auto type = configuration.find("model_type"); type != configuration.end()) flattened["model_type"] = *type;
  return flattened;
}

}  // namespace LMCommon
