/*
 * Generates text under a grammar by greedy choice. The prompt is run through the model first; each
 * step then adds the grammar mask and any biases to the last position's logits, takes the highest
 * score, commits it to the constraint and emits its text. The token and those the grammar forced
 * after it are fed back to the model before the next mask is asked for. Constraint, model cache
 * and token count have to advance together, which fixes the order inside the loop. A run ends by
 * grammar, stop token, callback, budget or cancellation.
 */
#include <MLXGuidedGeneration/GuidedGenerationLoop.hpp>

#include <MLXGuidedGeneration/GuidedGenerationDiagnosticSink.hpp>
#include <MLXGuidedGeneration/TokenBiases.hpp>

#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace MLXGuidedGeneration {

namespace {

constexpr const char* logCategory = "GuidedGenerationLoop";
// A finite penalty, unlike the mask's minus infinity: a penalized token still beats a forbidden
// one, so the grammar holds even when every allowed token is pushed down.
constexpr float pushedDown = -10000.0f;

void logLine(const std::string& line) { LMCommon::runtimeLog(LMCommon::LogLevel::info, logCategory, line); }

template <class... Values>
std::string formatted(const char* format, Values... values) {
  // The first pass only measures. The extra byte is room for the terminator snprintf writes and is
  // popped afterwards: "%ld" with 42 measures 2, allocates 3 and returns 2 characters. A
  // formatting error counts as length 0.
  const int length = std::snprintf(nullptr, 0, format, values...);
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, values...);
  text.pop_back();
  return text;
}

// The first `count` characters of the text.
std::string leadingCharacters(const std::string& text, std::size_t count) {
  // Steps by whole characters so the cut does not split one: two characters of "héllo" end at byte
  // 3, since é takes two bytes.
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += textcoding::decodeUTF8At(text, end).length;
  return text.substr(0, end);
}

// The last position's logits as float32 values.
std::vector<float> lastLogits(const arrays::Array& logits) {
  // Keeps the tail of the flattened array: shape {1, 5, 32000} gives 160000 values, of which the
  // last 32000 are the newest position. This relies on a batch of one.
  const std::int64_t width = logits.shape().back();
  const std::vector<float> all = arrays::astype(logits, arrays::Dtype::Float32).toVector<float>();
  return std::vector<float>(all.end() - width, all.end());
}

// The strict comparison keeps the lower id on a tie, which makes the choice repeatable.
std::int32_t highest(const std::vector<float>& scores) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = i;
  return static_cast<std::int32_t>(best);
}

// A float array as `width` values: zeros past its end, cut beyond it.
std::vector<float> widened(const arrays::Array& bias, std::size_t width) {
  std::vector<float> values = arrays::astype(bias, arrays::Dtype::Float32).toVector<float>();
  values.resize(width, 0.0f);
  return values;
}

// `vector` has one entry per logit, 0 for an allowed token and minus infinity for a forbidden one,
// ready to be added to the scores.
struct StepMask {
  MaskResult result;
  std::vector<float> vector;  // empty when the mask need not be applied
};

StepMask nextMask(GrammarConstraint& constraint, std::size_t width, std::int32_t grammarVocabSize) {
  StepMask step{constraint.nextMask(), {}};
  if (!step.result.needsApply) return step;
  step.vector.assign(width, -std::numeric_limits<float>::infinity());
  // Logits may be wider than the grammar's vocabulary. With width 32064 and vocabulary 32000, the
  // last 64 ids stay at minus infinity and cannot be chosen.
  const std::size_t allowed = std::min<std::size_t>(width, static_cast<std::size_t>(std::max(grammarVocabSize, 0)));
  for (std::size_t i = 0; i < allowed; ++i) {
    const std::size_t word = i / 32;
    // Token 37 is bit 5 of word 1. The cast to unsigned keeps the shift free of sign extension
    // when bit 31 is set.
    if (word < step.result.mask.size() && (static_cast<std::uint32_t>(step.result.mask[word]) >> (i % 32)) & 1u)
      step.vector[i] = 0.0f;
  }
  return step;
}

}  // namespace

std::string maskHash(const std::vector<std::int32_t>& mask, std::int32_t grammarVocabSize) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Rounds up to whole words, so a vocabulary of 33 hashes 2. The sum is done in 64 bits so a
  // vocabulary near the int32 limit cannot overflow, and a negative one hashes no words.
  const std::size_t words = std::min(
      mask.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, (std::int64_t{grammarVocabSize} + 31) / 32)));
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = static_cast<std::uint32_t>(mask[w]);
    // Bytes are taken by shifting, low byte first, so the hash does not depend on the machine's
    // byte order. The unsigned multiplication below wraps by definition.
    for (int b = 0; b < 4; ++b) {
      hash ^= (word >> (8 * b)) & 0xFFu;
      hash *= 0x100000001b3ULL;
    }
  }
  return formatted("%016" PRIX64, hash);
}

// Arguments come by value because a coroutine may still be running after the caller's own objects
// are gone. A budget of zero or less still runs the prefill, then throws incompleteOutput.
conc::Task<void> GuidedGenerationLoop::run(LMCommon::LMInput input, LMCommon::ModelContext context,
                                           std::shared_ptr<GrammarConstraint> constraint, std::int64_t tokenBudget,
                                           std::int32_t grammarVocabSize, GuidedGenerationCacheSettings cacheSettings,
                                           std::int64_t closingWindow, std::int64_t forcedClosingWindow,
                                           std::optional<arrays::Array> closingBias,
                                           std::optional<arrays::Array> whitespaceBias,
                                           std::set<std::int32_t> whitespaceTokenIDs, bool diagnostics,
                                           std::optional<std::int64_t> prefillWindow, TextCallback onText) {
  const conc::CancellationToken task = co_await conc::currentToken();
  // Null when no sink is bound to the task, hence the check before each use.
  const std::shared_ptr<GuidedGenerationDiagnosticSink> sink =
      co_await GuidedGenerationDiagnosticSink::current().current();
  LMCommon::LanguageModel& model = *context.model;
  const std::shared_ptr<LMCommon::Tokenizer> tokenizer = context.tokenizer;

  // The caches and their plan; the sampler settings are not used.
  LMCommon::GenerateParameters parameters;
  parameters.maxTokens = std::nullopt;
  parameters.kvCache = cacheSettings.kvCache;
  parameters.kvBits = cacheSettings.kvBits;
  parameters.kvGroupSize = cacheSettings.kvGroupSize;
  parameters.quantizedKVStart = cacheSettings.quantizedKVStart;
  const LMCommon::KVCachePlan plan = LMCommon::kvCachePlan(parameters);
  LMCommon::KVCacheStorage storage(model.newCache(&parameters), plan);
  storage.beginRequest(plan);

  // Stop ids come from the configuration, the tokenizer and the extra stop texts; a text the
  // tokenizer has no id for is ignored, and the set removes duplicates.
  std::set<std::int64_t> stopIDs(context.configuration.eosTokenIds.begin(), context.configuration.eosTokenIds.end());
  if (auto eos = tokenizer->eosTokenId()) stopIDs.insert(*eos);
  for (const std::string& text : context.configuration.extraEOSTokens)
    if (auto id = tokenizer->convertTokenToId(text)) stopIDs.insert(*id);
  const std::optional<LMCommon::TokenID> unknownID = tokenizer->unknownTokenId();

  // Prefill.
  const std::int64_t promptLength = input.text.tokens.shape().empty() ? 0 : input.text.tokens.shape().back();
  std::optional<LMCommon::LMOutput::State> state;
  arrays::Array logits;
  {
    LMCommon::LanguageModel::Caches caches = storage.cache();
    LMCommon::PrepareResult prepared = model.prepare(input, caches, std::nullopt, prefillWindow);
    // The model either consumed the whole prompt and returned logits, or left a tail for one more
    // call. Both branches advance the storage by the prompt length in total: for 1000 tokens with
    // 200 left, 800 and then 200.
    if (auto* output = std::get_if<LMCommon::LMOutput>(&prepared.value)) {
      logits = output->logits;
      state = output->state;
      storage.advance(promptLength);
    } else {
      const auto& left = std::get<LMCommon::LMInput::Text>(prepared.value);
      const std::int64_t leftCount = left.tokens.shape().empty() ? 0 : left.tokens.shape().back();
      storage.advance(promptLength - leftCount);
      // A one-dimensional tail gets a batch axis, the shape the later single-token calls use as
      // well.
      const LMCommon::LMInput::Text batched(left.tokens.ndim() == 1 ? arrays::expandDims(left.tokens, 0) : left.tokens,
                                            left.mask);
      LMCommon::LMOutput first = model.callAsFunction(batched, &caches, state);
      logits = first.logits;
      state = std::move(first.state);
      storage.advance(leftCount);
    }
  }
  storage.applyConfiguration(plan);

  LMCommon::NaiveStreamingDetokenizer detokenizer(tokenizer);
  std::string buffer;
  std::int64_t count = 0;
  WhitespaceRunTracker tracker(3, whitespaceTokenIDs);
  std::vector<float> closing, stopSuppression;
  if (closingBias) {
    closing = arrays::astype(*closingBias, arrays::Dtype::Float32).toVector<float>();
    // Same length as the closing bias, with the penalty at each stop id that fits. It is used only
    // in the forced window, where it steers the ending toward closing tokens and away from a stop
    // token.
    stopSuppression.assign(closing.size(), 0.0f);
    for (std::int64_t id : stopIDs)
      if (id >= 0 && static_cast<std::size_t>(id) < closing.size())
        stopSuppression[static_cast<std::size_t>(id)] = pushedDown;
  }
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };

  std::vector<float> last = lastLogits(logits);
  // Fixed by the first logits; later masks and score loops reuse it, so each model call has to
  // return the same width.
  const std::size_t width = last.size();
  StepMask mask = nextMask(*constraint, width, grammarVocabSize);
  bool complete = false;

  // Feeds one token to the detokenizer and the callback; false when the
  // callback asks to stop.
  auto emit = [&](std::int32_t token) {
    detokenizer.append(token);
    // A token that yields no text yet is not an error: the callback is skipped and the run goes
    // on.
    if (auto text = detokenizer.next()) {
      buffer += *text;
      if (onText && !onText(*text)) return false;
    }
    return true;
  };

  while (count < tokenBudget) {
    // Cancellation leaves by exception, so no outcome is recorded in the sink.
    if (task.isCancelled()) throw conc::CancellationError{};
    if (diagnostics)
      logLine("[Diag] token=" + std::to_string(count) + " isStop=" + (mask.result.isTerminated ? "T" : "F") +
              " maskHash=" + (mask.result.needsApply ? "0x" + maskHash(mask.result.mask, grammarVocabSize) : "nil"));
    // Checked before choosing, because a finished grammar has nothing left to accept.
    if (mask.result.isTerminated) {
      complete = true;
      if (diagnostics)
        logLine(formatted("[GuidedGen] Stop reason: mask.isTerminated at token %ld", static_cast<long>(count)));
      break;
    }

    std::int32_t token;
    if (mask.result.needsApply) {
      std::vector<float> scores = last;
      for (std::size_t i = 0; i < width; ++i) scores[i] += mask.vector[i];
      if (closingBias) {
        // The forced window wins where both apply. With a budget of 100, a closing window of 30
        // and a forced window of 10, counts 70 to 89 get the plain bias and 90 to 99 the forced
        // one. A window of 0 never opens, as the count stays below the budget here.
        const bool forced = forcedClosingWindow > 0 && count >= tokenBudget - forcedClosingWindow;
        const bool closingPhase = count >= tokenBudget - closingWindow;
        if (forced) {
          // Tokens with a positive closing bias keep their score and the others drop by 10000;
          // stop ids drop by another 10000. Masked tokens stay at minus infinity throughout.
          for (std::size_t i = 0; i < width && i < closing.size(); ++i)
            scores[i] += (closing[i] > 0 ? 0.0f : pushedDown) + stopSuppression[i];
        } else if (closingPhase) {
          for (std::size_t i = 0; i < width && i < closing.size(); ++i) scores[i] += closing[i];
        }
      }
      if (whitespaceBias && tracker.biasActive()) {
        const std::vector<float> spaces = widened(*whitespaceBias, width);
        for (std::size_t i = 0; i < width; ++i) scores[i] += spaces[i];
      }
      token = highest(scores);
      if (whitespaceBias) tracker.record(token);
      // Ends the run before commit and emit, so the stop token is neither counted, recorded in the
      // sink nor added to the text.
      if ((unknownID && token == *unknownID) || stopIDs.count(token)) {
        complete = true;
        if (diagnostics)
          logLine(formatted("[GuidedGen] Stop reason: EOS/unk tokenId=%ld at token %ld", static_cast<long>(token),
                            static_cast<long>(count)));
        break;
      }
    } else {
      token = highest(last);
      if (whitespaceBias) tracker.record(token);
    }

    // Comes before emit, so a token the grammar refuses throws without reaching the callback. On
    // return the constraint has also accepted the forced tokens in `committed`.
    const CommitResult committed = constraint->commit(token);
    if (sink) sink->recordSampled(token);
    // A stop asked for by the callback leaves this token uncounted, and the run returns normally
    // instead of throwing.
    if (!emit(token)) break;
    ++count;
    if (count % 50 == 0)
      logLine(formatted("[GuidedGen] token=%ld elapsed=%lldms text=%s", static_cast<long>(count), elapsed(),
                        leadingCharacters(buffer, 200).c_str()));
    if (committed.isTerminated) {
      complete = true;
      if (diagnostics)
        logLine(formatted("[GuidedGen] Stop reason: commitResult.isTerminated at token %ld", static_cast<long>(count)));
      break;
    }

    // Collects what was emitted in this step but is not in the model's cache yet.
    std::vector<std::int32_t> evaluated{token};
    bool stopped = false;
    for (std::int32_t forcedToken : committed.tokens) {
      // Forced tokens use up budget too: at count 98 of 100 with four forced, two are emitted and
      // the run stops.
      if (count >= tokenBudget) {
        stopped = true;
        break;
      }
      if (sink) sink->recordFastForward(forcedToken);
      if (!emit(forcedToken)) {
        stopped = true;
        break;
      }
      ++count;
      evaluated.push_back(forcedToken);
    }
    // Leaves before the model is called, since no further token would be chosen from its logits.
    if (stopped || count >= tokenBudget) break;

    LMCommon::LanguageModel::Caches caches = storage.cache();
    // Each token is run alone and hands its state to the next. Skipping a forced one would leave
    // the cache behind the text; only the last token's logits are used for the coming choice.
    for (std::int32_t step : evaluated) {
      LMCommon::LMOutput output = model.callAsFunction(
          LMCommon::LMInput::Text(arrays::Array(std::vector<std::int32_t>{step}, {1, 1})), &caches, state);
      logits = output.logits;
      state = std::move(output.state);
      storage.advance(1);
    }
    storage.applyDueConversions(plan);
    last = lastLogits(logits);
    // Asked for after the commit and the model calls, so mask and logits describe the same next
    // position.
    mask = nextMask(*constraint, width, grammarVocabSize);
  }

  logLine(formatted("[GuidedGen] done tokens=%ld elapsed=%lldms", static_cast<long>(count), elapsed()));
  if (sink) sink->recordOutcome(complete, count);
  // Thrown only when the budget ran out before a proper end, and after the outcome was recorded,
  // so a sink still shows the incomplete run.
  if (!complete && count >= tokenBudget) throw GuidedGenerationError::incompleteOutput();
}

}  // namespace MLXGuidedGeneration
