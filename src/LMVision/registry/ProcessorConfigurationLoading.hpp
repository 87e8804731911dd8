// Finds a vision model folder's processor configuration and processor type:
// "preprocessor_config.json", else "processor_config.json", each naming its
// processor under "processor_class"; resolvers of a process-wide registry
// may supply a whole configuration for folders without either file, or
// override the processor type for particular model types.
#pragma once

#include <LMCommon/json/DecodingError.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// What a processor configuration file declares: "processor_class", absent
// for a missing key or null; a value that is not text is a typeMismatch.
struct DeclaredProcessorConfiguration {
  std::optional<std::string> processorClass;
  static DeclaredProcessorConfiguration decode(std::string_view bytes);
};

struct ProcessorConfigurationCodingKey {
  static constexpr const char* processorClass = "processor_class";
};

struct LoadedVLMProcessorConfiguration {
  std::string data;
  std::optional<std::string> processorType;
  // "preprocessor_config.json", "processor_config.json", or "config.json"
  // when a resolver supplied the configuration.
  std::string filename;
};

// What resolvers are told about the model.
struct VLMProcessorLoadingContext {
  std::string modelId;
  std::string modelType;
  std::string configurationData;
};

// The bytes the processor creator decodes and its processor-registry key.
struct VLMProcessorConfiguration {
  std::string data;
  std::string processorType;
  friend bool operator==(const VLMProcessorConfiguration&, const VLMProcessorConfiguration&) = default;
};

// A file of this step could not be read or decoded. The factory turns it into
// the ModelFactoryError naming the file and the model.
class ProcessorConfigError : public std::runtime_error {
 public:
  static ProcessorConfigError decoding(std::string filename, LMCommon::DecodingError error);
  static ProcessorConfigError reading(std::string filename, std::string description);
  // A keyNotFound error for "processor_class", described as no file or
  // resolver having named a processor.
  static ProcessorConfigError missingProcessorClass(std::string filename);

  const std::string& filename() const { return filename_; }
  // Set when the cause is a decoding error.
  const std::optional<LMCommon::DecodingError>& decodingError() const { return decodingError_; }
  // The cause's own description.
  const std::string& underlyingDescription() const { return underlying_; }

 private:
  ProcessorConfigError(std::string filename, std::optional<LMCommon::DecodingError> decodingError,
                       std::string underlying);
  std::string filename_;
  std::optional<LMCommon::DecodingError> decodingError_;
  std::string underlying_;
};

// Both operations answer none when the resolver has nothing to say; both may
// throw, and an error ends the query.
class VLMProcessorLoadingResolver {
 public:
  virtual ~VLMProcessorLoadingResolver() = default;
  // Asked only for folders without a processor configuration file.
  virtual std::optional<VLMProcessorConfiguration> processorConfiguration(const VLMProcessorLoadingContext&) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> processorType(const VLMProcessorLoadingContext&,
                                                   const std::optional<std::string>& /*declared*/) const {
    return std::nullopt;
  }
};

// Fixed processor types for model types (exact match), whatever the file
// declares.
class ModelTypeProcessorResolver : public VLMProcessorLoadingResolver {
 public:
  explicit ModelTypeProcessorResolver(std::map<std::string, std::string> processorTypes)
      : processorTypes_(std::move(processorTypes)) {}
  std::optional<std::string> processorType(const VLMProcessorLoadingContext& context,
                                           const std::optional<std::string>& declared) const override;
  const std::map<std::string, std::string>& processorTypes() const { return processorTypes_; }

 private:
  std::map<std::string, std::string> processorTypes_;
};

// Synthesises the Qwen3-VL processor configuration of a Qwen3.5 folder
// ("qwen3_5", "qwen3_5_moe") from the vision settings of its config.json.
class Qwen35ProcessorLoadingResolver : public VLMProcessorLoadingResolver {
 public:
  std::optional<VLMProcessorConfiguration> processorConfiguration(
      const VLMProcessorLoadingContext& context) const override;
};

class VLMProcessorLoadingRegistry {
 public:
  explicit VLMProcessorLoadingRegistry(std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> resolvers = {})
      : resolvers_(std::move(resolvers)) {}
  VLMProcessorLoadingRegistry(const VLMProcessorLoadingRegistry&) = delete;
  VLMProcessorLoadingRegistry& operator=(const VLMProcessorLoadingRegistry&) = delete;

  // The Qwen3.5 resolver, then "mistral3" → "Mistral3Processor" and
  // "gemma4_unified" → "Gemma4UnifiedProcessor"; made on first use.
  static VLMProcessorLoadingRegistry& shared();

  // Asked before every earlier resolver.
  void registerResolver(std::shared_ptr<const VLMProcessorLoadingResolver> resolver);

  // The first answer of the resolvers, newest first; they run outside the
  // lock and may register further resolvers.
  std::optional<VLMProcessorConfiguration> processorConfiguration(const VLMProcessorLoadingContext& context) const;
  std::optional<std::string> processorType(const VLMProcessorLoadingContext& context,
                                           const std::optional<std::string>& declared) const;

 private:
  std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> newestFirst() const;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> resolvers_;
};

// The folder's configuration bytes and declared type: "preprocessor_config.json"
// when it exists (the other file is then not looked at), else
// "processor_config.json", else a resolver's configuration; else the read
// error of the missing "processor_config.json". File failures throw
// ProcessorConfigError; a resolver's error passes unwrapped.
LoadedVLMProcessorConfiguration readProcessorConfigurationFiles(const std::filesystem::path& modelDirectory,
                                                                const VLMProcessorLoadingContext& context,
                                                                const VLMProcessorLoadingRegistry& registry);

// The configuration with its type: a resolver's type wins over the declared
// one; with neither, ProcessorConfigError with a keyNotFound error for
// "processor_class".
VLMProcessorConfiguration loadProcessorConfiguration(const std::filesystem::path& modelDirectory,
                                                     const VLMProcessorLoadingContext& context,
                                                     const VLMProcessorLoadingRegistry& registry);

}  // namespace LMVision
