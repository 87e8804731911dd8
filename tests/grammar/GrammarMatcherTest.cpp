/*
 * Drives grammar matchers token by token over a test vocabulary and checks that the allowed-token
 * bitmask, acceptToken() and the forced text from findJumpForwardString() agree about the state. A
 * GrammarCompiler turns EBNF text, a JSON schema, a structural tag or built-in JSON into a
 * compiled grammar, and a GrammarMatcher advances through it. Other tests cover the decoding of
 * token texts, the error type given for bad or oversized input, and the sharing of compiled
 * grammars.
 */
#include "TestVocab.hpp"
#include "grammar/GrammarError.hpp"
#include "grammar/GrammarMatcher.hpp"
#include "grammar/JSONSchemaConverter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace grammar;

namespace {

// Relies on the layout of the test vocabulary: ids 0 to 255 are the single bytes, longer texts
// follow, and the last id is the stop token.
struct Fixture {
  std::shared_ptr<const TokenizerInfo> tok = testTokenizer();
  // Initialised from tok, which therefore has to be declared before it.
  GrammarCompiler compiler{tok};
  std::vector<std::string> texts = testVocabTexts();
  int32_t stop = int32_t(testVocabTexts().size() - 1);

  int32_t id(const std::string& text) const {
    // The search starts after the byte tokens, so a listed text wins over a byte; a one-character
    // text that is not listed falls back to its byte value, as "-" to 45. An unknown text throws
    // instead of giving a wrong id.
    for (size_t i = 256; i < texts.size(); ++i)
      if (texts[i] == text) return int32_t(i);
    if (text.size() == 1) return int32_t(static_cast<unsigned char>(text[0]));
    throw std::logic_error("no token " + text);
  }
  std::vector<int32_t> mask(GrammarMatcher& m) const {
    std::vector<int32_t> w(size_t(bitmaskSize(tok->vocabSize())));
    m.fillNextTokenBitmask(w.data(), w.size(), tok->vocabSize());
    return w;
  }
  // Id i is bit i % 32 of word i / 32, so id 70 is bit 6 of word 2. The cast to unsigned makes the
  // right shift bring in zeros instead of copies of the sign bit.
  static bool bit(const std::vector<int32_t>& w, int32_t i) { return (uint32_t(w[size_t(i / 32)]) >> (i % 32)) & 1u; }
  void feedBytes(GrammarMatcher& m, const std::string& s) const {
    // Going through unsigned char keeps bytes from 0x80 up at ids 128 to 255, where a signed char
    // would give negative ids. A failed ASSERT leaves this helper only, and the calling test goes
    // on.
    for (char c : s) ASSERT_TRUE(m.acceptToken(int32_t(static_cast<unsigned char>(c)))) << "at " << c << " of " << s;
  }
};

}  // namespace

TEST(GrammarTokenizerInfo, DecodesTokenTextsByVocabularyKind) {
  // The same characters mean different bytes per kind: E2 96 81 becomes a space under byteFallback
  // but stays as it is under raw. "<0xZZ>" is not valid hex, so it is kept as plain text.
  struct Case {
    const char* text;
    VocabType type;
    std::string bytes;
  } cases[] = {
      {"<0x0A>", VocabType::byteFallback, "\n"},          {"<0xe9>", VocabType::byteFallback, "\xE9"},
      {"<0xZZ>", VocabType::byteFallback, "<0xZZ>"},      {"\xE2\x96\x81the", VocabType::byteFallback, " the"},
      {"\xC4\xA0the", VocabType::byteLevel, " the"},  // U+0120 is a space
      {"\xC4\x8A", VocabType::byteLevel, "\n"},       // U+010A is a line feed
      {"\xC3\xA9", VocabType::byteLevel, "\xE9"},     // é stands for byte E9
      {"\xE2\x96\x81x", VocabType::raw, "\xE2\x96\x81x"},
  };
  for (auto& c : cases) EXPECT_EQ(TokenizerInfo::decodeToken(c.text, c.type), c.bytes) << c.text;
}

TEST(GrammarTokenizerInfo, FindsStopTokensWhenNoneGivenAndTypesOutOfRangeAreRaw) {
  // The type 7 is outside the known kinds, and the empty stop list makes the constructor look for
  // stop tokens by their text, here at ids 1 and 2.
  TokenizerInfo info({"a", "</s>", "<|im_end|>", "b"}, VocabType(7), {});
  EXPECT_EQ(info.vocabType(), VocabType::raw);
  EXPECT_EQ(info.stopTokenIds(), (std::vector<int32_t>{1, 2}));
}

TEST(GrammarMatcher, BitmaskLayoutAndLength) {
  // 33 tokens are one more than a word holds, so the second word carries a single bit.
  auto tok =
      std::make_shared<const TokenizerInfo>(std::vector<std::string>(33, "a"), VocabType::raw, std::vector<int32_t>{});
  GrammarCompiler compiler(tok);
  GrammarMatcher m(compiler.compileGrammar("root ::= \"a\"+"));
  EXPECT_EQ(bitmaskSize(33), 2);
  EXPECT_EQ(bitmaskSize(32), 1);
  EXPECT_EQ(bitmaskSize(0), 0);
  std::vector<int32_t> w(2, 0x5A5A);
  // One word is too short for 33 ids; the call must throw before it writes anything.
  EXPECT_THROW(m.fillNextTokenBitmask(w.data(), 1, 33), std::invalid_argument);
  EXPECT_EQ(w[0], 0x5A5A);  // untouched on a length mismatch
  // All 33 tokens are allowed here and the call returns false; the first word is then all ones,
  // which reads as -1, and id 32 is bit 0 of the second.
  EXPECT_TRUE(m.fillNextTokenBitmask(w.data(), 2, 33) == false);
  EXPECT_EQ(w[0], -1);
  EXPECT_EQ(w[1], 1);
  // A model output wider than the vocabulary: the extra ids are never allowed.
  std::vector<int32_t> wide(3);
  // 70 ids need three words. Ids 33 to 69 have no token, so this time something is masked out and
  // the call returns true.
  EXPECT_TRUE(m.fillNextTokenBitmask(wide.data(), 3, 70));
  EXPECT_EQ(wide[1], 1);
  EXPECT_EQ(wide[2], 0);
}

TEST(GrammarMatcher, StopTokenAllowedExactlyWhereTheGrammarCanEnd) {
  Fixture f;
  // The two JSON texts can end only at their full lengths, 17 and 8, while the optional "c" allows
  // an end after 2 or 3 bytes, and the digits followed by any number of "x" allow one after each
  // byte.
  struct Case {
    const char* grammar;
    std::string text;
    std::vector<size_t> endPoints;  // prefix lengths after which the grammar may end
  } cases[] = {
      {nullptr, "{\"a\": [1, 2.5e3]}", {17}},
      {nullptr, "[10, -0]", {8}},
      {"root ::= \"ab\" \"c\"?", "abc", {2, 3}},
      {"root ::= [0-9]+ \"x\"*", "12xx", {1, 2, 3, 4}},
  };
  for (auto& c : cases) {
    auto compiled = c.grammar ? f.compiler.compileGrammar(c.grammar) : f.compiler.compileBuiltinJSON();
    GrammarMatcher m(compiled);
    // Runs one step past the last byte, so that the mask is also checked after the whole text.
    for (size_t i = 0; i <= c.text.size(); ++i) {
      bool expected = std::find(c.endPoints.begin(), c.endPoints.end(), i) != c.endPoints.end();
      EXPECT_EQ(Fixture::bit(f.mask(m), f.stop), expected) << c.text << " after " << i;
      if (i < c.text.size()) f.feedBytes(m, c.text.substr(i, 1));
    }
    // Being able to end does not terminate the matcher; accepting the stop token does, and after
    // that an ordinary token is refused.
    EXPECT_FALSE(m.isTerminated());
    EXPECT_TRUE(m.acceptToken(f.stop));
    EXPECT_TRUE(m.isTerminated());
    EXPECT_FALSE(m.acceptToken(f.id("a")));
  }
}

TEST(GrammarMatcher, BuiltinJSONRefusesTopLevelScalarsAndCarriageReturns) {
  Fixture f;
  GrammarMatcher m(f.compiler.compileBuiltinJSON());
  // A refused token does not move the matcher, so all six are tried from the same start state.
  for (const char* t : {"1", "\"", "t", "n", " ", "-"}) EXPECT_FALSE(m.acceptToken(f.id(t))) << t;
  f.feedBytes(m, "{");
  EXPECT_FALSE(m.acceptToken('\r'));
  EXPECT_TRUE(m.acceptToken(f.id("\n  ")));
  f.feedBytes(m, "\"k\":");
  // A value is due after the colon, so neither a closing brace nor a comma nor a bare letter fits.
  for (const char* t : {"}", ",", "x"}) EXPECT_FALSE(m.acceptToken(f.id(t))) << t;
  EXPECT_FALSE(m.acceptToken(0x01));  // control characters only inside strings, and never raw
}

TEST(GrammarMatcher, RefusedTokensLeaveTheStateUnchanged) {
  Fixture f;
  // Some refused tokens begin with a byte that fits: after "ab the quote in "} closes the enum
  // value, but the brace has no place there. A partly matched token must leave no trace.
  struct Case {
    const char* schema;  // null: built-in JSON
    std::string prefix;
    const char* refused;
  } cases[] = {
      {nullptr, "{\"a\":", "}"},
      {nullptr, "[\"x", "\xA9x"},  // a continuation byte with no lead byte before it
      {R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})", "{", "\"a\""},
      {R"({"type":"integer","minimum":0})", "", "-1"},
      {R"({"enum":["ab","abc"]})", "\"ab", "\"}"},
  };
  for (auto& c : cases) {
    auto compiled = c.schema ? f.compiler.compileJSONSchema(c.schema) : f.compiler.compileBuiltinJSON();
    GrammarMatcher m(compiled);
    f.feedBytes(m, c.prefix);
    // The mask, the forced text and the accepted count are the visible parts of the state, and
    // they are compared after the refusals.
    auto before = f.mask(m);
    std::string jump = m.findJumpForwardString();
    size_t accepted = m.acceptedCount();
    EXPECT_FALSE(Fixture::bit(before, f.id(c.refused))) << c.refused;
    EXPECT_FALSE(m.acceptToken(f.id(c.refused))) << c.refused;
    // Tried twice because a first refusal that changed the state could let the second one through.
    EXPECT_FALSE(m.acceptToken(f.id(c.refused))) << "refused again: " << c.refused;
    EXPECT_EQ(f.mask(m), before);
    EXPECT_EQ(m.findJumpForwardString(), jump);
    EXPECT_EQ(m.acceptedCount(), accepted);
  }
}

TEST(GrammarMatcher, UTF8CharactersMaySpanTokens) {
  Fixture f;
  GrammarMatcher m(f.compiler.compileBuiltinJSON());
  f.feedBytes(m, "[\"");
  EXPECT_TRUE(m.acceptToken(f.id("\xC3")));
  auto w = f.mask(m);
  // C3 opens a two-byte character, so the next byte must be a continuation byte. The token A9 78
  // completes it and adds an x, while a quote or a whole new character would break it.
  EXPECT_TRUE(Fixture::bit(w, f.id("\xA9x")));
  EXPECT_FALSE(Fixture::bit(w, f.id("\"")));  // the character is not complete
  EXPECT_FALSE(Fixture::bit(w, f.id("é")));
  EXPECT_TRUE(m.acceptToken(f.id("\xA9x")));
}

TEST(GrammarMatcher, RollbackForkAndJumpForward) {
  Fixture f;
  GrammarMatcher m(f.compiler.compileGrammar("root ::= \"abc\" [x-y] \"def\" tail\ntail ::= \"!\" | \"?\""));
  // The forced text runs up to the first real choice, which here is x or y.
  EXPECT_EQ(m.findJumpForwardString(), "abc");
  EXPECT_TRUE(m.acceptToken(f.id("abc")));
  EXPECT_EQ(m.findJumpForwardString(), "");
  f.feedBytes(m, "x");
  // Stops after "def" because either "!" or "?" may follow.
  EXPECT_EQ(m.findJumpForwardString(), "def");
  GrammarMatcher copy = m.fork();
  f.feedBytes(m, "def!");
  EXPECT_TRUE(m.canEnd());
  EXPECT_FALSE(copy.canEnd());
  EXPECT_EQ(copy.findJumpForwardString(), "def");
  // Counts tokens and not bytes: "abc" was one token, then came x, d, e, f and "!", so taking back
  // 5 of 6 leaves "abc" accepted.
  m.rollback(5);
  EXPECT_EQ(m.acceptedCount(), 1u);
  EXPECT_EQ(m.findJumpForwardString(), "");
  // Only one token is left to take back; the call throws and leaves the count as it was.
  EXPECT_THROW(m.rollback(2), std::out_of_range);
  EXPECT_EQ(m.acceptedCount(), 1u);
}

TEST(GrammarMatcher, StructuralTagConstrainsTextAfterATrigger) {
  Fixture f;
  auto compiled = f.compiler.compileStructuralTag(
      R"({"structures":[{"begin":"<f>","schema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]},"end":"</f>"}],"triggers":["<f"]})");
  GrammarMatcher m(compiled);
  // "<g" does not complete the trigger "<f", so this is still free text, which may end at any
  // point.
  f.feedBytes(m, "hi <g> ok ");
  EXPECT_TRUE(m.canEnd());
  EXPECT_TRUE(m.acceptToken(f.id("<f>")));
  EXPECT_FALSE(m.canEnd());
  // Between the tags the text must follow the schema, and an object cannot start with letters.
  EXPECT_FALSE(m.acceptToken(f.id("ab")));
  EXPECT_TRUE(m.acceptToken(f.id("{\"name\": \"")));
  f.feedBytes(m, "z\"}");
  // Once the object is closed the end tag is the only way on, so all of it is forced.
  EXPECT_EQ(m.findJumpForwardString(), "</f>");
  EXPECT_TRUE(m.acceptToken(f.id("</f>")));
  EXPECT_TRUE(m.canEnd());
}

TEST(GrammarCompiler, RefusesBadInputWithItsKind) {
  Fixture f;
  // Maps the type of the exception to a short word; a type not listed here escapes and fails the
  // test.
  auto kind = [&](auto fn) -> std::string {
    try {
      fn();
    } catch (const InvalidJSONError&) {
      return "json";
    } catch (const InvalidJSONSchemaError&) {
      return "schema";
    } catch (const InvalidStructuralTagError&) {
      return "tag";
    } catch (const GrammarSyntaxError&) {
      return "syntax";
    }
    return "ok";
  };
  // The failing grammars have, in turn, an open quote, an undefined rule, a rule that starts with
  // itself, a reversed range and no root rule. Text that is not JSON at all gives "json" for
  // schemas and tags alike.
  struct Case {
    const char* what;
    const char* text;
    std::string expected;
  } cases[] = {
      {"ebnf", "root ::= \"a", "syntax"},
      {"ebnf", "root ::= other", "syntax"},
      {"ebnf", "root ::= root \"a\" | \"b\"", "syntax"},
      {"ebnf", "root ::= [b-a]", "syntax"},
      {"ebnf", "start ::= \"a\"", "syntax"},
      {"ebnf", "root ::= ( \"a\" | [x-z]{2,3} )* (= \"q\")\n# comment\n", "ok"},
      {"schema", "{not json", "json"},
      {"schema", R"({"type":"string","pattern":"^a+$"})", "schema"},
      {"schema", R"({"type":"integer","minimum":0,"maximum":100000})", "schema"},
      {"schema", R"({"type":"integer","minimum":5,"maximum":4})", "schema"},
      {"schema", R"({"type":"number","maximum":1.5})", "schema"},
      {"schema", R"({"type":"wat"})", "schema"},
      {"schema", R"({"$ref":"#/$defs/missing"})", "schema"},
      {"schema", R"({"type":"object","required":["a"]})", "schema"},
      {"schema", R"({"type":"array","minItems":3,"maxItems":2})", "schema"},
      {"tag", R"({"structures":[]})", "tag"},
      {"tag", R"({"structures":[{"begin":"<x>","schema":{},"end":"</x>"}],"triggers":["<f"]})", "tag"},
      {"tag", R"([1,)", "json"},
  };
  for (auto& c : cases) {
    std::string what = c.what;
    std::string got = kind([&] {
      if (what == "ebnf")
        f.compiler.compileGrammar(c.text);
      else if (what == "schema")
        f.compiler.compileJSONSchema(c.text);
      else
        f.compiler.compileStructuralTag(c.text);
    });
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // The start rule can be named by the second argument, so this grammar needs no "root".
  EXPECT_NO_THROW(f.compiler.compileGrammar("main ::= \"a\"", "main"));
}

TEST(GrammarCompiler, CompilersOverOneVocabularyShareCompiledGrammars) {
  auto tok = testTokenizer();
  GrammarCompiler a(tok), b(tok);
  // Addresses are compared, so equality means one shared object and not merely two equal grammars.
  EXPECT_EQ(&a.compileBuiltinJSON()->grammar(), &b.compileBuiltinJSON()->grammar());
  EXPECT_NE(&a.compileGrammar("root ::= \"x\"")->grammar(), &b.compileGrammar("root ::= \"y\"")->grammar());
}

TEST(GrammarMatcher, MatchesByteLevelAndByteFallbackTokensByTheirBytes) {
  struct Case {
    VocabType type;
    std::vector<std::string> vocab;  // 0: "{", 1: space + "{", 2: line feed, 3: "}", 4: stop
  } cases[] = {
      {VocabType::byteLevel, {"{", "\xC4\xA0{", "\xC4\x8A", "}", "<|endoftext|>"}},
      {VocabType::byteFallback, {"{", "\xE2\x96\x81{", "<0x0A>", "}", "</s>"}},
  };
  for (auto& c : cases) {
    auto tok = std::make_shared<const TokenizerInfo>(c.vocab, c.type, std::vector<int32_t>{4});
    GrammarCompiler compiler(tok);
    GrammarMatcher m(compiler.compileBuiltinJSON());
    std::vector<int32_t> w(1);
    m.fillNextTokenBitmask(w.data(), 1, 5);
    // Only "{" may open the text; the token with a space before the brace is refused because of
    // its first byte.
    EXPECT_EQ(w[0], 0b00001);
    EXPECT_TRUE(m.acceptToken(0));
    m.fillNextTokenBitmask(w.data(), 1, 5);
    // Bits 2 and 3 are the line feed and "}".
    EXPECT_EQ(w[0], 0b01100);  // a space may come, but not a space and another brace
    EXPECT_TRUE(m.acceptToken(2));
    EXPECT_TRUE(m.acceptToken(3));
    m.fillNextTokenBitmask(w.data(), 1, 5);
    // The object is closed, so the stop token, id 4, is the only one left.
    EXPECT_EQ(w[0], 0b10000);
  }
}

namespace {

std::string nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// A different minLength gives a different schema text, which the cache test uses to get distinct
// grammars of the same shape.
std::string stringProperties(int count, int minLength) {
  nlohmann::json props = nlohmann::json::object();
  for (int i = 0; i < count; ++i)
    props["p" + std::to_string(i)] = {{"type", "string"}, {"minLength", minLength}, {"maxLength", 10000}};
  return nlohmann::json{{"type", "object"}, {"properties", props}}.dump();
}

}  // namespace

TEST(GrammarCompiler, BoundsInsideBoundsAddUpInsteadOfMultiplying) {
  Fixture f;
  auto g =
      f.compiler.compileJSONSchema(R"({"type":"array","maxItems":1000,"items":{"type":"string","maxLength":1000}})");
  // Multiplied out, the two bounds would need a million repetitions; the limit on the rule count
  // shows that they are not expanded that way.
  EXPECT_LT(g->grammar().ruleNames.size(), 20000u);
  GrammarMatcher m(g);
  f.feedBytes(m, R"(["ab", "", "x"])");
  EXPECT_TRUE(m.canEnd());
}

TEST(GrammarCompiler, GrammarsBeyondTheSizeBudgetOrTooDeepAreRefused) {
  Fixture f;
  // A single repeat up to 100000 still fits, while 1000 inside 1000 does not, nor do sixty strings
  // of up to 10000 characters each or nesting 100000 levels deep.
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"schema", stringProperties(60, 0), true},
      {"schema", nested(R"({"type":"array","items":)", "{}", "}", 100000), true},
      {"ebnf", "root ::= " + nested("( ", "\"a\"", " )", 100000), true},
      {"ebnf", "root ::= ( \"ab\"{1000} ){1000}", true},
      {"ebnf", "root ::= \"a\"{0,100000}", false},
  };
  for (auto& c : cases) {
    // Stays empty unless one of the handlers below runs, so it doubles as the sign of a refusal.
    std::string error;
    try {
      if (std::string(c.what) == "schema")
        f.compiler.compileJSONSchema(c.text);
      else
        f.compiler.compileGrammar(c.text);
    } catch (const InvalidJSONSchemaError& e) {
      error = e.what();
      EXPECT_EQ(std::string(c.what), "schema");
    } catch (const InvalidJSONError& e) {
      // Text nested past the JSON reader's own limit is refused before the
      // schema is looked at.
      error = e.what();
      EXPECT_EQ(std::string(c.what), "schema");
    } catch (const GrammarTooLargeError& e) {
      // A grammar text is refused with this type, whereas an oversized schema has to arrive as one
      // of the JSON errors above.
      error = e.what();
      EXPECT_EQ(std::string(c.what), "ebnf");
    }
    // Prints just the start of the text, since the nested ones run to hundreds of thousands of
    // characters.
    EXPECT_EQ(!error.empty(), c.refused) << c.text.substr(0, 80);
    if (c.refused) {
      // The message has to name size or depth, so a refusal for some unrelated reason does not
      // pass.
      EXPECT_TRUE(error.find("too large") != std::string::npos || error.find("deep") != std::string::npos) << error;
    }
  }
}

TEST(GrammarCompiler, SharedCacheOfCompiledGrammarsIsBoundedInBytes) {
  auto tok = testTokenizer();
  GrammarCompiler compiler(tok);
  // Held to the end of the test, so its address stays taken and a grammar compiled later cannot
  // land on it by chance.
  auto first = compiler.compileJSONSchema(stringProperties(5, 0));
  EXPECT_EQ(&compiler.compileJSONSchema(stringProperties(5, 0))->grammar(), &first->grammar());
  // Adds 14 more distinct schemas, with minLength from 1 to 14, to push the first one out of the
  // cache.
  for (int i = 1; i < 15; ++i) compiler.compileJSONSchema(stringProperties(5, i));
  // Fifteen grammars of about five megabytes each are more than the cache keeps.
  EXPECT_NE(&compiler.compileJSONSchema(stringProperties(5, 0))->grammar(), &first->grammar());
}
