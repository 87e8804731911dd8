// The tokenizer loader that every model the helper loads gets: it reads the
// folder's tokenizer files with the tokenizer library in strict mode and
// hands the result out as the runtime's tokenizer.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

namespace MLXHelperEngine {

class TransformersTokenizerLoader : public LMCommon::TokenizerLoader {
 public:
  // A TokenizerBridge; the library's error passes unchanged.
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> load(std::filesystem::path directory) const override;
};

}  // namespace MLXHelperEngine
