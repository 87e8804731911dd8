// A model run when only the last position's logits are wanted: the end of a
// prompt before the first token is drawn, and each prefill window. Families
// whose output head is large beside the rest of the network (a vocabulary of
// 150,000 entries is a quarter of a 0.5B model) skip the head for every other
// position; the rest run their plain forward pass.
#pragma once

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <optional>

namespace LMCommon {

class LastPositionLogitsProviding {
 public:
  virtual ~LastPositionLogitsProviding() = default;
  // The model over `input` with the caches taking every token, as
  // callAsFunction does; the logits hold the last position alone
  // ([B, 1, vocab]), equal bit for bit to the last position of
  // callAsFunction's.
  virtual LMOutput callForLastPosition(const LMInput::Text& input, LanguageModel::Caches* cache,
                                       const std::optional<LMOutput::State>& state) = 0;
};

// The hidden states of the last position alone ([B, 1, D] of [B, L, D]). A
// row's products do not depend on the rows computed with it, so an output
// head over these gives the last position the logits a whole pass gives it.
arrays::Array lastPosition(const arrays::Array& hidden);

// The model's callForLastPosition when it provides one, else its
// callAsFunction (logits of every position).
LMOutput callForLastPosition(LanguageModel& model, const LMInput::Text& input, LanguageModel::Caches* cache,
                             const std::optional<LMOutput::State>& state);

}  // namespace LMCommon
