// The text model factory: turns a local model folder into a loaded text model
// (network, weights, tokenizer, serving conventions and input processor), and
// the trampoline through which the model-factory registry finds it by the
// class name "LMText.TrampolineModelFactory".
#pragma once

#include <LMText/registry/TextModelTypeRegistry.hpp>

#include <LMCommon/conversion/ModelConversion.hpp>
#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/models/ModelFactory.hpp>
#include <LMCommon/models/ModelFactoryTrampoline.hpp>

#include <memory>
#include <optional>
#include <string>

namespace LMText {

class LLMModelFactory : public LMCommon::ModelContainerFactory {
 public:
  // The three registries must outlive the factory.
  LLMModelFactory(TextModelTypeRegistry& typeRegistry, const LMCommon::AbstractModelRegistry& modelRegistry,
                  const LMCommon::ChatConventionsRegistry& conventionsRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry), conventionsRegistry_(conventionsRegistry) {}

  // Over the shared type table, known-model registry and conventions
  // registry; made once on first use and kept until the process ends.
  static std::shared_ptr<LLMModelFactory> shared();

  const LMCommon::AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }

  // Reads config.json, builds the model its "model_type" names, settles the
  // end-of-sequence ids, stop strings, tool-call format and reasoning
  // conventions, loads weights and tokenizer side by side and returns the
  // context with the text input processor.
  conc::Task<LMCommon::ModelContext> _load(LMCommon::ResolvedModelConfiguration configuration,
                                           std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) override;

  // The adapter summary (layer count, default keys) of the model that the
  // bytes of a config.json describe, built by the type registry with fresh
  // parameters; none when the model takes no adapters.
  conc::Task<std::optional<LMCommon::LoRAModelMetadata>> loraMetadata(std::string configurationData) const;

  // Model conversion (see LMCommon/conversion/ModelConversion.hpp) of a
  // configuration resolved through the downloader: each download report
  // goes to `downloadProgressHandler`, then to `progressHandler` as stage
  // downloading with the report's fraction.
  using DownloadProgressHandler = std::function<void(const LMCommon::Progress&)>;
  conc::Task<LMCommon::ModelConversionResult> convert(LMCommon::Downloader& downloader,
                                                      LMCommon::ModelConfiguration configuration,
                                                      std::filesystem::path output,
                                                      LMCommon::ModelConversionOptions options, bool useLatest,
                                                      DownloadProgressHandler downloadProgressHandler,
                                                      LMCommon::ModelConversionProgressHandler progressHandler);
  // The same with (bits, groupSize, mode, standard), 5 GiB shards and no
  // overwriting; `progressHandler` sees the download reports only.
  conc::Task<LMCommon::ModelConversionResult> convert(LMCommon::Downloader& downloader,
                                                      LMCommon::ModelConfiguration configuration,
                                                      std::filesystem::path output, std::optional<int> bits,
                                                      std::optional<int> groupSize, arrays::QuantizationMode mode,
                                                      bool useLatest, DownloadProgressHandler progressHandler);
  // A local folder, named after its parent and itself ("org/Model"), its
  // tokenizer in `tokenizerDirectory` or the folder itself.
  conc::Task<LMCommon::ModelConversionResult> convert(std::filesystem::path modelDirectory,
                                                      std::optional<std::filesystem::path> tokenizerDirectory,
                                                      std::filesystem::path output,
                                                      LMCommon::ModelConversionOptions options,
                                                      LMCommon::ModelConversionProgressHandler progressHandler);
  // The shared step: reads config.json (configurationFileError), refuses a
  // quantised source (sourceAlreadyQuantized) before building anything,
  // decodes it (configurationDecodingError), builds the model through the
  // type registry and runs the conversion with no per-layer quantisation.
  conc::Task<LMCommon::ModelConversionResult> convert(LMCommon::ResolvedModelConfiguration configuration,
                                                      std::filesystem::path output,
                                                      LMCommon::ModelConversionOptions options,
                                                      LMCommon::ModelConversionProgressHandler progressHandler);

 private:
  TextModelTypeRegistry& typeRegistry_;
  const LMCommon::AbstractModelRegistry& modelRegistry_;
  const LMCommon::ChatConventionsRegistry& conventionsRegistry_;
};

class TrampolineModelFactory : public LMCommon::ModelFactoryTrampoline {
 public:
  static constexpr const char* className = "LMText.TrampolineModelFactory";
  // LLMModelFactory::shared().
  std::shared_ptr<LMCommon::ModelFactory> modelFactory() const override;
};

// Registers TrampolineModelFactory under its class name. The program calls it
// once at start-up.
void registerTrampolineModelFactory();

}  // namespace LMText
