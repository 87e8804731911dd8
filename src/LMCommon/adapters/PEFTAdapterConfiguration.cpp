/*
 * Converts an adapter's PEFT configuration between JSON and a struct. Text is parsed first and
 * then goes through the same member-by-member decoding as an already parsed value; the first
 * member that is missing, mistyped or out of range ends it with a DecodingError carrying its path.
 */
#include <LMCommon/adapters/PEFTAdapterConfiguration.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <jsontext/Parse.hpp>

namespace LMCommon {

using namespace ConfigurationDecoding;

PEFTAdapterConfiguration PEFTAdapterConfiguration::decode(const PlainValue& json) {
  requireObject(json, {});
  PEFTAdapterConfiguration c;
  if (const PlainValue* type = optionalMember(json, "peft_type")) c.peftType = readString(*type, {"peft_type"});
  c.r = readInt(requireMember(json, "r", {}), {"r"});
  const PlainValue& alpha = requireMember(json, "lora_alpha", {});
  // Integers count as numbers too, so 16 is read as 16.0f.
  if (!alpha.is_number()) throw DecodingError::typeMismatch({"lora_alpha"}, "Float");
  c.loraAlpha = static_cast<float>(alpha.get<double>());
  if (const PlainValue* dropout = optionalMember(json, "lora_dropout")) {
    if (!dropout->is_number()) throw DecodingError::typeMismatch({"lora_dropout"}, "Float");
    c.loraDropout = static_cast<float>(dropout->get<double>());
  }
  // Written as a negated range so that NaN, which fails both comparisons, is rejected as well. The
  // test sees the value after narrowing to float: 0.99999999999 rounds to 1.0f and is refused.
  if (!(c.loraDropout >= 0.0f && c.loraDropout < 1.0f))
    throw DecodingError::dataCorrupted({"lora_dropout"}, "PEFT LoRA dropout must be in the range [0, 1)");
  const PlainValue& targets = requireMember(json, "target_modules", {});
  if (!targets.is_array()) throw DecodingError::typeMismatch({"target_modules"}, "Array<String>");
  // The index is part of the error path, so a bad third entry is reported at target_modules, 2.
  for (std::size_t i = 0; i < targets.size(); ++i)
    c.targetModules.push_back(readString(targets[i], {"target_modules", std::to_string(i)}));
  if (const PlainValue* dora = optionalMember(json, "use_dora")) {
    if (!dora->is_boolean()) throw DecodingError::typeMismatch({"use_dora"}, "Bool");
    c.useDora = dora->get<bool>();
  }
  return c;
}

PEFTAdapterConfiguration PEFTAdapterConfiguration::fromJSON(std::string_view text) {
  PlainValue json;
  // Only the parse is inside the try; errors from decode pass out with their own paths.
  try {
    json = jsontext::parseOrdered(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw DecodingError::dataCorrupted({}, std::string("The given data was not valid JSON. ") + e.what());
  }
  return decode(json);
}

PlainValue PEFTAdapterConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["peft_type"] = peftType;
  json["r"] = r;
  json["lora_alpha"] = loraAlpha;
  json["lora_dropout"] = loraDropout;
  json["target_modules"] = targetModules;
  json["use_dora"] = useDora;
  return json;
}

}  // namespace LMCommon
