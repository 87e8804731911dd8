// The C interface over platform/grammar. Each handle holds one shared
// reference to the engine object it stands for; the engine objects keep their
// own references to what they were built from, so handles free in any order.
#include <MLXCXGrammar/XGrammar.h>

#include <grammar/Grammar.hpp>
#include <grammar/GrammarCompiler.hpp>
#include <grammar/GrammarError.hpp>
#include <grammar/GrammarMatcher.hpp>
#include <grammar/JSONSchemaConverter.hpp>
#include <grammar/TokenizerInfo.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

// Stands at global scope, outside the unnamed namespace below, because the header declares these
// struct names for C callers, who see them only as opaque pointers.
struct xg_tokenizer_info {
  std::shared_ptr<const grammar::TokenizerInfo> value;
};
struct xg_grammar_compiler {
  std::shared_ptr<grammar::GrammarCompiler> value;
};
struct xg_compiled_grammar {
  std::shared_ptr<const grammar::CompiledGrammar> value;
};
// The matcher is held non-const because accepting and rolling back change it. Constness of a
// handle does not reach the object behind the shared pointer.
struct xg_matcher {
  std::shared_ptr<grammar::GrammarMatcher> value;
};
struct xg_grammar {
  std::shared_ptr<const grammar::Grammar> value;
};

namespace {

// Written by a failing call and read through xg_last_error, so a failure on one thread does not
// disturb the text another thread is about to read.
thread_local std::string lastError;
// Owns the text handed out by xg_matcher_find_jump_forward_string, so the caller's pointer stays
// good until that function next succeeds on the same thread.
thread_local std::string jumpForward;

// Runs `body` with every exception turned into a status: the engine's three
// input errors into their own codes, any other standard exception into
// `fallback`, with its message kept as the thread's last error.
template <class Body>
int32_t guarded(int32_t fallback, Body body) {
  // Cleared first, so a call that succeeds, or that reports a refusal without throwing, leaves no
  // text from an earlier failure behind.
  lastError.clear();
  try {
    body();
    return XG_OK;
  } catch (const grammar::InvalidJSONError& e) {
    // Handlers are tried from top to bottom, so the three specific ones have to stand above
    // std::exception, which would otherwise catch them and lose their codes.
    lastError = e.what();
    return XG_INVALID_JSON;
  } catch (const grammar::InvalidJSONSchemaError& e) {
    lastError = e.what();
    return XG_INVALID_JSON_SCHEMA;
  } catch (const grammar::InvalidStructuralTagError& e) {
    lastError = e.what();
    return XG_INVALID_STRUCTURAL_TAG;
  } catch (const std::exception& e) {
    lastError = e.what();
    return fallback;
  } catch (...) {
    // Such an exception carries no message, so the last error stays empty. It still must be caught
    // here, as no exception may unwind into a C caller.
    return XG_ERROR;
  }
}

// The value is built before this runs and the assignment comes after the allocation, so a throw in
// either leaves *out untouched. The new handle belongs to the caller, who releases it with the
// matching free function.
template <class Handle, class Value>
void give(Handle** out, Value value) {
  *out = new Handle{std::move(value)};
}

// A number without a case is taken as raw instead of being refused: 0 and 7 both give raw.
grammar::VocabType vocabType(int32_t number) {
  switch (number) {
    case 1: return grammar::VocabType::byteFallback;
    case 2: return grammar::VocabType::byteLevel;
    default: return grammar::VocabType::raw;
  }
}

}  // namespace

extern "C" {

const char* xg_version(void) { return "v0.1.30"; }

// The pointer leads into the thread's own string, so it has to be read or copied before the next
// guarded call on that thread, which clears it.
const char* xg_last_error(void) { return lastError.empty() ? nullptr : lastError.c_str(); }

int32_t xg_tokenizer_info_new(const char* const* vocab, size_t vocab_size, int32_t vocab_type,
                              const int32_t* stop_token_ids, size_t stop_token_count, xg_tokenizer_info** out) {
  // A null array is accepted when its count is zero, so an empty vocabulary or an empty stop list
  // needs no dummy pointer.
  if (!out || (!vocab && vocab_size > 0) || (!stop_token_ids && stop_token_count > 0)) return XG_ERROR;
  // Checked before any string is built, because constructing a std::string from a null pointer is
  // undefined and would not arrive as an exception.
  for (size_t i = 0; i < vocab_size; ++i)
    if (!vocab[i]) return XG_ERROR;
  return guarded(XG_ERROR, [&] {
    std::vector<std::string> texts(vocab, vocab + vocab_size);
    std::vector<int32_t> stops(stop_token_ids, stop_token_ids + stop_token_count);
    give(out, std::make_shared<const grammar::TokenizerInfo>(texts, vocabType(vocab_type), std::move(stops)));
  });
}

void xg_tokenizer_info_free(xg_tokenizer_info* info) { delete info; }

int32_t xg_grammar_compiler_new(const xg_tokenizer_info* info, xg_grammar_compiler** out) {
  if (!info || !out) return XG_ERROR;
  return guarded(XG_ERROR, [&] { give(out, std::make_shared<grammar::GrammarCompiler>(info->value)); });
}

void xg_grammar_compiler_free(xg_grammar_compiler* compiler) { delete compiler; }

int32_t xg_compile_json_schema(xg_grammar_compiler* compiler, const char* schema, xg_compiled_grammar** out) {
  if (!compiler || !schema || !out) return XG_ERROR;
  // The fallback is the schema code, so a standard exception outside the three input errors is
  // still reported as an invalid schema.
  return guarded(XG_INVALID_JSON_SCHEMA, [&] { give(out, compiler->value->compileJSONSchema(schema)); });
}

int32_t xg_compile_grammar_from_ebnf(xg_grammar_compiler* compiler, const char* ebnf, const char* root_rule,
                                     xg_compiled_grammar** out) {
  if (!compiler || !ebnf || !out) return XG_ERROR;
  // A null or empty rule name selects "root", which lets callers leave the start rule out.
  const std::string root = root_rule && *root_rule ? root_rule : "root";
  return guarded(XG_ERROR, [&] { give(out, compiler->value->compileGrammar(ebnf, root)); });
}

int32_t xg_compile_structural_tag(xg_grammar_compiler* compiler, const char* tag_json, xg_compiled_grammar** out) {
  if (!compiler || !tag_json || !out) return XG_ERROR;
  return guarded(XG_ERROR, [&] { give(out, compiler->value->compileStructuralTag(tag_json)); });
}

void xg_compiled_grammar_free(xg_compiled_grammar* compiled) { delete compiled; }

int32_t xg_grammar_from_json_schema(const char* schema, xg_grammar** out) {
  if (!schema || !out) return XG_ERROR;
  return guarded(XG_INVALID_JSON_SCHEMA, [&] {
    // Goes by way of EBNF text: the schema is converted first and the result parsed. No tokenizer
    // takes part, so this grammar is tied to no vocabulary, unlike a compiled one.
    give(out, std::make_shared<const grammar::Grammar>(grammar::Grammar::fromEBNF(grammar::jsonSchemaToEBNF(schema))));
  });
}

void xg_grammar_free(xg_grammar* grammar) { delete grammar; }

int32_t xg_bitmask_size(int32_t vocab_size) { return grammar::bitmaskSize(vocab_size); }

int32_t xg_matcher_new(const xg_compiled_grammar* compiled, xg_matcher** out) {
  if (!compiled || !out) return XG_ERROR;
  return guarded(XG_ERROR, [&] { give(out, std::make_shared<grammar::GrammarMatcher>(compiled->value)); });
}

void xg_matcher_free(xg_matcher* matcher) { delete matcher; }

int32_t xg_matcher_fill_next_token_bitmask(xg_matcher* matcher, int32_t* bitmask, size_t word_count, int32_t vocab_size,
                                           int32_t* needs_apply) {
  // The buffer must have exactly the word count xg_bitmask_size gives for this vocabulary; a
  // larger one is refused too. The negative test comes first, so the size function is not asked
  // about a negative vocabulary.
  if (!matcher || !bitmask || vocab_size < 0 || word_count != size_t(xg_bitmask_size(vocab_size))) return XG_ERROR;
  return guarded(XG_ERROR, [&] {
    const bool applies = matcher->value->fillNextTokenBitmask(bitmask, word_count, vocab_size);
    // The flag is optional: a caller passing null still gets the mask filled.
    if (needs_apply) *needs_apply = applies ? 1 : 0;
  });
}

int32_t xg_matcher_accept_token(xg_matcher* matcher, int32_t token_id) {
  if (!matcher) return XG_ERROR;
  // Separates two ways to fail: an exception gives its guarded status with a message, while a
  // plain refusal gives XG_TOKEN_REJECTED with no last error text.
  bool accepted = false;
  const int32_t status = guarded(XG_ERROR, [&] { accepted = matcher->value->acceptToken(token_id); });
  if (status != XG_OK) return status;
  return accepted ? XG_OK : XG_TOKEN_REJECTED;
}

int32_t xg_matcher_is_terminated(const xg_matcher* matcher, int32_t* terminated) {
  if (!matcher || !terminated) return XG_ERROR;
  return guarded(XG_ERROR, [&] { *terminated = matcher->value->isTerminated() ? 1 : 0; });
}

int32_t xg_matcher_rollback(xg_matcher* matcher, int32_t count) {
  if (!matcher || count < 0) return XG_ERROR;
  return guarded(XG_ERROR, [&] { matcher->value->rollback(count); });
}

int32_t xg_matcher_find_jump_forward_string(xg_matcher* matcher, const char** text, size_t* length) {
  if (!matcher || !text || !length) return XG_ERROR;
  return guarded(XG_ERROR, [&] {
    // Stored in the thread's string before the pointer is taken, since a pointer into the returned
    // temporary would dangle. The length goes out separately, so text holding zero bytes is not
    // cut short.
    jumpForward = matcher->value->findJumpForwardString();
    *text = jumpForward.c_str();
    *length = jumpForward.size();
  });
}

// Reports failure for every input and leaves *out alone. The message is set directly, without
// guarded, and only when both pointers are given.
int32_t xg_matcher_fork(const xg_matcher* matcher, xg_matcher** out) {
  if (matcher && out) lastError = "xg_matcher_fork: Fork() not available in xgrammar v0.1.30";
  return XG_ERROR;
}

}  // extern "C"
