/*
 * Turns the head of config.json into typed values and back. ModelConfigurationFile::read loads the
 * bytes, parses them as JSON5 and passes the tree to BaseConfiguration::decode, which hands the
 * "quantization" object on to QuantizationContainer::decode. The decoders carry a key path down
 * with them for their errors. Per-layer entries share one JSON object with the global settings, so
 * decoding has to tell the two apart and encoding merges them again.
 */
#include <LMCommon/models/BaseConfiguration.hpp>

#include <LMCommon/adapters/WholeFile.hpp>
#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <charconv>
#include <array>

namespace LMCommon {

using namespace ConfigurationDecoding;

BaseConfiguration::Quantization BaseConfiguration::Quantization::decode(const PlainValue& json, const Path& path) {
  requireObject(json, path);
  Quantization q;
  q.groupSize = readInt(requireMember(json, "group_size", path), appending(path, "group_size"));
  q.bits = readInt(requireMember(json, "bits", path), appending(path, "bits"));
  if (const auto* mode = optionalMember(json, "mode")) {
    auto modePath = appending(path, "mode");
    auto named = quantizationModeNamed(readString(*mode, modePath));
    if (!named)
      throw DecodingError::dataCorrupted(
          modePath, "Cannot initialize QuantizationMode from invalid String value " + mode->get<std::string>());
    // Set only when the key was found, so encodeInto does not write a "mode" that the input left
    // out.
    q._mode = named;
  }
  return q;
}

void BaseConfiguration::Quantization::encodeInto(PlainValue& object) const {
  object["group_size"] = groupSize;
  object["bits"] = bits;
  if (_mode) object["mode"] = std::string(quantizationModeName(*_mode));
}

// With a default of 4 bits, a skip entry for "a" and an 8-bit entry for "b", "a" gives nothing,
// "b" gives 8 bits and "c" gives the default. An empty result therefore means a skipped layer, or
// no entry and no default.
std::optional<BaseConfiguration::Quantization> BaseConfiguration::PerLayerQuantization::quantizationFor(
    const std::string& layer) const {
  auto it = perLayerQuantization.find(layer);
  if (it == perLayerQuantization.end()) return quantization;
  if (it->second.isSkip()) return std::nullopt;
  return std::get<Quantization>(it->second.value);
}

BaseConfiguration::QuantizationContainer BaseConfiguration::QuantizationContainer::decode(const PlainValue& json,
                                                                                          const Path& path) {
  QuantizationContainer container;
  // The object is read twice: here for its global keys, which makes group_size and bits mandatory,
  // and below key by key for the layers.
  container.quantization = Quantization::decode(json, path);
  // Keys that are not layer paths. A further setting of this kind must be added here, or its value
  // would be taken for a layer's entry.
  static const std::array<std::string_view, 6> notLayers = {"group_size",   "bits",         "mode",
                                                            "quant_method", "linear_class", "quantization_mode"};
  std::map<std::string, QuantizationOption> perLayer;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& key = it.key();
    bool skipped = false;
    for (auto name : notLayers) skipped = skipped || key == name;
    if (skipped) continue;
    if (it->is_boolean()) {
      // `true` means "use the global setting", which is what no entry does.
      if (!it->get<bool>()) perLayer[key] = QuantizationOption::skip();
      continue;
    }
    // A layer's entry stands alone: it needs its own group_size and bits and inherits neither from
    // the global setting.
    perLayer[key] = QuantizationOption::quantize(Quantization::decode(*it, appending(path, key)));
  }
  // The global setting is copied in as the default, so quantizationFor can answer without the
  // container.
  container.perLayerQuantization = PerLayerQuantization{container.quantization, std::move(perLayer)};
  return container;
}

PlainValue BaseConfiguration::QuantizationContainer::encode() const {
  PlainValue object = PlainValue::object();
  quantization.encodeInto(object);
  // A layer given as `true` left no entry when decoded, so it is not written back; quantizationFor
  // answers the same without it.
  for (const auto& [layer, option] : perLayerQuantization.perLayerQuantization) {
    if (option.isSkip()) {
      object[layer] = false;
    } else {
      PlainValue nested = PlainValue::object();
      std::get<Quantization>(option.value).encodeInto(nested);
      object[layer] = std::move(nested);
    }
  }
  return object;
}

// Keeps the text as given and sets intValue only when the whole text is a decimal 64-bit integer:
// "12" and "+12" give 12 and "-3" gives -3, while "", "+-3", "12a" and an out-of-range number
// leave it unset.
BaseConfiguration::DictionaryCodingKey::DictionaryCodingKey(std::string key) : stringValue(std::move(key)) {
  std::string_view digits = stringValue;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading '-' but not '+'; a second sign is refused.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && stringValue.front() == '+')) return;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing "12a" succeeds but stops after the 12, so the end position has to be checked as well
  // as the error code.
  if (ec == std::errc() && end == digits.data() + digits.size()) intValue = value;
}

BaseConfiguration::DictionaryCodingKey::DictionaryCodingKey(std::int64_t key)
    : stringValue(std::to_string(key)), intValue(key) {}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

// The two sources are not merged: the test is whether the top-level ids are set, so they win even
// with an empty list. Repeated ids collapse in the set, so 2, 2, 7 gives {2, 7}.
std::set<std::int64_t> BaseConfiguration::effectiveEOSTokenIds() const {
  const IntOrIntArray* chosen = nullptr;
  if (eosTokenIds)
    chosen = &*eosTokenIds;
  else if (textConfiguration && textConfiguration->eosTokenIds)
    chosen = &*textConfiguration->eosTokenIds;
  if (!chosen) return {};
  return {chosen->values.begin(), chosen->values.end()};
}

BaseConfiguration BaseConfiguration::decode(const PlainValue& json) {
  const Path root;
  requireObject(json, root);
  BaseConfiguration config;
  config.modelType = readString(requireMember(json, "model_type", root), {"model_type"});
  if (const auto* q = optionalMember(json, "quantization"))
    config.quantizationContainer = QuantizationContainer::decode(*q, {"quantization"});
  if (const auto* text = optionalMember(json, "text_config")) {
    requireObject(*text, {"text_config"});
    TextConfiguration textConfiguration;
    if (const auto* eos = optionalMember(*text, "eos_token_id"))
      textConfiguration.eosTokenIds = IntOrIntArray::decode(*eos, {"text_config", "eos_token_id"});
    // Set even when the section has no eos_token_id, so encode writes "text_config" back as an
    // empty object.
    config.textConfiguration = textConfiguration;
  }
  if (const auto* eos = optionalMember(json, "eos_token_id"))
    config.eosTokenIds = IntOrIntArray::decode(*eos, {"eos_token_id"});
  return config;
}

BaseConfiguration BaseConfiguration::read(const std::filesystem::path& configFile, const std::string& modelName) {
  return ModelConfigurationFile::read(configFile, modelName).base;
}

ModelConfigurationFile ModelConfigurationFile::read(const std::filesystem::path& configFile,
                                                    const std::string& modelName) {
  const std::string fileName = configFile.filename().string();
  ModelConfigurationFile file;
  try {
    file.bytes = readWholeFile(configFile);
  } catch (const std::filesystem::filesystem_error& error) {
    // Reading and decoding have separate try blocks because each maps to its own
    // ModelFactoryError. Exceptions of other types pass through unchanged.
    throw ModelFactoryError::configurationFileError(fileName, modelName, readErrorDescription(error));
  }
  try {
    file.base = BaseConfiguration::decode(JSON5Reader::parse(file.bytes));
  } catch (const DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(fileName, modelName, error);
  }
  return file;
}

// Writes only the keys this struct holds, so the others that decode ignored do not survive a round
// trip.
PlainValue BaseConfiguration::encode() const {
  PlainValue object = PlainValue::object();
  object["model_type"] = modelType;
  if (quantizationContainer) object["quantization"] = quantizationContainer->encode();
  if (textConfiguration) {
    PlainValue text = PlainValue::object();
    if (textConfiguration->eosTokenIds) text["eos_token_id"] = textConfiguration->eosTokenIds->encode();
    object["text_config"] = std::move(text);
  }
  if (eosTokenIds) object["eos_token_id"] = eosTokenIds->encode();
  return object;
}

}  // namespace LMCommon
