// An accepted draft model for speculative decoding: the draft's network and
// the number of tokens it proposes a round.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <cstdint>
#include <memory>

namespace MLXHelperEngine {

struct DraftModel {
  std::shared_ptr<LMCommon::LanguageModel> model;
  std::int64_t tokens = 2;
};

}  // namespace MLXHelperEngine
