/*
 * Runs one real prefill on a model and splits the memory it used into weights, KV cache and
 * workspace. The tune overloads all end in measure: the synthetic-prompt and prepared-input forms
 * call begin and then measure, while the user-input form prepares its input and hands over to the
 * prepared-input form. begin has to come before the prefill, because it notes the active memory
 * and can reset the process-wide peak counter that measure reads at the end.
 */
#include <LMCommon/runtime/WiredMemoryUtils.hpp>

#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/speculative/SpeculativeDecodingMemoryPolicy.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Memory.hpp>
#include <arrays/Transforms.hpp>

#include <algorithm>
#include <stdexcept>

namespace LMCommon {

// Negative parts count as 0, so weights 100, KV -5 and workspace 20 give 120, not 115. The peak is
// not part of the sum.
std::int64_t WiredMemoryMeasurement::totalBytes() const {
  return std::max<std::int64_t>(0, weightBytes) + std::max<std::int64_t>(0, kvBytes) +
         std::max<std::int64_t>(0, workspaceBytes);
}

namespace WiredMemoryUtils {

namespace {

// A model that is not an arrays::nn::Module reports 0 weight bytes; what its weights occupy then
// falls into workspaceBytes.
std::int64_t weightBytesOf(const LanguageModel& model) {
  const auto* module = dynamic_cast<const arrays::nn::Module*>(&model);
  return module ? SpeculativeDecodingMemoryPolicy::modelWeightBytes(*module) : 0;
}

// One prefill the way a generation makes it, then the measured figures. The
// caches made here are dropped when it returns, also on failure.
WiredMemoryMeasurement measure(const LMInput& input, std::int64_t tokenCount, const ModelContext& context,
                               const GenerateParameters& parameters, std::int64_t weightBytes,
                               std::int64_t startActive) {
  LanguageModel& model = *context.model;

  const KVCachePlan plan = kvCachePlan(parameters);
  LanguageModel::Caches caches = model.newCache(&parameters);
  validateKVCachePlan(plan, caches);

  PrepareResult prepared = model.prepare(input, caches, std::nullopt, parameters.prefill);
  arrays::Array logits;
  if (auto* remainder = std::get_if<LMInput::Text>(&prepared.value)) {
    // Adds a leading batch axis, so a remainder of shape {n} goes in as {1, n}.
    const LMInput::Text batched(arrays::expandDims(remainder->tokens, 0), remainder->mask);
    logits = model.callAsFunction(batched, &caches, std::nullopt).logits;
  } else {
    logits = std::get<LMOutput>(prepared.value).logits;
  }
  arrays::eval(logits);
  // Applied after the prefill but before the state is collected, so kvBytes describes the caches
  // as the plan leaves them.
  applyKVCachePlan(plan, caches);

  std::vector<arrays::Array> state;
  for (const auto& cache : caches)
    for (auto& array : cache->state()) state.push_back(array);
  arrays::eval(state);

  WiredMemoryMeasurement measurement;
  measurement.weightBytes = weightBytes;
  for (const auto& array : state) measurement.kvBytes += static_cast<std::int64_t>(array.nbytes());
  // The active memory noted by begin is a floor, so the peak cannot come out below what was
  // already in use.
  measurement.peakActiveBytes = std::max(static_cast<std::int64_t>(arrays::getPeakMemory()), startActive);
  // With a peak of 900, weights of 600 and KV of 100, the workspace is 200 and totalBytes gives
  // 900 again.
  measurement.workspaceBytes =
      std::max<std::int64_t>(0, measurement.peakActiveBytes - measurement.weightBytes - measurement.kvBytes);
  measurement.tokenCount = tokenCount;
  // An explicit step below 1 is recorded as 1; an unset one is recorded as the default.
  measurement.prefillStepSize = parameters.prefill.stepSize ? std::max<std::int64_t>(*parameters.prefill.stepSize, 1)
                                                            : PrefillParameters::defaultStepSize;
  return measurement;
}

// Steps 1 to 3 of every measurement: the weights, the starting active
// memory, and the optional reset of the peak counter.
struct Start {
  std::int64_t weightBytes;
  std::int64_t active;
};

Start begin(const ModelContext& context, bool resetPeakMemory) {
  if (!context.model) throw std::invalid_argument("WiredMemoryUtils: the context has no model");
  Start start{weightBytesOf(*context.model), static_cast<std::int64_t>(arrays::getActiveMemory())};
  if (resetPeakMemory) arrays::resetPeakMemory();
  return start;
}

}  // namespace

std::vector<TokenID> syntheticTokens(const Tokenizer& tokenizer, std::int64_t count, const std::string& seedText) {
  std::vector<TokenID> tokens;
  if (count < 1) return tokens;
  const TokenID filler = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
  std::string text = seedText;
  // Each round encodes a longer text. If the rounds give 3, 6 and 9 ids, a count of 10 is passed
  // in the third (3, 9, 18) and the last 8 are dropped. The filler guarantees progress when an
  // encoding is empty, so the loop ends.
  while (true) {
    const std::vector<TokenID> encoded = tokenizer.encode(text);
    if (encoded.empty())
      tokens.push_back(filler);
    else
      tokens.insert(tokens.end(), encoded.begin(), encoded.end());
    if (static_cast<std::int64_t>(tokens.size()) >= count) {
      tokens.resize(static_cast<std::size_t>(count));
      return tokens;
    }
    text += seedText;
  }
}

WiredMemoryMeasurement tune(const ModelContext& context, std::int64_t tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText, bool resetPeakMemory) {
  // Checked before begin, so a missing tokenizer leaves the peak counter untouched.
  if (!context.tokenizer) throw std::invalid_argument("WiredMemoryUtils: the context has no tokenizer");
  const Start start = begin(context, resetPeakMemory);
  const std::vector<TokenID> tokens = syntheticTokens(*context.tokenizer, tokenCount, seedText);
  const auto length = static_cast<std::int64_t>(tokens.size());
  const LMInput input(arrays::Array(tokens, {length}));
  return measure(input, tokenCount, context, parameters, start.weightBytes, start.active);
}

WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory) {
  const Start start = begin(context, resetPeakMemory);
  return measure(input, static_cast<std::int64_t>(input.text.tokens.size()), context, parameters, start.weightBytes,
                 start.active);
}

WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory) {
  if (!context.processor) throw std::invalid_argument("WiredMemoryUtils: the context has no input processor");
  // Preparation runs before the other overload resets the peak, so with resetPeakMemory a spike
  // while preparing is not counted.
  const LMInput input = context.processor->prepare(userInput);
  return tune(input, context, parameters, resetPeakMemory);
}

}  // namespace WiredMemoryUtils

}  // namespace LMCommon
