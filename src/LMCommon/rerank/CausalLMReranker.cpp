/*
 * Scores documents against a query with a language model, along two paths that both run inside the
 * model container. The causal path builds one prompt per document, orders the prompts by length,
 * runs them in batches and turns the last position's logits for two words into a score. The
 * listwise path puts the documents into a single prompt and leaves scoring to a model that
 * supports it. Causal scores return in the caller's document order, and a missing or non-finite
 * one fails the whole call.
 */
#include <LMCommon/rerank/CausalLMReranker.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/rerank/ListwiseRerankerModel.hpp>
#include <LMCommon/rerank/RerankerError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace LMCommon {

namespace {

const char* const defaultInstruction = "Given a web search query, retrieve relevant passages that answer the query";

// Sorting by length loses the caller's order, so `index` keeps the document's original place for
// writing its score back.
struct EncodedCausalDocument {
  std::size_t index;
  RerankerInput input;
};

// The vocabulary row of logits [rows, positions, V] at (row, position).
std::vector<float> hostRow(const arrays::Array& logits, std::int64_t row, std::int64_t position) {
  const std::int64_t vocabulary = logits.dim(2);
  // Slicing before the conversion means only one row of V values is copied to the host, not the
  // whole logits array.
  const arrays::Array picked = arrays::slice(logits, {row, position, 0}, {row + 1, position + 1, vocabulary});
  return picked.astype(arrays::Dtype::Float32).toVector<float>();
}

// The logits of the last position of one input, prefilled through a fresh
// cache in windows of the options' step size.
std::vector<float> lastPositionLogits(const RerankerInput& input, LanguageModel& model, std::int64_t windowSize) {
  GenerateParameters empty;
  LanguageModel::Caches cache = model.newCache(&empty);
  const LMInput prompt(
      arrays::Array(input.tokenIds, {static_cast<std::int64_t>(input.tokenIds.size())}, arrays::Dtype::Int32));
  // The result is either finished logits or the tokens still to be run, and the two branches below
  // bring both to logits.
  PrepareResult prepared = model.prepare(prompt, cache, std::nullopt, std::optional<std::int64_t>(windowSize));
  arrays::Array logits;
  if (auto* output = std::get_if<LMOutput>(&prepared.value)) {
    logits = output->logits;
  } else {
    const LMInput::Text& remaining = std::get<LMInput::Text>(prepared.value);
    // The model call takes a batch, so tokens of shape [n] become [1, n].
    const LMInput::Text batched(arrays::expandDims(remaining.tokens, 0), remaining.mask);
    logits = preparingCachesForLengths(cache, remaining.sequenceLengths(), [&] {
               return model.callAsFunction(batched, cache.empty() ? nullptr : &cache, std::nullopt);
             }).logits;
  }
  arrays::eval(logits);
  // The position comes from the logits' own length, not the prompt's, because after windowed
  // prefill they may cover only the tail of the prompt.
  return hostRow(logits, 0, logits.dim(1) - 1);
}

// Takes its arguments by value so that the coroutine frame owns them across suspensions. Awaiting
// the inner task here, instead of returning it, also keeps the local `reranker` alive while its
// member coroutine runs.
conc::Task<std::vector<double>> runCausalScores(ModelContext context, std::string query,
                                                std::vector<std::string> documents, std::string instruction,
                                                std::int64_t maxInputTokens, RerankExecutionOptions options) {
  const Qwen3RerankerInputProcessor processor(std::move(instruction));
  const CausalLMReranker reranker(*context.tokenizer, processor, maxInputTokens, options);
  co_return co_await reranker.scores(std::move(query), std::move(documents), *context.model);
}

conc::Task<std::vector<double>> runListwiseScores(ModelContext context, std::string query,
                                                  std::vector<std::string> documents,
                                                  std::optional<std::string> instruction, std::int64_t maxInputTokens,
                                                  RerankExecutionOptions options) {
  co_await conc::checkCancellation();
  auto* listwise = dynamic_cast<ListwiseRerankerModel*>(context.model.get());
  if (!listwise)
    throw RerankerError::unsupportedModel(context.model->typeName() + " does not expose listwise reranker scores.");
  const JinaRerankerInputProcessor processor(std::move(instruction));
  // The documents share one prompt, so the smaller of the two token limits applies to all of them
  // together.
  const RerankerInput input = processor.makeInput(query, documents, *context.tokenizer,
                                                  std::min(options.maxBatchTokens, maxInputTokens), options.truncation);
  co_return listwise->listwiseScores(input, static_cast<std::int64_t>(documents.size()));
}

}  // namespace

// Groups positions of `sortedLengths` greedily; a batch costs its longest length times its row
// count, as padding fills the shorter rows. With lengths 10, 20, 30, 100 and at most 8 rows and 60
// tokens, 20 joins 10 (20 * 2 = 40), 30 does not (30 * 3 = 90), and 100 stands alone, giving {0,
// 1}, {2}, {3}. Ascending input keeps padding low, but the limits hold in any order.
std::vector<std::vector<std::size_t>> makeRerankBatches(const std::vector<std::int64_t>& sortedLengths,
                                                        std::int64_t maxBatchSize, std::int64_t maxBatchTokens) {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> current;
  std::int64_t longest = 0;
  for (std::size_t i = 0; i < sortedLengths.size(); ++i) {
    const std::int64_t length = sortedLengths[i];
    const auto size = static_cast<std::int64_t>(current.size());
    // An empty batch accepts any length, so an input over the token limit still gets a batch of
    // its own and no empty batch is emitted.
    const bool joins =
        current.empty() || (size < maxBatchSize && std::max(longest, length) * (size + 1) <= maxBatchTokens);
    if (!joins) {
      batches.push_back(std::move(current));
      // A moved-from vector has an unspecified state; clearing it makes it empty for certain.
      current.clear();
      longest = 0;
    }
    current.push_back(i);
    longest = std::max(longest, length);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// Tries a direct vocabulary lookup first, then encoding. The word must end up as exactly one
// token, since the score reads a single logit for it.
TokenID CausalLMReranker::resolveClassifierTokenID(const std::string& word) const {
  if (auto id = tokenizer_.convertTokenToId(word)) return *id;
  const auto ids = tokenizer_.encode(word, false);
  if (ids.empty()) throw RerankerError::missingClassifierToken(word);
  if (ids.size() > 1) throw RerankerError::classifierTokenIsNotSingleToken(word, ids);
  return ids[0];
}

// Returns one score per input, in batch order. Inputs must not be empty, because the last token is
// read at length - 1. A lone input is prefilled in windows through a cache; several are padded and
// run in one pass without a cache.
std::vector<double> CausalLMReranker::scoreBatch(const std::vector<const RerankerInput*>& batch,
                                                 LanguageModel& model) const {
  const TokenID yes = resolveClassifierTokenID("yes");
  const TokenID no = resolveClassifierTokenID("no");
  std::vector<std::vector<float>> rows;
  if (batch.size() == 1) {
    rows.push_back(lastPositionLogits(*batch[0], model, options_.prefillStepSize));
  } else {
    std::int64_t longest = 0;
    for (const auto* input : batch) longest = std::max(longest, static_cast<std::int64_t>(input->tokenIds.size()));
    // Zeros after a row's last real token cannot reach it under the causal
    // mask, so no attention mask is needed.
    std::vector<std::int32_t> ids;
    for (const auto* input : batch) {
      for (auto id : input->tokenIds) ids.push_back(static_cast<std::int32_t>(id));
      // Pads the row just added to `longest`. For rows of 3 and 5 tokens, the first resize goes to
      // 3 + 5 - 3 = 5 and the second stays at 10.
      ids.resize(ids.size() + static_cast<std::size_t>(longest) - input->tokenIds.size(), 0);
    }
    const arrays::Array tokens(ids, {static_cast<std::int64_t>(batch.size()), longest});
    const arrays::Array logits = model.callAsFunction(LMInput::Text(tokens), nullptr, std::nullopt).logits;
    arrays::eval(logits);
    // Reads each row at its own last real token, not at the padded end: a 3-token row is read at
    // position 2.
    for (std::size_t k = 0; k < batch.size(); ++k)
      rows.push_back(
          hostRow(logits, static_cast<std::int64_t>(k), static_cast<std::int64_t>(batch[k]->tokenIds.size()) - 1));
  }
  std::vector<double> scores;
  for (const auto& row : rows) {
    // The logistic of the difference equals a softmax over just these two logits, so equal logits
    // give 0.5. `at` throws if an id lies outside the logits' width.
    const double d = static_cast<double>(row.at(static_cast<std::size_t>(yes))) -
                     static_cast<double>(row.at(static_cast<std::size_t>(no)));
    scores.push_back(logistic(d));
  }
  return scores;
}

// `model` is held by reference and must outlive the task. Cancellation is checked before each
// document and each batch, so a batch already started runs to its end.
conc::Task<std::vector<double>> CausalLMReranker::scores(std::string query, std::vector<std::string> documents,
                                                         LanguageModel& model) const {
  const std::int64_t limit = std::min(options_.maxBatchTokens, maxInputTokens_);
  std::vector<EncodedCausalDocument> encoded;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    co_await conc::checkCancellation();
    RerankerInput input = inputProcessor_.makeInput(query, documents[i], tokenizer_, limit, options_.truncation);
    if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
    encoded.push_back({i, std::move(input)});
  }
  // The stable sort keeps documents of equal length in the caller's order, so batches form the
  // same way for the same input.
  std::stable_sort(encoded.begin(), encoded.end(),
                   [](const auto& a, const auto& b) { return a.input.tokenIds.size() < b.input.tokenIds.size(); });
  std::vector<std::int64_t> lengths;
  for (const auto& document : encoded) lengths.push_back(static_cast<std::int64_t>(document.input.tokenIds.size()));

  std::vector<std::optional<double>> slots(documents.size());
  for (const auto& positions : makeRerankBatches(lengths, options_.maxBatchSize, options_.maxBatchTokens)) {
    co_await conc::checkCancellation();
    std::vector<const RerankerInput*> batch;
    // These pointers go into `encoded`, which must not grow or be reordered from here on.
    for (auto p : positions) batch.push_back(&encoded[p].input);
    const std::vector<double> batchScores = scoreBatch(batch, model);
    for (std::size_t j = 0; j < positions.size() && j < batchScores.size(); ++j)
      slots[encoded[positions[j]].index] = batchScores[j];
  }

  const auto filled = std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  std::vector<double> result;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // An unfilled slot means `scoreBatch` returned too few scores; throwing avoids shifting later
    // scores onto the wrong documents.
    if (!slots[i]) throw RerankerError::invalidScoreCount(static_cast<std::int64_t>(documents.size()), filled);
    if (!std::isfinite(*slots[i])) throw RerankerError::nonFiniteScore(static_cast<std::int64_t>(i), *slots[i]);
    result.push_back(*slots[i]);
  }
  co_return result;
}

// An empty document list returns before the container is entered.
conc::Task<std::vector<double>> rerankScores(ModelContainer& container, std::string query,
                                             std::vector<std::string> documents, std::optional<std::string> instruction,
                                             std::int64_t maxInputTokens, RerankExecutionOptions options) {
  if (documents.empty()) co_return std::vector<double>{};
  std::string chosen = instruction.value_or(defaultInstruction);
  // Capturing by reference works because this coroutine awaits the result, so its frame outlives
  // the lambda; the strings are moved into the inner coroutine's own parameters.
  co_return co_await container.perform([&](ModelContext& context) {
    return runCausalScores(context, std::move(query), std::move(documents), std::move(chosen), maxInputTokens, options);
  });
}

// Unlike `rerankScores`, a missing instruction is passed on as missing, with no default filled in
// here. The document count is checked before entering the container, and exactly `maxDocuments` is
// still accepted.
conc::Task<std::vector<double>> listwiseRerankScores(ModelContainer& container, std::string query,
                                                     std::vector<std::string> documents,
                                                     std::optional<std::string> instruction,
                                                     std::int64_t maxInputTokens, std::int64_t maxDocuments,
                                                     RerankExecutionOptions options) {
  if (documents.empty()) co_return std::vector<double>{};
  if (static_cast<std::int64_t>(documents.size()) > maxDocuments)
    throw RerankerError::tooManyDocuments(static_cast<std::int64_t>(documents.size()), maxDocuments);
  co_return co_await container.perform([&](ModelContext& context) {
    return runListwiseScores(context, std::move(query), std::move(documents), std::move(instruction), maxInputTokens,
                             options);
  });
}

}  // namespace LMCommon
