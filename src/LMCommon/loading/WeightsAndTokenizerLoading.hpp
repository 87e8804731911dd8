// The load step the model factories share: a folder's weights are read into
// the network while its tokenizer loads beside them.
#pragma once

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <conc/Task.hpp>

#include <memory>
#include <optional>

namespace LMCommon {

// Loads the weights of `configuration`'s model folder into `model` (with the
// checkpoint's per-layer quantisation and no plain one) while `tokenizerLoader`
// loads the tokenizer folder concurrently, and returns the tokenizer. When the
// weights fail, the tokenizer's load is cancelled and awaited, and the
// weights' failure is rethrown. `model` must outlive the returned task.
conc::Task<std::shared_ptr<Tokenizer>> loadWeightsAndTokenizer(
    ResolvedModelConfiguration configuration, BaseLanguageModel& model,
    std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
    std::shared_ptr<const TokenizerLoader> tokenizerLoader);

}  // namespace LMCommon
