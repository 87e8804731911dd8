/*
 * Scores query-document pairs with a loaded encoder model and gives the scores back in the order
 * of the request. rerankScores hands the request to the container, whose turn runs scoreDocuments:
 * every pair is encoded before the first batch runs, so a pair that cannot be encoded fails the
 * request before any model work. Each encoded pair carries its document index through sorting and
 * batching, and that index decides where its score is stored. Failures are thrown, never returned
 * as partial lists. rerankScoreKind asks the same model what kind of score it gives, without
 * running it.
 */
#include <LMEmbedders/EncoderReranker.hpp>

#include <LMCommon/rerank/CausalLMReranker.hpp>
#include <LMCommon/rerank/RerankerError.hpp>
#include <LMCommon/rerank/RerankerInputProcessor.hpp>

#include <arrays/Arrays.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace LMEmbedders {

using LMCommon::RerankerError;

namespace {

// Used for error texts: "LMEmbedders::EmbeddingGemma" becomes "EmbeddingGemma". The demangled
// buffer is allocated with malloc and belongs to the caller, hence the free; when demangling
// fails, the mangled name is used.
std::string unqualifiedTypeName(const EmbeddingModel& model) {
  int status = 0;
  char* raw = abi::__cxa_demangle(typeid(model).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(model).name();
  std::free(raw);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

RerankerError classOutOfBounds(std::int64_t index, std::int64_t labels) {
  return RerankerError::unsupportedModel("Reranker class index " + std::to_string(index) + " is out of bounds for " +
                                         std::to_string(labels) + " labels.");
}

// Ties an encoded pair to its place in the request, which the sort by length would otherwise lose.
struct EncodedDocument {
  std::size_t index;
  LMCommon::RerankerInput input;
};

// The run of rerankScores inside the container's turn.
std::vector<double> scoreDocuments(EmbeddingModel& model, const LMCommon::Tokenizer& tokenizer,
                                   const std::string& query, const std::vector<std::string>& documents,
                                   const LMCommon::RerankExecutionOptions& options,
                                   const conc::CancellationToken& cancellation) {
  auto* reranker = dynamic_cast<RerankerModel*>(&model);
  if (!reranker)
    throw RerankerError::unsupportedModel(unqualifiedTypeName(model) + " does not expose reranker logits.");
  const EncoderRerankerModelConfiguration configuration = reranker->rerankerConfiguration();
  // Checked before any tokenizing, since without a policy no logit row could become a score.
  if (!configuration.scorePolicy)
    throw RerankerError::unsupportedModel(
        "Unable to identify the positive class for this encoder reranker. Provide id2label or label2id metadata in "
        "config.json.");

  std::unique_ptr<LMCommon::RerankerInputProcessor> encoder;
  if (configuration.inputKind == EncoderRerankerModelConfiguration::InputKind::xlmRoberta)
    encoder = std::make_unique<LMCommon::XLMRobertaRerankerInputProcessor>();
  else
    encoder = std::make_unique<LMCommon::BERTRerankerInputProcessor>();

  // The smallest of up to three limits applies to each pair: a batch budget of 8192, an input
  // limit of 512 and 514 positions give 512. Starting from the batch budget keeps a single pair
  // from being allowed more tokens than a whole batch.
  std::int64_t limit = options.maxBatchTokens;
  if (configuration.maxInputTokens) limit = std::min(limit, *configuration.maxInputTokens);
  if (auto positions = model.maxPositionEmbeddings()) limit = std::min(limit, *positions);

  std::vector<EncodedDocument> encoded;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // Cancellation is noticed between documents here and between batches below, not during a
    // forward pass.
    cancellation.throwIfCancelled();
    LMCommon::RerankerInput input = encoder->makeInput(query, documents[i], tokenizer, limit, options.truncation);
    if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
    encoded.push_back({i, std::move(input)});
  }
  // Neighbours of similar length share a batch, so less padding is computed. Lengths 40, 10, 12
  // are sorted to 10, 12, 40 with document indices 1, 2, 0; equal lengths keep request order.
  std::stable_sort(encoded.begin(), encoded.end(),
                   [](const auto& a, const auto& b) { return a.input.tokenIds.size() < b.input.tokenIds.size(); });
  std::vector<std::int64_t> lengths;
  for (const auto& document : encoded) lengths.push_back(static_cast<std::int64_t>(document.input.tokenIds.size()));

  // Slots are in request order, and an empty one means that no batch has covered the document.
  std::vector<std::optional<double>> scores(documents.size());
  for (const auto& positions : LMCommon::makeRerankBatches(lengths, options.maxBatchSize, options.maxBatchTokens)) {
    cancellation.throwIfCancelled();
    // The pointers stay valid because encoded is not changed after the sort.
    std::vector<const LMCommon::RerankerInput*> inputs;
    for (auto p : positions) inputs.push_back(&encoded[p].input);
    const EncoderRerankerBatch batch = makeEncoderRerankerBatch(inputs, configuration.padTokenID);
    const arrays::Array logits =
        reranker->rerankerLogits(batch.tokenIds, std::nullopt, batch.tokenTypeIds, batch.attentionMask);
    arrays::eval(logits);
    const auto rows = static_cast<std::int64_t>(positions.size());
    // Must precede the slicing below, which relies on one row per pair. The label count comes from
    // the output itself, not from the configuration.
    if (logits.ndim() != 2 || logits.dim(0) != rows) throw RerankerError::invalidLogitShape(logits.shape());
    const std::int64_t labels = logits.dim(1);
    const std::vector<float> host = logits.astype(arrays::Dtype::Float32).toVector<float>();
    for (std::int64_t r = 0; r < rows; ++r) {
      // Goes from batch row to sorted position to request index. In the example of lengths 40, 10,
      // 12, a first batch with positions 0 and 1 stores its rows at documents 1 and 2.
      const auto index = static_cast<std::int64_t>(encoded[positions[static_cast<std::size_t>(r)]].index);
      std::vector<double> row(host.begin() + r * labels, host.begin() + (r + 1) * labels);
      const double score = configuration.scorePolicy->score(row, index);
      // One score that is NaN or infinite fails the whole request.
      if (!std::isfinite(score)) throw RerankerError::nonFiniteScore(index, score);
      scores[static_cast<std::size_t>(index)] = score;
    }
  }
  // Empty slots are dropped, so a document missed by the batches shows up as a wrong count instead
  // of shifting later scores unnoticed.
  std::vector<double> result;
  for (const auto& score : scores)
    if (score) result.push_back(*score);
  if (result.size() != documents.size())
    throw RerankerError::invalidScoreCount(static_cast<std::int64_t>(documents.size()),
                                           static_cast<std::int64_t>(result.size()));
  return result;
}

}  // namespace

// The variant's alternative picks the formula. Class indices are checked against the actual row
// length, so a policy that does not fit the model's output throws instead of reading past the row.
double EncoderRerankerScorePolicy::score(const std::vector<double>& row, std::int64_t index) const {
  const auto labels = static_cast<std::int64_t>(row.size());
  auto at = [&](std::int64_t i) {
    if (i < 0 || i >= labels) throw classOutOfBounds(i, labels);
    return row[static_cast<std::size_t>(i)];
  };
  if (const auto* single = std::get_if<SingleLogit>(&value)) {
    if (labels != 1)
      throw RerankerError::unsupportedModel("singleLogit requires exactly one classifier output, but received " +
                                            std::to_string(labels) + ".");
    return LMCommon::apply(single->transform, row[0]);
  }
  if (const auto* classLogit = std::get_if<ClassLogit>(&value))
    return LMCommon::apply(classLogit->transform, at(classLogit->index));
  if (const auto* margin = std::get_if<BinaryMargin>(&value)) {
    // Logits of 2.0 for positive and -1.0 for negative give 3.0 before the transform.
    const double positive = at(margin->positive);
    const double negative = at(margin->negative);
    return LMCommon::apply(margin->transform, positive - negative);
  }
  const auto& softmax = std::get<SoftmaxProbability>(value);
  // Read first because it throws on an empty row, which has no maximum to dereference below.
  const double chosen = at(softmax.classIndex);
  // Subtracting the maximum leaves no exponent above 0, so exp cannot overflow. For the row (1000,
  // 999) the sum is 1 + 0.368, and class 0 gets about 0.731.
  const double m = *std::max_element(row.begin(), row.end());
  if (!std::isfinite(m)) throw RerankerError::nonFiniteScore(index, m);
  double s = 0.0;
  for (double x : row) s += std::exp(x - m);
  // The maximum adds 1 to the sum, so this catches a NaN elsewhere in the row that the search for
  // the maximum passed over.
  if (!std::isfinite(s) || s <= 0.0) throw RerankerError::nonFiniteScore(index, s);
  return std::exp(chosen - m) / s;
}

// Lays the inputs out row after row, padded on the right to the longest. Inputs of 3 and 5 tokens
// give shape [2, 5], and the first mask row is 1 1 1 0 0.
EncoderRerankerBatch makeEncoderRerankerBatch(const std::vector<const LMCommon::RerankerInput*>& inputs,
                                              std::int64_t padTokenID) {
  std::int64_t width = 0;
  for (const auto* input : inputs) width = std::max(width, static_cast<std::int64_t>(input->tokenIds.size()));
  if (inputs.empty() || width == 0) throw RerankerError::emptyPrompt();
  // One input with token types is enough to build the array; inputs without them then get zeros,
  // so that all rows keep the full width.
  const bool anyTypes =
      std::any_of(inputs.begin(), inputs.end(), [](const auto* input) { return input->tokenTypeIds.has_value(); });
  std::vector<std::int32_t> ids, mask, types;
  for (const auto* input : inputs) {
    const auto count = static_cast<std::int64_t>(input->tokenIds.size());
    const auto padding = static_cast<std::size_t>(width - count);
    for (auto id : input->tokenIds) ids.push_back(static_cast<std::int32_t>(id));
    ids.insert(ids.end(), padding, static_cast<std::int32_t>(padTokenID));
    mask.insert(mask.end(), static_cast<std::size_t>(count), 1);
    mask.insert(mask.end(), padding, 0);
    if (anyTypes) {
      if (input->tokenTypeIds) {
        // A different count would shift every later row of the flat types vector.
        if (input->tokenTypeIds->size() != input->tokenIds.size())
          throw RerankerError::unsupportedModel("tokenTypeIds count " + std::to_string(input->tokenTypeIds->size()) +
                                                " does not match tokenIds count " + std::to_string(count) + ".");
        for (auto t : *input->tokenTypeIds) types.push_back(static_cast<std::int32_t>(t));
      } else {
        types.insert(types.end(), static_cast<std::size_t>(count), 0);
      }
      types.insert(types.end(), padding, 0);
    }
  }
  const arrays::Shape shape{static_cast<std::int64_t>(inputs.size()), width};
  EncoderRerankerBatch batch{arrays::Array(ids, shape), arrays::Array(mask, shape), std::nullopt};
  if (anyTypes) batch.tokenTypeIds = arrays::Array(types, shape);
  return batch;
}

conc::Task<std::optional<LMCommon::RerankScoreKind>> rerankScoreKind(EmbedderModelContainer& container) {
  co_return co_await container.perform([](EmbedderModelContext& context) -> std::optional<LMCommon::RerankScoreKind> {
    // Makes the same two checks as scoreDocuments, but answers with none where that throws.
    const auto* reranker = dynamic_cast<const RerankerModel*>(context.model.get());
    if (!reranker) return std::nullopt;
    const auto configuration = reranker->rerankerConfiguration();
    if (!configuration.scorePolicy) return std::nullopt;
    return configuration.scoreKind;
  });
}

conc::Task<std::vector<double>> rerankScores(EmbedderModelContainer& container, std::string query,
                                             std::vector<std::string> documents,
                                             LMCommon::RerankExecutionOptions options) {
  // Returns before the container is used, so an empty request succeeds even on a model that is no
  // reranker.
  if (documents.empty()) co_return std::vector<double>{};
  // Lives in this coroutine's frame, which waits for perform; that is why the lambda may capture
  // it by reference.
  const conc::CancellationToken cancellation = co_await conc::currentToken();
  struct Request {
    std::string query;
    std::vector<std::string> documents;
    LMCommon::RerankExecutionOptions options;
  };
  Request request{std::move(query), std::move(documents), options};
  co_return co_await container.perform(std::move(request),
                                       [&cancellation](EmbedderModelContext& context, Request& request) {
                                         return scoreDocuments(*context.model, *context.tokenizer, request.query,
                                                               request.documents, request.options, cancellation);
                                       });
}

}  // namespace LMEmbedders
