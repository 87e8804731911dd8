/*
 * Settles which configuration bytes and which processor type a vision model folder gets.
 * loadProcessorConfiguration first obtains the bytes, from a file in the folder or else from a
 * resolver, and then asks the resolvers again for the type, even when the bytes already came with
 * one. Both queries walk a snapshot of the registry, newest resolver first, and stop at the first
 * answer. The file bytes are parsed here only to find the declared type and are handed on
 * unchanged. File read failures and decoding errors become ProcessorConfigError, which carries the
 * filename for the caller.
 */
#include <LMVision/registry/ProcessorConfigurationLoading.hpp>

#include <LMVision/families/qwen35/Qwen35Configuration.hpp>
#include <LMVision/families/qwenvl/Qwen3VLProcessor.hpp>

#include <LMCommon/adapters/WholeFile.hpp>
#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <algorithm>

namespace LMVision {

namespace fs = std::filesystem;
using LMCommon::DecodingError;
using LMCommon::PlainValue;

namespace {

constexpr const char* preprocessorFileName = "preprocessor_config.json";
constexpr const char* processorFileName = "processor_config.json";

// The filename is passed apart from the path so that errors and the result carry the bare name,
// not the whole directory. A file that declares no type still loads, with processorType empty,
// because a resolver may supply it later.
LoadedVLMProcessorConfiguration readFile(const fs::path& file, const std::string& filename) {
  LoadedVLMProcessorConfiguration loaded;
  loaded.filename = filename;
  try {
    loaded.data = LMCommon::readWholeFile(file);
  } catch (const fs::filesystem_error& error) {
    throw ProcessorConfigError::reading(filename, LMCommon::readErrorDescription(error));
  }
  try {
    loaded.processorType = DeclaredProcessorConfiguration::decode(loaded.data).processorClass;
  } catch (const DecodingError& error) {
    throw ProcessorConfigError::decoding(filename, error);
  }
  return loaded;
}

// The error_code overload does not throw on a file system error: a path that cannot be examined
// counts as absent, and the search moves on to the next source.
bool fileExists(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

}  // namespace

DeclaredProcessorConfiguration DeclaredProcessorConfiguration::decode(std::string_view bytes) {
  using namespace LMCommon::ConfigurationDecoding;
  const PlainValue json = LMCommon::JSON5Reader::parse(bytes);
  requireObject(json, {});
  DeclaredProcessorConfiguration declared;
  if (const auto* value = optionalMember(json, ProcessorConfigurationCodingKey::processorClass))
    declared.processorClass = readString(*value, {ProcessorConfigurationCodingKey::processorClass});
  return declared;
}

// The base class is initialised before the members, so the message is built from filename and
// underlying while both still hold their text; the moves come afterwards.
ProcessorConfigError::ProcessorConfigError(std::string filename, std::optional<DecodingError> decodingError,
                                           std::string underlying)
    : std::runtime_error(filename + ": " + underlying),
      filename_(std::move(filename)),
      decodingError_(std::move(decodingError)),
      underlying_(std::move(underlying)) {}

ProcessorConfigError ProcessorConfigError::decoding(std::string filename, DecodingError error) {
  // Copied before the error is moved away, since what() points into storage the error owns.
  std::string description = error.what();
  return ProcessorConfigError(std::move(filename), std::move(error), std::move(description));
}

ProcessorConfigError ProcessorConfigError::missingProcessorClass(std::string filename) {
  return ProcessorConfigError(std::move(filename),
                              DecodingError::keyNotFound({}, ProcessorConfigurationCodingKey::processorClass),
                              "No processor_class was declared and no processor loading resolver supplied one.");
}

ProcessorConfigError ProcessorConfigError::reading(std::string filename, std::string description) {
  return ProcessorConfigError(std::move(filename), std::nullopt, std::move(description));
}

// The declared type is left unnamed because it plays no part: a listed model type gets its entry
// even when the file names another processor.
std::optional<std::string> ModelTypeProcessorResolver::processorType(const VLMProcessorLoadingContext& context,
                                                                     const std::optional<std::string>&) const {
  if (auto it = processorTypes_.find(context.modelType); it != processorTypes_.end()) return it->second;
  return std::nullopt;
}

std::optional<VLMProcessorConfiguration> Qwen35ProcessorLoadingResolver::processorConfiguration(
    const VLMProcessorLoadingContext& context) const {
  if (context.modelType != "qwen3_5" && context.modelType != "qwen3_5_moe") return std::nullopt;
  const Qwen35Configuration configuration =
      Qwen35Configuration::decode(LMCommon::JSON5Reader::parse(context.configurationData));
  // Encoded back to JSON text so that the result has the same form as bytes read from a file.
  const PlainValue processor = Qwen3VLProcessorConfiguration(configuration.visionConfiguration).encode();
  return VLMProcessorConfiguration{processor.dump(), "Qwen3VLProcessor"};
}

VLMProcessorLoadingRegistry& VLMProcessorLoadingRegistry::shared() {
  // Allocated once and deliberately not deleted, so the registry stays usable during static
  // destruction at exit. As later entries are asked first, the model type table is queried before
  // the Qwen3.5 resolver.
  static VLMProcessorLoadingRegistry* registry = new VLMProcessorLoadingRegistry(
      {std::make_shared<Qwen35ProcessorLoadingResolver>(),
       std::make_shared<ModelTypeProcessorResolver>(std::map<std::string, std::string>{
           {"mistral3", "Mistral3Processor"}, {"gemma4_unified", "Gemma4UnifiedProcessor"}})});
  return *registry;
}

void VLMProcessorLoadingRegistry::registerResolver(std::shared_ptr<const VLMProcessorLoadingResolver> resolver) {
  std::lock_guard guard(lock_);
  resolvers_.push_back(std::move(resolver));
}

// Returns a copy, with shared ownership, so the lock is released before a resolver runs. The mutex
// is not recursive, so a resolver calling registerResolver under it would lock it twice. A
// resolver added during a query takes part from the next one.
std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> VLMProcessorLoadingRegistry::newestFirst() const {
  std::lock_guard guard(lock_);
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<VLMProcessorConfiguration> VLMProcessorLoadingRegistry::processorConfiguration(
    const VLMProcessorLoadingContext& context) const {
  for (const auto& resolver : newestFirst())
    if (auto answer = resolver->processorConfiguration(context)) return answer;
  return std::nullopt;
}

std::optional<std::string> VLMProcessorLoadingRegistry::processorType(
    const VLMProcessorLoadingContext& context, const std::optional<std::string>& declared) const {
  for (const auto& resolver : newestFirst())
    if (auto answer = resolver->processorType(context, declared)) return answer;
  return std::nullopt;
}

LoadedVLMProcessorConfiguration readProcessorConfigurationFiles(const fs::path& modelDirectory,
                                                                const VLMProcessorLoadingContext& context,
                                                                const VLMProcessorLoadingRegistry& registry) {
  const fs::path preprocessor = modelDirectory / preprocessorFileName;
  const fs::path processor = modelDirectory / processorFileName;
  if (fileExists(preprocessor)) return readFile(preprocessor, preprocessorFileName);
  if (fileExists(processor)) return readFile(processor, processorFileName);
  // The type is always set on this path, so a missing processor class can only arise for a
  // configuration read from a file.
  if (auto supplied = registry.processorConfiguration(context))
    return {std::move(supplied->data), std::move(supplied->processorType), "config.json"};
  // Nobody supplied one: the read of the missing file gives the error.
  return readFile(processor, processorFileName);
}

VLMProcessorConfiguration loadProcessorConfiguration(const fs::path& modelDirectory,
                                                     const VLMProcessorLoadingContext& context,
                                                     const VLMProcessorLoadingRegistry& registry) {
  LoadedVLMProcessorConfiguration loaded = readProcessorConfigurationFiles(modelDirectory, context, registry);
  // For model type "mistral3" under the shared registry's initial resolvers, a file declaring
  // "OtherProcessor" ends up as "Mistral3Processor"; for a model type that no resolver answers,
  // "OtherProcessor" stays.
  std::optional<std::string> type = registry.processorType(context, loaded.processorType);
  if (!type) type = loaded.processorType;
  if (!type) {
    throw ProcessorConfigError::missingProcessorClass(loaded.filename);
  }
  return {std::move(loaded.data), std::move(*type)};
}

}  // namespace LMVision
