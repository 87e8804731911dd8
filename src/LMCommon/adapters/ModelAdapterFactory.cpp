/*
 * Turns a model configuration into a ready adapter. The folder is taken as given or downloaded
 * first, its "adapter_config.json" is read for the fine-tune type, and the registry runs the
 * creator stored under that type. The registry's map is shared between threads and guarded by its
 * mutex.
 */
#include <LMCommon/adapters/ModelAdapterFactory.hpp>
#include <LMCommon/adapters/WholeFile.hpp>

#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <jsontext/Parse.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace LMCommon {

namespace fs = std::filesystem;

namespace {

// Only "fine_tune_type" is read here; the chosen creator reads the rest.
std::string fineTuneType(const std::string& text) {
  PlainValue json;
  try {
    json = jsontext::parseOrdered(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Syntax errors leave as DecodingError with an empty path, so callers meet the same error type
    // as for a wrong or missing member.
    throw DecodingError::dataCorrupted({}, std::string("The given data was not valid JSON. ") + e.what());
  }
  ConfigurationDecoding::requireObject(json, {});
  return ConfigurationDecoding::readString(ConfigurationDecoding::requireMember(json, "fine_tune_type", {}),
                                           {"fine_tune_type"});
}

}  // namespace

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, Creator creator) {
  std::lock_guard guard(lock_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(const fs::path& directory,
                                                                      const std::string& adapterType) const {
  // The creator is copied under the lock and run after it is released: a slow folder read then
  // blocks nobody, and a creator may itself use the registry without deadlocking on the mutex.
  Creator creator;
  {
    std::lock_guard guard(lock_);
    if (auto it = creators_.find(adapterType); it != creators_.end()) creator = it->second;
  }
  // An unregistered type and one registered with an empty function both end here.
  if (!creator) throw ModelAdapterError::unsupportedAdapterType(adapterType);
  return creator(directory);
}

ModelAdapterFactory& ModelAdapterFactory::shared() {
  static ModelAdapterFactory factory([] {
    ModelAdapterTypeRegistry::Creator readContainer = [](const fs::path& directory) -> std::shared_ptr<ModelAdapter> {
      return std::make_shared<LoRAContainer>(LoRAContainer::from(directory));
    };
    return std::make_shared<ModelAdapterTypeRegistry>(
        std::map<std::string, ModelAdapterTypeRegistry::Creator>{{"lora", readContainer}, {"dora", readContainer}});
  }());
  return factory;
}

conc::Task<std::shared_ptr<ModelAdapter>> ModelAdapterFactory::load(Downloader& downloader,
                                                                    ModelConfiguration configuration, bool useLatest,
                                                                    ProgressHandler progressHandler) const {
  fs::path directory;
  // `configuration` is a by-value parameter, so it lives in the coroutine frame and `repository`
  // stays valid across the download. `downloader` and this factory are only referred to and must
  // outlive the task.
  if (const auto* folder = std::get_if<ModelConfiguration::Identifier::Directory>(&configuration.id.value)) {
    directory = folder->url;
  } else {
    const auto& repository = std::get<ModelConfiguration::Identifier::ID>(configuration.id.value);
    directory = co_await downloader.download(repository.id, repository.revision, modelDownloadPatterns(), useLatest,
                                             std::move(progressHandler));
  }
  const std::string type = fineTuneType(readWholeFile(directory / "adapter_config.json"));
  co_return registry_->createAdapter(directory, type);
}

}  // namespace LMCommon
