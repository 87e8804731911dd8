/*
 * Turns a model's tokenizer into a shared grammar vocabulary, builds one constraint from it for a
 * request, and applies that constraint while tokens are sampled. The vocabulary is cached, while a
 * constraint carries matching state and so is made anew on each build. During generation `process`
 * masks the logits from the constraint's current state, and `didSample` then advances that state
 * with the chosen token, so the two must alternate in that order. Both treat the stop ids
 * specially, because the grammar itself is given a single end id.
 */
#include <MLXHelperEngine/JSONGrammar.hpp>

#include <MLXGuidedGeneration/GrammarError.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include <arrays/Arrays.hpp>
#include <grammar/JSONSchemaConverter.hpp>

#include <algorithm>
#include <limits>

namespace MLXHelperEngine {

using MLXGuidedGeneration::GrammarConstraint;
using MLXGuidedGeneration::GrammarError;
using MLXHelperCore::RequestError;

std::shared_ptr<const JSONGrammar> JSONGrammar::make(const LMCommon::Tokenizer& tokenizer,
                                                     const LMCommon::ModelConfiguration& configuration) {
  std::set<std::int32_t> stops;
  for (auto id : configuration.eosTokenIds) stops.insert(static_cast<std::int32_t>(id));
  for (const auto& text : configuration.extraEOSTokens)
    if (auto id = tokenizer.convertTokenToId(text)) stops.insert(static_cast<std::int32_t>(*id));
  const auto eos = tokenizer.eosTokenId();
  if (eos) stops.insert(static_cast<std::int32_t>(*eos));
  if (stops.empty())
    throw RequestError::invalid("This model has no end-of-sequence token, so JSON schema output is unavailable");
  // The set is ordered and known to be non-empty here, so without a tokenizer end token the stops
  // {7, 2} give 2.
  const std::int32_t grammarEOS = eos ? static_cast<std::int32_t>(*eos) : *stops.begin();

  auto vocab = MLXGuidedGeneration::TokenizerVocabExtractor::extract(tokenizer);
  return std::make_shared<const JSONGrammar>(vocab.vocab, vocab.vocabType, grammarEOS, std::move(stops));
}

JSONGrammar::JSONGrammar(const std::vector<std::string>& vocab, MLXGuidedGeneration::VocabType type,
                         std::int32_t eosTokenID, std::set<std::int32_t> stopTokenIDs)
    : tokenizer_(std::make_shared<const MLXGuidedGeneration::GrammarTokenizer>(vocab, type, eosTokenID)),
      stopTokenIDs_(std::move(stopTokenIDs)),
      grammarEOS_(eosTokenID) {
  // Keeps the rule that the grammar's end id is among the stop ids, also for callers that
  // construct the object directly with a set lacking it.
  stopTokenIDs_.insert(eosTokenID);
}

conc::Task<std::shared_ptr<const JSONGrammar>> GrammarCache::get(LMCommon::ModelContainer& container) {
  {
    // The guard ends with this block, so the mutex is not held across the suspension below. Two
    // first callers may therefore both build; each gets its own result, and the later store
    // replaces the earlier one.
    std::lock_guard guard(lock_);
    if (cached_) co_return cached_;
  }
  auto built = co_await container.perform(
      [](LMCommon::ModelContext& context) { return JSONGrammar::make(*context.tokenizer, context.configuration); });
  std::lock_guard guard(lock_);
  cached_ = built;
  co_return built;
}

std::shared_ptr<GrammarConstraint> buildJSONGrammar(const std::optional<MLXHelperCore::ResponseFormat>& format,
                                                    const JSONGrammar& grammar) {
  using Kind = MLXHelperCore::ResponseFormat::Kind;
  if (!format || format->kind == Kind::text) return nullptr;
  const std::string compileFailure = "Could not compile the JSON schema grammar: ";
  try {
    if (format->kind == Kind::jsonObject)
      return std::make_shared<GrammarConstraint>(
          grammar.tokenizer(), GrammarConstraint::EBNF{grammar::builtinJSONGrammar(), "root"}, false, nullptr);
    if (!format->schema || !format->schema->objectValue())
      throw RequestError::invalid("Invalid JSON schema in response_format: the schema must be a JSON object");
    return std::make_shared<GrammarConstraint>(
        grammar.tokenizer(), GrammarConstraint::JSONSchema{format->schema->serialized()}, false, nullptr);
  } catch (const RequestError&) {
    // Passes the schema-must-be-an-object error on unchanged, so that it does not reach the
    // general handler and gain the compile-failure prefix.
    throw;
  } catch (const GrammarError& e) {
    if (e.kind() == GrammarError::Kind::invalidJSONSchema)
      throw RequestError::invalid("Invalid JSON schema in response_format: " + e.message());
    throw RequestError::invalid(compileFailure + e.message());
  } catch (const std::exception& e) {
    throw RequestError::invalid(compileFailure + e.what());
  }
}

GrammarLogitProcessor::GrammarLogitProcessor(std::shared_ptr<GrammarConstraint> constraint, std::int32_t grammarEOS,
                                             std::set<std::int32_t> stopTokenIDs)
    : constraint_(std::move(constraint)), grammarEOS_(grammarEOS), stopTokenIDs_(std::move(stopTokenIDs)) {}

// Builds an additive bias as wide as the vocabulary dimension: 0 leaves a logit as it was, minus
// infinity rules the token out.
arrays::Array GrammarLogitProcessor::process(const arrays::Array& logits) const {
  MLXGuidedGeneration::MaskResult mask;
  try {
    mask = constraint_->nextMask();
  } catch (...) {
    return logits;  // a step without a mask runs unconstrained
  }
  if (!mask.needsApply) return logits;

  const std::int64_t width = logits.dim(-1);
  constexpr float closed = -std::numeric_limits<float>::infinity();
  std::vector<float> bias(static_cast<std::size_t>(width), closed);
  // Each mask word covers 32 tokens, with the lowest bit first: token 37 is bit 5 of word 1. With
  // 2 words and a width of 70, tokens 64 to 69 have no bit and stay closed, while a mask longer
  // than the width is cut off.
  const std::int64_t maskedTokens = std::min<std::int64_t>(width, 32 * static_cast<std::int64_t>(mask.mask.size()));
  for (std::int64_t i = 0; i < maskedTokens; ++i)
    if ((static_cast<std::uint32_t>(mask.mask[static_cast<std::size_t>(i / 32)]) >> (i % 32)) & 1u)
      bias[static_cast<std::size_t>(i)] = 0;
  // Must be read before the loop below, which may overwrite the bias at the grammar's own end id.
  const bool mayEnd = grammarEOS_ >= 0 && grammarEOS_ < width && bias[static_cast<std::size_t>(grammarEOS_)] == 0;
  // Once the value is complete any of the model's stop tokens may end it;
  // before that none may, even one whose text could continue a string, so
  // the reply never ends mid-value as a normal stop.
  for (auto id : stopTokenIDs_)
    if (id >= 0 && id < width) bias[static_cast<std::size_t>(id)] = mayEnd ? 0 : closed;
  return logits + arrays::Array(bias).astype(logits.dtype());
}

void GrammarLogitProcessor::didSample(const arrays::Array& token) {
  const auto t = static_cast<std::int32_t>(arrays::flatten(token).astype(arrays::Dtype::Int64).item<std::int64_t>());
  // `process` opens the other stop ids whenever the grammar may end, though the grammar knows only
  // its own end id, so they are not passed to the matcher.
  if (t != grammarEOS_ && stopTokenIDs_.contains(t)) return;
  try {
    constraint_->commit(t);
  } catch (...) {
    // A refused token leaves the matcher where it was.
  }
}

std::unique_ptr<LMCommon::LogitProcessor> GrammarLogitProcessor::copy() const {
  std::shared_ptr<GrammarConstraint> constraint;
  try {
    constraint = constraint_->fork();
  } catch (...) {
    // With a shared constraint, a token committed through either processor moves the state of
    // both.
    constraint = constraint_;
  }
  return std::make_unique<GrammarLogitProcessor>(std::move(constraint), grammarEOS_, stopTokenIDs_);
}

}  // namespace MLXHelperEngine
