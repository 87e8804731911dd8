/*
 * Runs a long prompt through a language model window by window before decoding, so that the caches
 * are filled and only the unprocessed tail of the prompt goes back to the caller.
 * LLMModel::prepare hands its work to windowedPrefill, which takes any language model and can be
 * called by itself. Two further helpers choose a message generator by trying the chat template,
 * and a tool-call format from configuration values.
 */
#include <LMText/LLMModel.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cctype>

namespace LMText {

using LMCommon::LMInput;
using LMCommon::LMOutput;
using LMCommon::PrefillParameters;
using LMCommon::PrepareResult;

std::shared_ptr<const LMCommon::MessageGenerator> LLMModel::messageGenerator(const LMCommon::Tokenizer&) const {
  return std::make_shared<LMCommon::DefaultMessageGenerator>();
}

PrepareResult LLMModel::prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                                const PrefillParameters& prefill) {
  return windowedPrefill(*this, input, cache, std::move(state), prefill);
}

PrepareResult windowedPrefill(LMCommon::LanguageModel& model, const LMInput& input,
                              LMCommon::LanguageModel::Caches& cache, std::optional<LMOutput::State> state,
                              const PrefillParameters& prefill) {
  const LMInput::Text& text = input.text;
  const std::int64_t total = text.tokens.ndim() == 0 ? 0 : text.tokens.dim(0);
  // A step size of zero or less is raised to 1, so every window can advance by at least one token.
  const std::int64_t window = std::max<std::int64_t>(1, prefill.stepSize.value_or(PrefillParameters::defaultStepSize));
  // An empty or zero-dimensional prompt also leaves here, with total 0, before any slicing and
  // without touching the caches.
  if (total <= window) return PrepareResult::tokens(text);

  PrefillParameters windows = prefill;
  // The clamped size is written back so that the chunking below works with the same window as the
  // check above.
  windows.stepSize = window;
  const std::int64_t keep = prefill.chunking == PrefillParameters::Chunking::remainder ? window : 1;

  const std::int64_t processed = LMCommon::preparingCachesForLengths(cache, text.sequenceLengths(), [&] {
    // The windows' state stays here: the caller goes on with its own.
    std::optional<LMOutput::State> running = state;
    const std::int64_t done = windows.forEachChunk(
        total, keep, PrefillParameters::defaultStepSize, std::nullopt, [&](LMCommon::TokenRange range) {
          // Tokens are cut along their only axis and then given a batch axis, so a window of n
          // tokens goes in as [1, n]. The mask is cut by the same range to stay aligned.
          LMInput::Text part(
              arrays::expandDims(arrays::sliceAxis(text.tokens, 0, range.lowerBound, range.upperBound), 0),
              text.mask ? std::optional(arrays::expandDims(
                              arrays::sliceAxis(*text.mask, 0, range.lowerBound, range.upperBound), 0))
                        : std::nullopt);
          LMOutput output = LMCommon::callForLastPosition(model, part, cache.empty() ? nullptr : &cache, running);
          // Each window starts from the state the previous one left.
          running = output.state;
          // Logits of prefill windows are never used (the model may leave
          // out all but the last position's); the caches are evaluated,
          // while the next window is being built.
          arrays::asyncEval(LMCommon::cacheStateArrays(cache));
        });
    // asyncEval only schedules work, so this waits until the caches are really computed before the
    // tail is handed back. With no window run there is nothing to wait for.
    if (done > 0) arrays::eval(LMCommon::cacheStateArrays(cache));
    return done;
  });

  // The mask loses the same leading part as the tokens. The returned text keeps the prompt's
  // shape, without the batch axis the windows had.
  std::optional<arrays::Array> mask;
  if (text.mask) mask = arrays::sliceAxis(*text.mask, 0, processed, text.mask->dim(0));
  return PrepareResult::tokens(LMInput::Text(arrays::sliceAxis(text.tokens, 0, processed, total), mask));
}

std::shared_ptr<const LMCommon::MessageGenerator> systemRoleProbeGenerator(const LMCommon::Tokenizer& tokenizer) {
  try {
    LMCommon::PlainValue messages = LMCommon::PlainValue::array();
    messages.push_back({{"role", "system"}, {"content", "test"}});
    (void)tokenizer.applyChatTemplate(messages);
  } catch (...) {
    return std::make_shared<LMCommon::NoSystemMessageGenerator>();
  }
  return std::make_shared<LMCommon::DefaultMessageGenerator>();
}

std::optional<LMCommon::ToolCallFormat> llamaToolCallFormat(
    const std::optional<std::string>& modelType, std::int64_t vocabularySize,
    const std::optional<LMCommon::RoPEScalingConfig>& ropeScaling) {
  if (!modelType) return std::nullopt;
  std::string lower = *modelType;
  // The parameter is unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "llama") return std::nullopt;
  // The vocabulary size is enough by itself; the rotary settings decide only for smaller ones. A
  // "llama" model with 32000 tokens gets llama3 if "rope_type" says so, otherwise none.
  if (vocabularySize >= 128000) return LMCommon::ToolCallFormat::llama3;
  if (ropeScaling) {
    auto it = ropeScaling->find("rope_type");
    if (it != ropeScaling->end() && it->second.stringValue() && *it->second.stringValue() == "llama3")
      return LMCommon::ToolCallFormat::llama3;
  }
  return std::nullopt;
}

}  // namespace LMText
