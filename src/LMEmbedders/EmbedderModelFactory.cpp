#include <LMEmbedders/EmbedderModelFactory.hpp>

#include <LMEmbedders/EmbedderRegistry.hpp>

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/loading/WeightsAndTokenizerLoading.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace LMEmbedders {

using LMCommon::ModelFactoryError;

namespace {

constexpr const char* configFileName = "config.json";

std::string readConfigurationBytes(const std::filesystem::path& directory, const std::string& name) {
  const auto path = directory / configFileName;
  auto fail = [&](int error) {
    const std::filesystem::filesystem_error failure("read", path, std::error_code(error, std::generic_category()));
    throw ModelFactoryError::configurationFileError(configFileName, name, LMCommon::readErrorDescription(failure));
  };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(errno ? errno : ENOENT);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) fail(EIO);
  return bytes.str();
}

}  // namespace

std::shared_ptr<EmbedderModelFactory> EmbedderModelFactory::shared() {
  static const std::shared_ptr<EmbedderModelFactory> factory =
      std::make_shared<EmbedderModelFactory>(EmbedderTypeRegistry::shared(), EmbedderRegistry::shared());
  return factory;
}

conc::Task<EmbedderModelContext> EmbedderModelFactory::_load(
    LMCommon::ResolvedModelConfiguration configuration,
    std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader) {
  const std::string bytes = readConfigurationBytes(configuration.modelDirectory, configuration.name);
  LMCommon::BaseConfiguration base;
  try {
    base = LMCommon::BaseConfiguration::decode(LMCommon::JSON5Reader::parse(bytes));
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(configFileName, configuration.name, error);
  }

  std::shared_ptr<EmbeddingModel> model;
  try {
    model = co_await typeRegistry_.createModel(bytes, base.modelType);
  } catch (const LMCommon::DecodingError& error) {
    throw ModelFactoryError::configurationDecodingError(configFileName, configuration.name, error);
  }

  const auto perLayerQuantization = base.perLayerQuantization();
  std::shared_ptr<LMCommon::Tokenizer> tokenizer =
      co_await LMCommon::loadWeightsAndTokenizer(configuration, *model, perLayerQuantization, tokenizerLoader);

  std::optional<LMCommon::TokenizerSource> tokenizerSource;
  if (configuration.tokenizerDirectory != configuration.modelDirectory)
    tokenizerSource = LMCommon::TokenizerSource::directory(configuration.tokenizerDirectory);
  LMCommon::ModelConfiguration loaded(configuration.modelDirectory, tokenizerSource, configuration.defaultPrompt,
                                      configuration.extraEOSTokens, configuration.stopStrings,
                                      configuration.eosTokenIds, configuration.toolCallFormat);

  std::shared_ptr<Pooling> pooling = loadPooling(configuration.modelDirectory, *model);
  co_return EmbedderModelContext(std::move(loaded), std::move(model), std::move(tokenizer), std::move(pooling));
}

}  // namespace LMEmbedders
