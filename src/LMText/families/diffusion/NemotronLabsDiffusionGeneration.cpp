// The greedy generation procedures of the Nemotron diffusion model. Every
// argument is checked before the first model pass; each call makes its own
// caches and keeps nothing afterwards.
#include <LMText/families/diffusion/NemotronLabsDiffusion.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace LMText {

using arrays::Array;

// The remainder goes to the first counts, so they sum to masked exactly: 32 masked over 5 steps
// gives 32 / 5 = 6 and 32 % 5 = 2, hence 7, 7, 6, 6, 6.
std::vector<std::int64_t> transferTokenCounts(std::int64_t masked, std::int64_t steps) {
  if (steps <= 0) throw std::invalid_argument("transferTokenCounts: the step count must be positive");
  if (masked < 0) throw std::invalid_argument("transferTokenCounts: the masked count must not be negative");
  std::vector<std::int64_t> counts(static_cast<std::size_t>(steps), masked / steps);
  for (std::int64_t i = 0; i < masked % steps; ++i) ++counts[static_cast<std::size_t>(i)];
  return counts;
}

namespace {

// Held as 64-bit values so that the comparisons below run in 64 bits, before anything is narrowed.
constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

// Guards the narrowing in tokenRow, where an id beyond 32 bits would otherwise turn into a
// different token without an error.
void requireInt32(std::int64_t value, const std::string& what) {
  if (value < int32Min || value > int32Max)
    throw std::invalid_argument(what + " " + std::to_string(value) + " is outside the 32-bit range");
}

// The checks every procedure makes before its first pass.
void checkCommonArguments(const std::string& procedure, const std::vector<std::int64_t>& prompt,
                          std::optional<std::int64_t> eosTokenId, std::int64_t maskTokenId, std::size_t layers) {
  // lastArgmax slices from L - 1 to L, so a pass needs at least one position.
  if (prompt.empty())
    throw std::invalid_argument(procedure + ": the prompt is empty; generation starts from its last position");
  for (std::int64_t token : prompt) requireInt32(token, procedure + ": the prompt token");
  if (eosTokenId) requireInt32(*eosTokenId, procedure + ": the end token id");
  requireInt32(maskTokenId, procedure + ": the mask token id");
  // generateSelfSpeculative reads caches[0], which an empty list does not have.
  if (layers == 0) throw std::invalid_argument(procedure + ": the model has no layers, so its cache list is empty");
}

// Builds a [1, end - begin] input from the half-open range [begin, end). The ids are narrowed to
// 32 bits unchecked here; checkCommonArguments has already tested those supplied by the caller.
Array tokenRow(const std::vector<std::int64_t>& tokens, std::size_t begin, std::size_t end) {
  std::vector<std::int32_t> narrow(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(end));
  const auto n = static_cast<std::int64_t>(narrow.size());
  return Array(narrow, {1, n});
}

Array tokenRow(const std::vector<std::int64_t>& tokens) { return tokenRow(tokens, 0, tokens.size()); }

// Forces the logits and the caches' contents in one evaluation.
void evaluate(const Array& logits, const LMCommon::LanguageModel::Caches& caches) {
  // The next pass builds on the cache arrays, so they are evaluated along with the logits instead
  // of leaving their pending work to later passes.
  std::vector<Array> arrays{logits};
  for (const auto& cache : caches)
    for (Array& part : cache->innerState()) arrays.push_back(std::move(part));
  arrays::eval(arrays);
}

// Row 0 of logits [1, L, V] on the host: L rows of V float32 values.
struct LogitRows {
  std::vector<float> values;
  std::size_t vocabulary = 0;
  std::size_t rows() const { return vocabulary ? values.size() / vocabulary : 0; }
  // Points into values, so it is valid only while this object lives. The index is not checked;
  // with a vocabulary of 5, row 2 starts at value 10.
  const float* row(std::size_t i) const { return values.data() + i * vocabulary; }
};

LogitRows logitRows(const Array& logits) {
  LogitRows out;
  out.vocabulary = static_cast<std::size_t>(logits.dim(2));
  out.values = arrays::astype(arrays::sliceAxis(logits, 0, 0, 1), arrays::Dtype::Float32).toVector<float>();
  return out;
}

// The first index of the greatest value, as argmax picks it.
std::int64_t argmaxOf(const float* row, std::size_t n) {
  // max_element keeps the earliest of equal values, so ties go to the lowest token id.
  return static_cast<std::int64_t>(std::max_element(row, row + n) - row);
}

// The highest softmax probability: exp(max - logsumexp).
float topProbability(const float* row, std::size_t n) {
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the total is
  // at least 1. For logits 2, 1, 0 the total is 1 + 0.368 + 0.135 = 1.503 and the result about
  // 0.665. The row must not be empty, since the maximum is dereferenced.
  const double top = *std::max_element(row, row + n);
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) total += std::exp(static_cast<double>(row[i]) - top);
  return static_cast<float>(1.0 / total);
}

// The argmax of the last position of logits [1, L, V].
std::int64_t lastArgmax(const Array& logits) {
  const std::int64_t L = logits.dim(1);
  // Slicing before the copy to the host moves V values instead of L * V.
  const LogitRows last = logitRows(arrays::sliceAxis(logits, 1, L - 1, L));
  return argmaxOf(last.row(0), last.vocabulary);
}

void trimAll(const LMCommon::LanguageModel::Caches& caches, std::int64_t n) {
  for (const auto& cache : caches) cache->trim(n);
}

}  // namespace

// Keeps the adapters in whatever state the caller left them. Each loop turn reads a token from the
// latest logits, then feeds it back to get the next ones. Three new tokens without an end token
// cost 4 passes; if the third is the end token, 3.
DiffusionGenerationResult NemotronLabsDiffusionModel::generateAutoregressive(const std::vector<std::int64_t>& prompt,
                                                                             std::int64_t maxNewTokens,
                                                                             std::optional<std::int64_t> eosTokenId) {
  const std::string name = "generateAutoregressive";
  checkCommonArguments(name, prompt, eosTokenId, configuration_.maskTokenId, kvHeads_.size());
  if (maxNewTokens < 0) throw std::invalid_argument(name + ": maxNewTokens must not be negative");

  Caches caches = makeGenerationCache();
  Array logits = callAsFunction(tokenRow(prompt), &caches);
  evaluate(logits, caches);
  DiffusionGenerationResult result{prompt, 1};
  for (std::int64_t i = 0; i < maxNewTokens; ++i) {
    const std::int64_t next = lastArgmax(logits);
    result.tokens.push_back(next);
    // The end token stays in the result but is not run through the model.
    if (eosTokenId && next == *eosTokenId) break;
    logits = callAsFunction(tokenRow({next}), &caches);
    evaluate(logits, caches);
    ++result.nfe;
  }
  return result;
}

DiffusionGenerationResult NemotronLabsDiffusionModel::generateBlockDiffusion(
    const std::vector<std::int64_t>& prompt, std::int64_t generationLength, std::int64_t blockLength,
    std::optional<float> threshold, std::optional<std::int64_t> eosTokenId, const DiffusionStepCallback& onStep) {
  const std::string name = "generateBlockDiffusion";
  checkCommonArguments(name, prompt, eosTokenId, configuration_.maskTokenId, kvHeads_.size());
  // Must come before the next check, which divides by the block length.
  if (blockLength <= 0) throw std::invalid_argument(name + ": the block length must be positive");
  if (generationLength < 0 || generationLength % blockLength != 0)
    throw std::invalid_argument(name + ": the generation length " + std::to_string(generationLength) +
                                " is not a non-negative multiple of the block length " + std::to_string(blockLength));
  // Positions are 32-bit in the model.
  if (generationLength > int32Max - static_cast<std::int64_t>(prompt.size()))
    throw std::invalid_argument(name + ": the prompt and the generation length exceed the 32-bit position range");

  const std::int64_t mask = configuration_.maskTokenId;
  const std::size_t P = prompt.size(), B = static_cast<std::size_t>(blockLength);
  // A threshold of zero or below counts as no threshold and selects the schedule.
  const bool thresholdInForce = threshold && *threshold > 0;
  std::vector<std::int64_t> x = prompt;
  Caches caches = makeGenerationCache();
  // Only the cache contents matter here; the first block is predicted by the bidirectional passes,
  // so these logits are dropped.
  evaluate(callAsFunction(tokenRow(x), &caches), caches);
  std::int64_t nfe = 1;

  for (std::int64_t block = 0; block < generationLength / blockLength; ++block) {
    const std::size_t start = x.size();
    x.resize(start + B, mask);
    // The block has just been filled with masks, so the count equals blockLength and every entry
    // is 1: one position per pass. Without a threshold or end token, 8 positions in blocks of 4
    // take 1 + 2 * (4 + 1) = 11 passes.
    const std::vector<std::int64_t> schedule =
        transferTokenCounts(std::count(x.begin() + static_cast<std::ptrdiff_t>(start), x.end(), mask), blockLength);
    for (std::size_t step = 0; step < B; ++step) {
      // Masked positions are recognised by value, so one that was given the mask id as its
      // prediction is listed again. The limit of B steps bounds the loop in that case too.
      std::vector<std::size_t> masked;
      for (std::size_t j = 0; j < B; ++j)
        if (x[start + j] == mask) masked.push_back(j);
      if (masked.empty()) break;

      // Only the block is fed in; the prompt and earlier blocks come from the caches.
      const Array logits = bidirectionalLogits(tokenRow(x, start, start + B), &caches);
      evaluate(logits, caches);
      const LogitRows rows = logitRows(logits);
      struct Candidate {
        std::size_t position;
        float confidence;
        std::int64_t token;
      };
      std::vector<Candidate> candidates;
      for (std::size_t j : masked) {
        const float* row = rows.row(j);
        const std::int64_t token = argmaxOf(row, rows.vocabulary);
        // With a threshold this is a probability; without one it is the raw top logit, which
        // serves only to rank positions and must not be compared with a threshold.
        const float confidence =
            thresholdInForce ? topProbability(row, rows.vocabulary) : row[static_cast<std::size_t>(token)];
        candidates.push_back({j, confidence, token});
      }
      std::vector<Candidate> chosen;
      if (thresholdInForce) {
        for (const Candidate& c : candidates)
          if (c.confidence >= *threshold) chosen.push_back(c);
        // Guarantees that each pass fills at least one position even when none reaches the
        // threshold.
        if (chosen.empty())
          chosen.push_back(*std::max_element(candidates.begin(), candidates.end(),
                                             [](const auto& a, const auto& b) { return a.confidence < b.confidence; }));
      } else {
        // Stable, so among equal confidences the earlier position is filled first: with 4.1, 7.0,
        // 7.0 and one to take, position 1 wins.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
        const auto take = std::min<std::size_t>(static_cast<std::size_t>(schedule[step]), candidates.size());
        chosen.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take));
      }
      for (const Candidate& c : chosen) x[start + c.position] = c.token;
      // Removes the B entries this pass appended. They were computed from a partly masked block
      // and would otherwise be seen as context by the next pass.
      trimAll(caches, blockLength);
      ++nfe;
      if (onStep) onStep(x, nfe);

      if (eosTokenId) {
        const auto blockBegin = x.begin() + static_cast<std::ptrdiff_t>(start);
        const auto end = std::find(blockBegin, x.end(), *eosTokenId);
        // Stops early once no mask precedes the first end token, as the result is cut there
        // anyway. With E as the end token, [7, E, mask, mask] stops while [mask, E, 4, 4]
        // continues.
        if (end != x.end() && std::find(blockBegin, end, mask) == end) break;
      }
    }
    // Appends the finished block to the caches, this time to stay, as context for the blocks after
    // it.
    evaluate(callAsFunction(tokenRow(x, start, start + B), &caches), caches);
    ++nfe;
    if (eosTokenId) {
      // The search starts after the prompt, so an end token inside the prompt does not end
      // generation.
      const auto end = std::find(x.begin() + static_cast<std::ptrdiff_t>(P), x.end(), *eosTokenId);
      if (end != x.end()) return {std::vector<std::int64_t>(x.begin(), end + 1), nfe};
    }
  }
  return {x, nfe};
}

// Each round drafts, verifies and trims. Between rounds the caches hold the prompt and all output
// except the newest token, last, which opens the next draft. Every token kept is the verifier's
// own argmax; the draft only decides how many one pass can yield.
DiffusionGenerationResult NemotronLabsDiffusionModel::generateSelfSpeculative(
    const std::vector<std::int64_t>& prompt, std::int64_t maxNewTokens, std::int64_t draftLength,
    std::optional<std::int64_t> eosTokenId, const DiffusionStepCallback& onStep, float threshold) {
  const std::string name = "generateSelfSpeculative";
  checkCommonArguments(name, prompt, eosTokenId, configuration_.maskTokenId, kvHeads_.size());
  if (maxNewTokens < 0) throw std::invalid_argument(name + ": maxNewTokens must not be negative");
  if (draftLength < 1) throw std::invalid_argument(name + ": the draft length must be at least 1");
  if (draftLength > int32Max) throw std::invalid_argument(name + ": the draft length exceeds the 32-bit range");

  const std::int64_t mask = configuration_.maskTokenId;
  const std::size_t D = static_cast<std::size_t>(draftLength);
  Caches caches = makeGenerationCache();
  // The adapters are off whenever the call ends, by a return or a throw.
  struct AdaptersOff {
    NemotronLabsDiffusionModel& model;
    ~AdaptersOff() { model.setLoRAEnabled(false); }
  } adaptersOff{*this};
  // The prefill must run without adapters, because its cache entries serve the verifier as well.
  setLoRAEnabled(false);
  const Array prefill = callAsFunction(tokenRow(prompt), &caches);
  evaluate(prefill, caches);
  std::int64_t nfe = 1;
  std::int64_t last = lastArgmax(prefill);
  std::vector<std::int64_t> output{last};
  auto withPrompt = [&prompt](const std::vector<std::int64_t>& tokens) {
    std::vector<std::int64_t> all = prompt;
    all.insert(all.end(), tokens.begin(), tokens.end());
    return all;
  };
  if (onStep) onStep(withPrompt(output), nfe);
  if (eosTokenId && last == *eosTokenId) return {withPrompt(output), nfe};

  // The prefill has already produced one token, so a limit of 1 needs no drafting.
  if (maxNewTokens >= 2) {
    std::int64_t generated = 1;
    while (true) {
      // The number of positions cached before this round, from which the trim after verification
      // is worked out.
      const std::int64_t base = caches[0]->offset();
      std::vector<std::int64_t> draft(D, mask);
      // The first slot is a known token, leaving D - 1 to fill. With a draft length of 1 nothing
      // is open, and each round is a plain one-token causal step.
      draft[0] = last;
      // Which positions are still to fill: tracked apart from the values, so
      // a prediction that happens to be the mask token still fills its
      // position and the drafting ends.
      std::vector<bool> open(D, true);
      open[0] = false;
      setLoRAEnabled(true);
      while (std::find(open.begin(), open.end(), true) != open.end()) {
        const Array logits = bidirectionalLogits(tokenRow(draft), &caches);
        evaluate(logits, caches);
        ++nfe;
        const LogitRows rows = logitRows(logits);
        // Drops the entries made with the adapters on, so that neither the next drafting pass nor
        // the verifier reads them.
        trimAll(caches, draftLength);
        // Without a positive threshold one pass fills every open position, and the loop condition
        // then ends the drafting.
        if (!(threshold > 0)) {
          for (std::size_t j = 0; j < D; ++j)
            if (open[j]) {
              draft[j] = argmaxOf(rows.row(j), rows.vocabulary);
              open[j] = false;
            }
          continue;
        }
        std::vector<std::size_t> confident;
        std::size_t best = D;
        float bestConfidence = -1;
        for (std::size_t j = 0; j < D; ++j) {
          if (!open[j]) continue;
          const float confidence = topProbability(rows.row(j), rows.vocabulary);
          if (confidence >= threshold) confident.push_back(j);
          // best == D means no open position has been seen yet, so the first one is taken whatever
          // its confidence. This fallback fills at least one position per pass, which limits
          // drafting to D - 1 passes.
          if (best == D || confidence > bestConfidence) {
            best = j;
            bestConfidence = confidence;
          }
        }
        if (confident.empty()) confident.push_back(best);
        for (std::size_t j : confident) {
          draft[j] = argmaxOf(rows.row(j), rows.vocabulary);
          open[j] = false;
        }
      }
      setLoRAEnabled(false);

      // Row i predicts the token that follows draft[0..i], so v[i] is compared with draft[i + 1].
      const Array verified = callAsFunction(tokenRow(draft), &caches);
      evaluate(verified, caches);
      ++nfe;
      const LogitRows rows = logitRows(verified);
      std::vector<std::int64_t> v;
      for (std::size_t i = 0; i < D; ++i) v.push_back(argmaxOf(rows.row(i), rows.vocabulary));
      // d counts the drafted tokens the verifier agrees with. For draft 5, 8, 3, 9 and v 8, 3, 7,
      // 2, d is 2 and 8, 3, 7 are accepted: two confirmed and the verifier's correction. If all
      // agree, d is D - 1 and D tokens are accepted.
      std::size_t d = 0;
      while (d + 1 < D && v[d] == draft[d + 1]) ++d;
      std::vector<std::int64_t> accepted(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(d + 1));
      const auto c = static_cast<std::int64_t>(accepted.size());
      generated += c;
      // Keeps last and the confirmed draft tokens, and drops the rejected ones. In the example
      // above with base 10, the pass leaves 14 entries and the trim 13; the 7 is not cached and
      // becomes last.
      for (const auto& cache : caches)
        if (cache->offset() > base + c) cache->trim(cache->offset() - (base + c));
      last = v[d];

      if (eosTokenId) {
        const auto end = std::find(accepted.begin(), accepted.end(), *eosTokenId);
        if (end != accepted.end()) {
          // Tokens accepted after the end token are discarded.
          output.insert(output.end(), accepted.begin(), end + 1);
          if (onStep) onStep(withPrompt(output), nfe);
          break;
        }
      }
      output.insert(output.end(), accepted.begin(), accepted.end());
      if (onStep) onStep(withPrompt(output), nfe);
      if (generated >= maxNewTokens) break;
    }
  }
  // A round may overshoot the limit: with 9 of 10 tokens generated and 4 accepted, output holds 13
  // and is cut to 10. The callback may therefore have seen more tokens than are returned.
  output.resize(std::min<std::size_t>(output.size(), static_cast<std::size_t>(maxNewTokens)));
  return {withPrompt(output), nfe};
}

}  // namespace LMText
