/*
 * Reads a folder into a library tokenizer and wraps it in a TokenizerBridge inside a coroutine, so
 * a loading error surfaces where the task is awaited.
 */
#include <MLXHelperEngine/TransformersTokenizerLoader.hpp>

#include <MLXHelperEngine/TokenizerBridge.hpp>

#include <tokenizers/Tokenizer.hpp>

namespace MLXHelperEngine {

conc::Task<std::shared_ptr<LMCommon::Tokenizer>> TransformersTokenizerLoader::load(
    std::filesystem::path directory) const {
  tokenizers::LoadOptions options;
  options.strict = true;
  co_return std::make_shared<TokenizerBridge>(tokenizers::Tokenizer::fromFolder(directory, options));
}

}  // namespace MLXHelperEngine
