/*
 * Compiles a grammar for one tokenizer and steps a matcher through it token by token. Each public
 * constructor runs start, which makes the engine compiler, then compileWith, which compiles the
 * grammar and passes it to finish, which makes the matcher. After that a caller alternates
 * nextMask and commit, and commit may push the matcher further over text the grammar leaves no
 * choice about. The public calls that reach the matcher take the lock; the private helpers rely on
 * it being held already.
 */
#include <MLXGuidedGeneration/GrammarConstraint.hpp>

#include <MLXGuidedGeneration/GrammarError.hpp>

#include <MLXCXGrammar/XGrammar.h>

#include <textcoding/UTF8.hpp>

namespace MLXGuidedGeneration {

namespace {

using Kind = GrammarError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& label, std::int32_t status) {
  throw GrammarError(kind, statusMessage(label, status));
}

// Only the JSON and JSON schema codes count as a bad schema. XG_INVALID_STRUCTURAL_TAG therefore
// ends up as constraintCompilationFailed, even for the structural tag constructor that uses this
// mapping.
Kind schemaFailureKind(std::int32_t status) {
  return status == XG_INVALID_JSON || status == XG_INVALID_JSON_SCHEMA ? Kind::invalidJSONSchema
                                                                       : Kind::constraintCompilationFailed;
}

}  // namespace

// Has to run before compileWith, whose callbacks use compiler_. Nothing is owned yet when it
// throws, so it has nothing to free.
void GrammarConstraint::start(std::shared_ptr<const GrammarTokenizer> tokenizer, bool fastForward,
                              std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer) {
  tokenizer_ = std::move(tokenizer);
  // Read through the member, because the parameter was emptied by the move above.
  vocabSize_ = tokenizer_->vocabSize();
  const std::int32_t words = xg_bitmask_size(vocabSize_);
  // The same size function is checked again inside the mask call, so this count and vocabSize_
  // have to be kept together.
  bitmaskWords_ = words < 0 ? 0 : static_cast<std::size_t>(words);
  fastForward_ = fastForward;
  hostTokenizer_ = std::move(hostTokenizer);
  xg_grammar_compiler* compiler = nullptr;
  const std::int32_t status = xg_grammar_compiler_new(tokenizer_->pointer(), &compiler);
  if (status != 0 || !compiler) fail(Kind::constraintCompilationFailed, "xg_grammar_compiler_new", status);
  compiler_ = compiler;
}

// Takes over `compiled`: stores it on success, frees it on failure. The frees are done by hand
// because a constructor that throws does not get its destructor run.
void GrammarConstraint::finish(xg_compiled_grammar* compiled) {
  xg_matcher* matcher = nullptr;
  const std::int32_t status = xg_matcher_new(compiled, &matcher);
  if (status != 0 || !matcher) {
    const std::string message = statusMessage("xg_matcher_new", status);
    xg_compiled_grammar_free(compiled);
    xg_grammar_compiler_free(compiler_);
    compiler_ = nullptr;
    throw GrammarError(Kind::constraintCompilationFailed, message);
  }
  compiled_ = compiled;
  matcher_ = matcher;
  // Set last, once all three handles exist, and read by the destructor to decide whether the
  // compiled grammar and the compiler are its to free.
  ownsCompiledResources_ = true;
}

// A failed compile frees the compiler before the error leaves the constructor.
template <class Compile>
void GrammarConstraint::compileWith(Compile compile, const char* label, GrammarError::Kind (*kindOf)(std::int32_t)) {
  xg_compiled_grammar* compiled = nullptr;
  const std::int32_t status = compile(&compiled);
  // A zero status with a null handle is treated as a failure too, so finish is not given a null
  // grammar.
  if (status != 0 || !compiled) {
    const std::string message = statusMessage(label, status);
    xg_grammar_compiler_free(compiler_);
    compiler_ = nullptr;
    throw GrammarError(kindOf(status), message);
  }
  finish(compiled);
}

GrammarConstraint::GrammarConstraint(std::shared_ptr<const GrammarTokenizer> tokenizer, const JSONSchema& grammar,
                                     bool fastForward, std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer) {
  start(std::move(tokenizer), fastForward, std::move(hostTokenizer));
  compileWith([&](xg_compiled_grammar** out) { return xg_compile_json_schema(compiler_, grammar.schema.c_str(), out); },
              "xg_compile_json_schema", schemaFailureKind);
}

GrammarConstraint::GrammarConstraint(std::shared_ptr<const GrammarTokenizer> tokenizer, const EBNF& grammar,
                                     bool fastForward, std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer) {
  start(std::move(tokenizer), fastForward, std::move(hostTokenizer));
  // A missing rule name goes down as null, which the C interface turns into "root". The pointer
  // borrows from `grammar`, which outlives the compile call.
  const char* root = grammar.rootRule ? grammar.rootRule->c_str() : nullptr;
  compileWith(
      [&](xg_compiled_grammar** out) {
        return xg_compile_grammar_from_ebnf(compiler_, grammar.grammar.c_str(), root, out);
      },
      "xg_compile_grammar_from_ebnf", [](std::int32_t) { return Kind::constraintCompilationFailed; });
}

GrammarConstraint::GrammarConstraint(std::shared_ptr<const GrammarTokenizer> tokenizer, const StructuralTag& grammar,
                                     bool fastForward, std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer) {
  start(std::move(tokenizer), fastForward, std::move(hostTokenizer));
  compileWith(
      [&](xg_compiled_grammar** out) { return xg_compile_structural_tag(compiler_, grammar.json.c_str(), out); },
      "xg_compile_structural_tag", schemaFailureKind);
}

// A fork owns its matcher but borrows the compiler and the compiled grammar. `parent` is moved in
// the body, not in the initializer list: members initialize in declaration order, and forkParent_
// is declared before fastForward_ and hostTokenizer_, which would then read through an emptied
// pointer.
GrammarConstraint::GrammarConstraint(ForkTag, std::shared_ptr<GrammarConstraint> parent, xg_matcher* matcher)
    : tokenizer_(parent->tokenizer_),
      compiler_(parent->compiler_),
      compiled_(parent->compiled_),
      matcher_(matcher),
      vocabSize_(parent->vocabSize_),
      bitmaskWords_(parent->bitmaskWords_),
      ownsCompiledResources_(false),
      fastForward_(parent->fastForward_),
      hostTokenizer_(parent->hostTokenizer_) {
  forkParent_ = std::move(parent);
}

GrammarConstraint::~GrammarConstraint() {
  xg_matcher_free(matcher_);
  // A fork skips this, since its parent frees them; forkParent_ keeps that parent alive until the
  // fork is gone.
  if (ownsCompiledResources_) {
    xg_compiled_grammar_free(compiled_);
    xg_grammar_compiler_free(compiler_);
  }
}

// Takes no lock because its callers hold it, and locking the non-recursive mutex again would
// deadlock. A failed query reads as not terminated.
bool GrammarConstraint::terminated() const {
  std::int32_t flag = 0;
  return xg_matcher_is_terminated(matcher_, &flag) == 0 && flag == 1;
}

MaskResult GrammarConstraint::nextMask() {
  std::lock_guard guard(lock_);
  MaskResult result;
  result.mask.assign(bitmaskWords_, 0);
  std::int32_t needsApply = 0;
  const std::int32_t status =
      xg_matcher_fill_next_token_bitmask(matcher_, result.mask.data(), bitmaskWords_, vocabSize_, &needsApply);
  if (status != 0) fail(Kind::maskComputationFailed, "xg_matcher_fill_next_token_bitmask", status);
  result.needsApply = needsApply != 0;
  result.isTerminated = terminated();
  return result;
}

CommitResult GrammarConstraint::commit(std::int32_t token) {
  std::lock_guard guard(lock_);
  const std::int32_t status = xg_matcher_accept_token(matcher_, token);
  // A refused token leaves no engine text, so the label supplies the message: token 42 gives
  // "xg_matcher_accept_token token=42 returned status -2".
  if (status != 0) fail(Kind::commitFailed, "xg_matcher_accept_token token=" + std::to_string(token), status);
  if (terminated()) return {{}, true};
  // Fast-forward needs the host tokenizer to turn forced text into tokens; without one the flag
  // has no effect.
  if (fastForward_ && hostTokenizer_) {
    CommitResult result;
    result.tokens = jumpForward();
    result.isTerminated = terminated();
    return result;
  }
  return {};
}

// Finds the text the grammar forces next, encodes it, and accepts its tokens into the matcher. The
// matcher has then moved past the returned tokens, so the caller has to feed them to the model to
// keep the two in step.
std::vector<std::int32_t> GrammarConstraint::jumpForward() {
  const char* text = nullptr;
  std::size_t length = 0;
  const std::int32_t status = xg_matcher_find_jump_forward_string(matcher_, &text, &length);
  if (status != 0) fail(Kind::commitFailed, "xg_matcher_find_jump_forward_string", status);
  const std::string forced(text, length);
  // Bytes that are not whole UTF-8 characters are not encoded; the model samples them instead.
  if (forced.empty() || !textcoding::isValidUTF8(forced)) return {};

  const auto encoded = hostTokenizer_->encode(forced, false);
  // The token that completes (or overshoots) the forced text is left for
  // the model to sample.
  std::size_t take = encoded.size();
  // Takes the longest prefix that decodes to fewer bytes than the forced text. For {"name": (8
  // bytes) encoded as {" then name then ": the prefixes decode to 2, 6 and 8 bytes, so n = 3 stops
  // the search and two tokens are taken. If no prefix gets that long, all are taken.
  for (std::size_t n = 1; n <= encoded.size(); ++n) {
    const std::vector<LMCommon::TokenID> prefix(encoded.begin(), encoded.begin() + static_cast<long>(n));
    if (hostTokenizer_->decode(prefix, false).size() >= forced.size()) {
      take = n - 1;
      break;
    }
  }
  std::vector<std::int32_t> accepted;
  for (std::size_t i = 0; i < take; ++i) {
    const auto token = static_cast<std::int32_t>(encoded[i]);
    // The host tokenizer's split can differ from what the grammar accepts. The tokens accepted
    // before the refusal stay accepted and are returned; the rest is dropped and the disagreement
    // counted.
    if (xg_matcher_accept_token(matcher_, token) != 0) {
      ++fastForwardDisagreementCount_;
      break;
    }
    accepted.push_back(token);
    if (terminated()) break;
  }
  return accepted;
}

void GrammarConstraint::rollback(std::int32_t count) {
  std::lock_guard guard(lock_);
  const std::int32_t status = xg_matcher_rollback(matcher_, count);
  if (status != 0) fail(Kind::rollbackFailed, "xg_matcher_rollback n=" + std::to_string(count), status);
}

std::shared_ptr<GrammarConstraint> GrammarConstraint::fork() {
  std::lock_guard guard(lock_);
  xg_matcher* matcher = nullptr;
  const std::int32_t status = xg_matcher_fork(matcher_, &matcher);
  if (status != 0 || !matcher) fail(Kind::forkFailed, "xg_matcher_fork", status);
  // Uses new because the fork constructor is private and make_shared could not reach it.
  // shared_from_this requires this constraint to be held by a shared_ptr already.
  return std::shared_ptr<GrammarConstraint>(new GrammarConstraint(ForkTag{}, shared_from_this(), matcher));
}

std::int64_t GrammarConstraint::fastForwardDisagreementCount() const {
  std::lock_guard guard(lock_);
  return fastForwardDisagreementCount_;
}

}  // namespace MLXGuidedGeneration
