// Small pieces the token iterators (plain, draft-model and multi-token-
// prediction) and the token loop share.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>

namespace LMCommon {

// Seconds on the monotonic clock, for the iterators' timings.
double wallClockSeconds();

// 0 for a zero-dimensional array, else the length of the last axis.
std::int64_t lastDimension(const arrays::Array& tokens);

// Runs `model` on `text` with a new leading batch axis over `caches`; the
// caller counts the positions.
LMOutput runBatched(LanguageModel& model, const LMInput::Text& text, LanguageModel::Caches caches,
                    const std::optional<LMOutput::State>& state);

}  // namespace LMCommon
