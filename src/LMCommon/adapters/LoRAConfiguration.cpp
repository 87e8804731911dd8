/*
 * Converts adapter settings between JSON and typed structs, validating on the way in. Text enters
 * through fromJSON, which parses it and hands the tree to decode; that reads the top-level members
 * and passes the nested object to the parameters' own decode. Coding paths travel along, so an
 * error can name the member it concerns. Encoding walks the same structure the other way without
 * checks, so an out-of-range value set in code is written as it stands.
 */
#include <LMCommon/adapters/LoRAConfiguration.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <jsontext/Parse.hpp>

#include <charconv>
#include <cstdlib>

namespace LMCommon {

using namespace ConfigurationDecoding;

namespace {

// Integers pass as well as fractions, so a scale of 20 and one of 20.0 read the same. The double
// is then narrowed to the nearest float.
float readFloat(const PlainValue& value, const Path& path) {
  if (!value.is_number()) throw DecodingError::typeMismatch(path, "Float");
  return static_cast<float>(value.get<double>());
}

// The shortest decimal text that reads back as `value`, so 0.1f is written
// as 0.1 rather than as its binary expansion.
double shortestDouble(float value) {
  // The longest shortest-form float, such as -1.17549435e-38, takes about half of this buffer, so
  // the error code needs no check. to_chars writes no terminator, hence the string built from the
  // range before strtod.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

std::string_view rawValue(LoRAConfiguration::FineTuneType type) {
  return type == LoRAConfiguration::FineTuneType::dora ? "dora" : "lora";
}

std::optional<LoRAConfiguration::FineTuneType> fineTuneTypeFromRawValue(std::string_view value) {
  if (value == "lora") return LoRAConfiguration::FineTuneType::lora;
  if (value == "dora") return LoRAConfiguration::FineTuneType::dora;
  return std::nullopt;
}

LoRAConfiguration::LoRAParameters LoRAConfiguration::LoRAParameters::decode(const PlainValue& json,
                                                                            const std::vector<std::string>& path) {
  requireObject(json, path);
  LoRAParameters p;
  p.rank = readInt(requireMember(json, "rank", path), appending(path, "rank"));
  p.scale = readFloat(requireMember(json, "scale", path), appending(path, "scale"));
  if (const PlainValue* dropout = optionalMember(json, "dropout"))
    p.dropout = readFloat(*dropout, appending(path, "dropout"));
  // Written as a negated conjunction so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(p.dropout >= 0.0f && p.dropout < 1.0f))
    throw DecodingError::dataCorrupted(appending(path, "dropout"), "LoRA dropout must be in the range [0, 1)");
  if (const PlainValue* keys = optionalMember(json, "keys")) {
    const Path keysPath = appending(path, "keys");
    if (!keys->is_array()) throw DecodingError::typeMismatch(keysPath, "Array<String>");
    std::vector<std::string> list;
    // The index joins the path, so a bad third entry is reported under lora_parameters, keys, 2.
    for (std::size_t i = 0; i < keys->size(); ++i)
      list.push_back(readString((*keys)[i], appending(keysPath, std::to_string(i))));
    p.keys = std::move(list);
  }
  return p;
}

PlainValue LoRAConfiguration::LoRAParameters::encode() const {
  PlainValue json = PlainValue::object();
  json["rank"] = rank;
  json["scale"] = shortestDouble(scale);
  json["dropout"] = shortestDouble(dropout);
  // Leaving the member out keeps "no keys" distinct from an empty list when the text is read back.
  if (keys) json["keys"] = *keys;
  return json;
}

LoRAConfiguration LoRAConfiguration::decode(const PlainValue& json) {
  requireObject(json, {});
  LoRAConfiguration c;
  c.numLayers = readInt(requireMember(json, "num_layers", {}), {"num_layers"});
  // A negative count names no layers; refusing it here keeps the operations
  // from having to guess.
  if (c.numLayers < 0) throw DecodingError::dataCorrupted({"num_layers"}, "LoRA num_layers must not be negative");
  const std::string type = readString(requireMember(json, "fine_tune_type", {}), {"fine_tune_type"});
  auto fineTuneType = fineTuneTypeFromRawValue(type);
  if (!fineTuneType)
    throw DecodingError::dataCorrupted({"fine_tune_type"},
                                       "Cannot initialize FineTuneType from invalid String value " + type);
  c.fineTuneType = *fineTuneType;
  c.loraParameters = LoRAParameters::decode(requireMember(json, "lora_parameters", {}), {"lora_parameters"});
  return c;
}

LoRAConfiguration LoRAConfiguration::fromJSON(std::string_view text) {
  PlainValue json;
  try {
    // Only the parse sits inside the try block; errors from decode below keep their own paths.
    json = jsontext::parseOrdered(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw DecodingError::dataCorrupted({}, std::string("The given data was not valid JSON. ") + e.what());
  }
  return decode(json);
}

PlainValue LoRAConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["num_layers"] = numLayers;
  json["fine_tune_type"] = std::string(rawValue(fineTuneType));
  json["lora_parameters"] = loraParameters.encode();
  return json;
}

}  // namespace LMCommon
