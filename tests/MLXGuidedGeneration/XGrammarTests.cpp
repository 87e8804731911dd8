// The C interface over the grammar engine: argument checks, status codes,
// the per-thread error text, and the matcher's life from start to stop.
#include <MLXCXGrammar/XGrammar.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Raw texts: 0 "{", 1 "}", 2 "\"", 3 "a", 4 ":", 5 "1", 6 "<eos>".
const std::vector<const char*> vocab = {"{", "}", "\"", "a", ":", "1", "<eos>"};
// This is the index of "<eos>" in the vocabulary and must move with it. Its address is passed as a
// stop-token list of length one.
constexpr int32_t eos = 6;

// Builds the chain from vocabulary to compiler to compiled grammar to matcher, each step taking
// the handle made before it, and frees all four at the end of the test.
struct Handles {
  xg_tokenizer_info* info = nullptr;
  xg_grammar_compiler* compiler = nullptr;
  xg_compiled_grammar* compiled = nullptr;
  xg_matcher* matcher = nullptr;

  // The default schema requires an integer "a", so the vocabulary can spell a full document:
  // {"a":1}.
  explicit Handles(const char* schema = R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})") {
    // The EXPECT macros are used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(xg_tokenizer_info_new(vocab.data(), vocab.size(), 0, &eos, 1, &info), 0);
    EXPECT_EQ(xg_grammar_compiler_new(info, &compiler), 0);
    EXPECT_EQ(xg_compile_json_schema(compiler, schema, &compiled), 0) << xg_last_error();
    EXPECT_EQ(xg_matcher_new(compiled, &matcher), 0);
  }
  ~Handles() {
    // Freed in construction order on purpose: no handle depends on another.
    xg_tokenizer_info_free(info);
    xg_grammar_compiler_free(compiler);
    xg_compiled_grammar_free(compiled);
    xg_matcher_free(matcher);
  }
  std::vector<int32_t> mask() {
    // One word is enough, as seven tokens fit in 32 bits. The mask is returned by value, so a test
    // can keep one and compare it with a later one.
    std::vector<int32_t> words(1, 0);
    EXPECT_EQ(xg_matcher_fill_next_token_bitmask(matcher, words.data(), 1, int32_t(vocab.size()), nullptr), 0);
    return words;
  }
};

}  // namespace

TEST(XGrammar, ArgumentChecksFailWithoutTouchingTheLastError) {
  xg_tokenizer_info* info = nullptr;
  // An empty vocabulary may come without a pointer; a non-empty one may not.
  EXPECT_EQ(xg_tokenizer_info_new(nullptr, 0, 0, nullptr, 0, &info), 0);
  xg_tokenizer_info_free(info);
  info = nullptr;
  // Three entries are announced but no array is given.
  EXPECT_EQ(xg_tokenizer_info_new(nullptr, 3, 0, nullptr, 0, &info), -1);
  const std::vector<const char*> withNull = {"a", nullptr};
  // The array is there, but one of its entries is null.
  EXPECT_EQ(xg_tokenizer_info_new(withNull.data(), 2, 0, nullptr, 0, &info), -1);
  EXPECT_EQ(info, nullptr);

  EXPECT_EQ(xg_matcher_fork(nullptr, nullptr), -1);
  // The three calls refused so far have left no text on this thread.
  EXPECT_EQ(xg_last_error(), nullptr);
  Handles h;
  xg_matcher* forked = nullptr;
  // Both arguments are valid here, so the call gets past the checks and leaves a text. The status
  // is -1 as for a failed check, so only the text tells the two apart.
  EXPECT_EQ(xg_matcher_fork(h.matcher, &forked), -1);
  EXPECT_EQ(forked, nullptr);
  EXPECT_STREQ(xg_last_error(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
  // A failed check leaves the older text in place.
  EXPECT_EQ(xg_matcher_rollback(h.matcher, -1), -1);
  EXPECT_STREQ(xg_last_error(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
  EXPECT_EQ(xg_matcher_fork(nullptr, &forked), -1);
  EXPECT_STREQ(xg_last_error(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
}

TEST(XGrammar, BitmaskSizesAndWrongLengthsAreRefusedBeforeWriting) {
  EXPECT_EQ(xg_bitmask_size(0), 0);
  // One bit per token, rounded up to whole 32-bit words: 32 tokens fill one word and the 33rd
  // needs another.
  EXPECT_EQ(xg_bitmask_size(32), 1);
  EXPECT_EQ(xg_bitmask_size(33), 2);
  Handles h;
  // The filler value shows whether a refused call wrote anything.
  std::vector<int32_t> words(2, 12345);
  // Seven tokens need exactly one word, so a buffer of two is refused although it has room.
  EXPECT_EQ(xg_matcher_fill_next_token_bitmask(h.matcher, words.data(), 2, int32_t(vocab.size()), nullptr), -1);
  EXPECT_EQ(words, std::vector<int32_t>(2, 12345));
  // The length is right here, but the vocabulary size is negative.
  EXPECT_EQ(xg_matcher_fill_next_token_bitmask(h.matcher, words.data(), 1, -1, nullptr), -1);
}

TEST(XGrammar, CompileFailuresGiveTheirStatusAndReason) {
  xg_tokenizer_info* info = nullptr;
  ASSERT_EQ(xg_tokenizer_info_new(vocab.data(), vocab.size(), 7, &eos, 1, &info), 0);  // type 7 is raw
  xg_grammar_compiler* compiler = nullptr;
  ASSERT_EQ(xg_grammar_compiler_new(info, &compiler), 0);
  struct Case {
    const char* name;
    // In these rows -3 means the text is not JSON, -4 that it is JSON but no usable schema, and -1
    // that the grammar text itself failed.
    int32_t status;
    // Lambdas without captures convert to this plain function pointer, so one table can hold calls
    // with different arguments.
    int32_t (*compile)(xg_grammar_compiler*, xg_compiled_grammar**);
  };
  const Case cases[] = {
      {"schema not JSON", -3, [](auto* c, auto** out) { return xg_compile_json_schema(c, "{not json", out); }},
      {"unusable schema", -4,
       [](auto* c, auto** out) { return xg_compile_json_schema(c, R"({"type":"frobnicate"})", out); }},
      {"EBNF syntax", -1,
       [](auto* c, auto** out) { return xg_compile_grammar_from_ebnf(c, "root ::= (", nullptr, out); }},
      {"missing root", -1,
       [](auto* c, auto** out) { return xg_compile_grammar_from_ebnf(c, R"(main ::= "a")", "", out); }},
      {"tag not JSON", -3, [](auto* c, auto** out) { return xg_compile_structural_tag(c, "[", out); }},
  };
  for (const auto& c : cases) {
    // A fresh null handle for each case, so the check below speaks for this call alone.
    xg_compiled_grammar* compiled = nullptr;
    EXPECT_EQ(c.compile(compiler, &compiled), c.status) << c.name;
    EXPECT_EQ(compiled, nullptr) << c.name;
    // This has to stop the test, because building a string from a null pointer is undefined.
    ASSERT_NE(xg_last_error(), nullptr) << c.name;
    EXPECT_GT(std::string(xg_last_error()).size(), 0u) << c.name;
  }
  xg_compiled_grammar* compiled = nullptr;
  // The grammar from the missing root case compiles once "main" is named as its root. The success
  // also clears the text left by the last failure in the table.
  EXPECT_EQ(xg_compile_grammar_from_ebnf(compiler, R"(main ::= "a")", "main", &compiled), 0);
  EXPECT_EQ(xg_last_error(), nullptr);
  xg_compiled_grammar_free(compiled);
  xg_grammar* plain = nullptr;
  EXPECT_EQ(xg_grammar_from_json_schema(R"({"type":"integer"})", &plain), 0);
  xg_grammar_free(plain);
  // Broken JSON gives the same -3 here as it does through the compiler.
  EXPECT_EQ(xg_grammar_from_json_schema("{", &plain), -3);
  xg_grammar_compiler_free(compiler);
  xg_tokenizer_info_free(info);
}

TEST(XGrammar, MatcherRefusesWithoutChangeAcceptsToTheStopAndRollsBack) {
  Handles h;
  const auto start = h.mask();
  EXPECT_EQ(xg_matcher_accept_token(h.matcher, 3), -2);  // "a" cannot open the object
  // A refused token is an ordinary answer and not an error, so no text is set.
  EXPECT_EQ(xg_last_error(), nullptr);
  EXPECT_EQ(xg_matcher_accept_token(h.matcher, 3), -2);
  // Two refusals leave the allowed tokens as they were at the start.
  EXPECT_EQ(h.mask(), start);

  ASSERT_EQ(xg_matcher_accept_token(h.matcher, 0), 0);                                         // {
  for (int32_t t : {2, 3, 2, 4, 5}) ASSERT_EQ(xg_matcher_accept_token(h.matcher, t), 0) << t;  // "a":1
  // Starts as neither 0 nor 1, so the checks prove that the call wrote the result.
  int32_t terminated = 7;
  ASSERT_EQ(xg_matcher_is_terminated(h.matcher, &terminated), 0);
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(xg_matcher_accept_token(h.matcher, eos), -2);  // the object is still open
  ASSERT_EQ(xg_matcher_accept_token(h.matcher, 1), 0);
  // Closing the object is not the end: the matcher terminates when it takes the stop token.
  ASSERT_EQ(xg_matcher_accept_token(h.matcher, eos), 0);
  ASSERT_EQ(xg_matcher_is_terminated(h.matcher, &terminated), 0);
  EXPECT_EQ(terminated, 1);

  // Two steps back undo the stop token and the "}". The object is open again, so the stop token is
  // refused as it was before.
  ASSERT_EQ(xg_matcher_rollback(h.matcher, 2), 0);
  ASSERT_EQ(xg_matcher_is_terminated(h.matcher, &terminated), 0);
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(xg_matcher_accept_token(h.matcher, eos), -2);
}
