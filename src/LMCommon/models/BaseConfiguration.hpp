// The family-independent head of a model folder's config.json: the model
// type, how the stored weights are quantised (globally and per layer) and the
// end-of-sequence ids, at the top level or inside "text_config".
#pragma once

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/IntOrIntArray.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/QuantizationMode.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>

namespace LMCommon {

struct BaseConfiguration {
  struct Quantization {
    std::int64_t groupSize = 0;
    std::int64_t bits = 0;
    // Unset and an explicit affine are different values.
    std::optional<QuantizationMode> _mode;

    Quantization() = default;
    Quantization(std::int64_t groupSize, std::int64_t bits) : groupSize(groupSize), bits(bits) {}

    QuantizationMode mode() const { return _mode.value_or(QuantizationMode::affine); }
    std::tuple<std::int64_t, std::int64_t, QuantizationMode> asTuple() const { return {groupSize, bits, mode()}; }

    static Quantization decode(const PlainValue& json, const std::vector<std::string>& codingPath);
    // Writes its keys into `object`.
    void encodeInto(PlainValue& object) const;

    friend bool operator==(const Quantization&, const Quantization&) = default;
  };

  struct QuantizationOption {
    struct Skip {
      friend bool operator==(const Skip&, const Skip&) = default;
    };
    std::variant<Skip, Quantization> value;

    static QuantizationOption quantize(Quantization q) { return {q}; }
    static QuantizationOption skip() { return {Skip{}}; }
    bool isSkip() const { return std::holds_alternative<Skip>(value); }

    friend bool operator==(const QuantizationOption&, const QuantizationOption&) = default;
  };

  struct PerLayerQuantization {
    std::optional<Quantization> quantization;
    std::map<std::string, QuantizationOption> perLayerQuantization;

    // The setting of the layer at exactly this dotted path: its own entry
    // (none for a skipped layer), else the default.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;
  };

  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;

    static QuantizationContainer decode(const PlainValue& json, const std::vector<std::string>& codingPath);
    PlainValue encode() const;
  };

  // A coding key made from any string or integer.
  struct DictionaryCodingKey {
    std::string stringValue;
    std::optional<std::int64_t> intValue;
    explicit DictionaryCodingKey(std::string key);
    explicit DictionaryCodingKey(std::int64_t key);
  };

  struct TextConfiguration {
    std::optional<IntOrIntArray> eosTokenIds;
  };

  std::string modelType;
  std::optional<QuantizationContainer> quantizationContainer;
  std::optional<TextConfiguration> textConfiguration;
  std::optional<IntOrIntArray> eosTokenIds;

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;
  // The top-level ids when present, else those of "text_config".
  std::set<std::int64_t> effectiveEOSTokenIds() const;

  // Decodes the whole config.json object; every other key is ignored.
  static BaseConfiguration decode(const PlainValue& json);
  // Reads and decodes a config.json file (JSON5 syntax allowed). Throws
  // ModelFactoryError: configurationFileError when the file cannot be read,
  // configurationDecodingError when it does not parse or decode.
  static BaseConfiguration read(const std::filesystem::path& configFile, const std::string& modelName);
  PlainValue encode() const;
};

// A model folder's config.json read once: its bytes, which each family decodes
// again into its own configuration, and the head decoded from them.
struct ModelConfigurationFile {
  std::string bytes;
  BaseConfiguration base;

  // Throws ModelFactoryError as BaseConfiguration::read does.
  static ModelConfigurationFile read(const std::filesystem::path& configFile, const std::string& modelName);
};

}  // namespace LMCommon
