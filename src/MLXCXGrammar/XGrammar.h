/* The grammar engine behind plain C functions. Every status-returning
 * function gives 0 on success and writes its out-parameters only then; a
 * negative status says what failed (see XGStatus). Handles are freed by their
 * own free function, in any order; every free function accepts NULL. The last
 * error text and the jump-forward text are kept per thread. */
#ifndef MLXCXGRAMMAR_XGRAMMAR_H
#define MLXCXGRAMMAR_XGRAMMAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum XGStatus {
  XG_OK = 0,
  XG_ERROR = -1,
  XG_TOKEN_REJECTED = -2,
  XG_INVALID_JSON = -3,
  XG_INVALID_JSON_SCHEMA = -4,
  XG_INVALID_STRUCTURAL_TAG = -5
};

typedef struct xg_tokenizer_info xg_tokenizer_info;
typedef struct xg_grammar_compiler xg_grammar_compiler;
typedef struct xg_compiled_grammar xg_compiled_grammar;
typedef struct xg_matcher xg_matcher;
typedef struct xg_grammar xg_grammar;

const char* xg_version(void);
const char* xg_last_error(void);

int32_t xg_tokenizer_info_new(const char* const* vocab, size_t vocab_size, int32_t vocab_type,
                              const int32_t* stop_token_ids, size_t stop_token_count, xg_tokenizer_info** out);
void xg_tokenizer_info_free(xg_tokenizer_info* info);

int32_t xg_grammar_compiler_new(const xg_tokenizer_info* info, xg_grammar_compiler** out);
void xg_grammar_compiler_free(xg_grammar_compiler* compiler);

int32_t xg_compile_json_schema(xg_grammar_compiler* compiler, const char* schema, xg_compiled_grammar** out);
int32_t xg_compile_grammar_from_ebnf(xg_grammar_compiler* compiler, const char* ebnf, const char* root_rule,
                                     xg_compiled_grammar** out);
int32_t xg_compile_structural_tag(xg_grammar_compiler* compiler, const char* tag_json, xg_compiled_grammar** out);
void xg_compiled_grammar_free(xg_compiled_grammar* compiled);

int32_t xg_grammar_from_json_schema(const char* schema, xg_grammar** out);
void xg_grammar_free(xg_grammar* grammar);

int32_t xg_bitmask_size(int32_t vocab_size);

int32_t xg_matcher_new(const xg_compiled_grammar* compiled, xg_matcher** out);
void xg_matcher_free(xg_matcher* matcher);
int32_t xg_matcher_fill_next_token_bitmask(xg_matcher* matcher, int32_t* bitmask, size_t word_count, int32_t vocab_size,
                                           int32_t* needs_apply);
int32_t xg_matcher_accept_token(xg_matcher* matcher, int32_t token_id);
int32_t xg_matcher_is_terminated(const xg_matcher* matcher, int32_t* terminated);
int32_t xg_matcher_rollback(xg_matcher* matcher, int32_t count);
int32_t xg_matcher_find_jump_forward_string(xg_matcher* matcher, const char** text, size_t* length);
int32_t xg_matcher_fork(const xg_matcher* matcher, xg_matcher** out);

#ifdef __cplusplus
}
#endif

#endif
