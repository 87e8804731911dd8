/*
 * Turns a configuration into one whose model and tokenizer folders are known paths, awaiting a
 * download only for a part that names a repository. The two pattern lists decide which files such
 * a download asks for, and the downloader is demanded only when one is needed, so a configuration
 * made of local folders works without any.
 */
#include <LMCommon/models/ModelFactory.hpp>

#include <stdexcept>
#include <variant>

namespace LMCommon {

const std::vector<std::string>& tokenizerDownloadPatterns() {
  static const std::vector<std::string> patterns{"*.json", "*.jinja"};
  return patterns;
}

// Gives *.safetensors, *.json and *.jinja: the tokenizer patterns are included so that the model
// folder can also serve as the tokenizer folder when no separate source is given.
const std::vector<std::string>& modelDownloadPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> all{"*.safetensors"};
    const auto& tokenizer = tokenizerDownloadPatterns();
    all.insert(all.end(), tokenizer.begin(), tokenizer.end());
    return all;
  }();
  return patterns;
}

namespace {
Downloader& requireDownloader(const std::shared_ptr<Downloader>& downloader, const std::string& id) {
  if (!downloader)
    throw std::invalid_argument("Repository '" + id + "' has to be downloaded, but no downloader was given.");
  return *downloader;
}
}  // namespace

conc::Task<ResolvedModelConfiguration> resolve(ModelConfiguration configuration, std::shared_ptr<Downloader> downloader,
                                               bool useLatest, ProgressHandler progressHandler) {
  std::filesystem::path modelDirectory;
  if (const auto* folder = std::get_if<ModelConfiguration::Identifier::Directory>(&configuration.id.value)) {
    modelDirectory = folder->url;
  } else {
    const auto& repository = std::get<ModelConfiguration::Identifier::ID>(configuration.id.value);
    // An empty handler becomes one that does nothing, so the downloader is handed something it can
    // call.
    if (!progressHandler) progressHandler = [](const Progress&) {};
    modelDirectory =
        co_await requireDownloader(downloader, repository.id)
            .download(repository.id, repository.revision, modelDownloadPatterns(), useLatest, progressHandler);
  }

  std::filesystem::path tokenizerDirectory = modelDirectory;
  if (configuration.tokenizerSource) {
    if (const auto* folder = std::get_if<TokenizerSource::Directory>(&configuration.tokenizerSource->value)) {
      tokenizerDirectory = folder->url;
    } else {
      // A local model folder does not spare the downloader here: a tokenizer repository needs it
      // on its own.
      const auto& repository = std::get<TokenizerSource::ID>(configuration.tokenizerSource->value);
      tokenizerDirectory = co_await requireDownloader(downloader, repository.id)
                               .download(repository.id, repository.revision, tokenizerDownloadPatterns(), useLatest,
                                         [](const Progress&) {});
    }
  }
  co_return configuration.resolved(modelDirectory, tokenizerDirectory);
}

}  // namespace LMCommon
