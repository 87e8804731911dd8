// Normalizers, pre-tokenizers, decoders and the added-token splitter, each
// built from the JSON objects tokenizer.json uses.
#include <tokenizers/AddedVocabulary.hpp>
#include <tokenizers/Decoder.hpp>
#include <tokenizers/Normalizer.hpp>
#include <tokenizers/PreTokenizer.hpp>
#include <tokenizers/TokenizerError.hpp>

#include <textcoding/Base64.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tokenizers {
namespace {

using nlohmann::json;

// config is a borrowed pointer, so text built at run time has to outlive the table that refers to
// it.
struct NormalizerCase {
  const char* name;
  const char* config;
  std::string input;
  std::string expected;
};

// A SentencePiece normalisation map with the single rule "A" -> "a", laid out
// as a double-array trie by hand.
std::string precompiledConfig() {
  // The highest index used is 0x41, the leaf, so 66 units are just enough.
  std::vector<std::uint32_t> units(66, 0);
  // A unit keeps its offset from bit 10 upwards, and a child sits at the parent's position XOR
  // offset XOR byte. From the root at 0 with offset 1, 'A' (0x41) leads to 0 ^ 1 ^ 0x41 = 0x40.
  units[0] = 1u << 10;                          // root: children at 1 ^ byte
  // The low byte repeats the label so that a lookup can tell a real child from an unrelated unit.
  // Bit 8 says that a rule ends here, and offset 1 puts its leaf at 0x40 ^ 1 = 0x41.
  units[0x40] = 0x41 | (1u << 8) | (1u << 10);  // 'A', has a leaf at 0x40 ^ 1
  units[0x41] = (1u << 31) | 0;                 // leaf: replacement at offset 0
  std::string blob;
  const std::uint32_t size = static_cast<std::uint32_t>(units.size() * 4);
  // The map starts with the trie's size in bytes, low byte first: 66 units of 4 bytes are 264,
  // written as 08 01 00 00. The units follow in the same byte order.
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((size >> (8 * i)) & 0xFF);
  for (auto u : units)
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((u >> (8 * i)) & 0xFF);
  // The explicit length keeps the NUL, which ends the replacement; built from the bare literal,
  // the string would stop before it.
  blob += std::string("a\0", 2);
  return json{{"type", "Precompiled"},
              {"precompiled_charsmap", textcoding::base64Encode(std::vector<std::uint8_t>(blob.begin(), blob.end()))}}
      .dump();
}

TEST(Normalizers, RewriteTextAsConfigured) {
  // Held in a variable of its own because the table stores its c_str(), which would dangle if the
  // string were a temporary.
  const std::string precompiled = precompiledConfig();
  // The "bert" row combines several steps: the tab becomes a space, the control character U+0001
  // disappears, the ideograph gets a space on each side, and the null strip_accents follows
  // lowercase, so the accent goes too. "prepend_empty" shows that nothing is put before empty
  // text.
  const NormalizerCase cases[] = {
      {"nfc", R"({"type":"NFC"})", "Cafe\u0301", "Caf\u00e9"},
      {"nfd", R"({"type":"NFD"})", "Caf\u00e9", "Cafe\u0301"},
      {"nfkc", R"({"type":"NFKC"})", "\ufb01 \u2460", "fi 1"},
      {"nfkd", R"({"type":"NFKD"})", "\u00c5", "A\u030a"},
      {"lowercase", R"({"type":"Lowercase"})", "\u00c0BC \u0394", "\u00e0bc \u03b4"},
      {"strip_both", R"({"type":"Strip","strip_left":true,"strip_right":true})", " \t a b \u3000", "a b"},
      {"strip_left", R"({"type":"Strip","strip_left":true,"strip_right":false})", "  a  ", "a  "},
      {"replace_regex", R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})", "a   b  c", "a b c"},
      {"replace_string", R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})", "a b", "a\u2581b"},
      {"prepend", R"({"type":"Prepend","prepend":"\u2581"})", "ab", "\u2581ab"},
      {"prepend_empty", R"({"type":"Prepend","prepend":"\u2581"})", "", ""},
      {"strip_accents",
       R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"},{"type":"Lowercase"}]})",
       "\u00c3\u00e9X", "aex"},
      {"bert",
       R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
       "H\u00e9\tllo\u0001\u4e2d!", "he llo \u4e2d !"},
      {"precompiled", precompiled.c_str(), "ABA\u00e9", "aBa\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Normalizer::fromJson(json::parse(c.config), true);
    // Outside strict mode an unknown type gives a null pointer, so the result is checked before it
    // is used.
    ASSERT_TRUE(n);
    EXPECT_EQ(n->normalize(c.input), c.expected);
  }
}

struct PreTokenizerCase {
  const char* name;
  const char* config;
  std::string input;
  std::vector<std::string> expected;
  // Tells whether the input opens the whole text. Only the "first" scheme of Metaspace turns on it
  // here: "Hey friend" gets a leading mark when this is true and none when it is false.
  bool atStart = true;
};

TEST(PreTokenizers, SplitTextAsConfigured) {
  // The double dash in the Split rows separates the behaviors: Isolated gives two pieces "-",
  // Contiguous one piece "--", and Removed leaves no empty piece between them. In the lookahead
  // row the first alternative must not end right before a non-space, so it backs off to two of the
  // three spaces and leaves the last for the second alternative.
  const PreTokenizerCase cases[] = {
      {"split_removed",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":false})",
       "the-final--countdown",
       {"the", "final", "countdown"}},
      {"split_isolated",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated","invert":false})",
       "the-final--countdown",
       {"the", "-", "final", "-", "-", "countdown"}},
      {"split_merged_previous",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":false})",
       "the-final--countdown",
       {"the-", "final-", "-", "countdown"}},
      {"split_merged_next",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":false})",
       "the-final--countdown",
       {"the", "-final", "-", "-countdown"}},
      {"split_contiguous",
       R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":false})",
       "the-final--countdown",
       {"the", "-", "final", "--", "countdown"}},
      {"split_regex_inverted",
       R"({"type":"Split","pattern":{"Regex":"\\p{N}+"},"behavior":"Removed","invert":true})",
       "ab12cd345",
       {"12", "345"}},
      {"split_regex_lookahead",
       R"({"type":"Split","pattern":{"Regex":"\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false})",
       "a   b",
       {"a", "  ", " ", "b"}},
      {"whitespace", R"({"type":"Whitespace"})", "Hey friend!  How?", {"Hey", "friend", "!", "How", "?"}},
      {"whitespace_split", R"({"type":"WhitespaceSplit"})", " a\tb\n c ", {"a", "b", "c"}},
      {"punctuation",
       R"({"type":"Punctuation","behavior":"Isolated"})",
       "Hi!? you\u3002",
       {"Hi", "!", "?", " you", "\u3002"}},
      {"digits_individual", R"({"type":"Digits","individual_digits":true})", "ab123c", {"ab", "1", "2", "3", "c"}},
      {"digits_grouped", R"({"type":"Digits","individual_digits":false})", "ab123c", {"ab", "123", "c"}},
      {"metaspace_always",
       R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})",
       "Hey friend",
       {"\u2581Hey", "\u2581friend"},
       false},
      {"metaspace_first_at_start",
       R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":false})",
       "Hey friend",
       {"\u2581Hey\u2581friend"}},
      {"metaspace_first_later",
       R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":false})",
       "Hey friend",
       {"Hey\u2581friend"},
       false},
      {"metaspace_never",
       R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never","split":true})",
       "Hey friend",
       {"Hey", "\u2581friend"}},
      {"byte_level_regex",
       R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})",
       "Hello world's \u00e9",
       {"Hello", "\u0120world", "'s", "\u0120\u00c3\u00a9"}},
      {"byte_level_prefix_space",
       R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})",
       "Hi  there",
       {"\u0120Hi", "\u0120", "\u0120there"}},
      {"byte_level_no_regex",
       R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})",
       "a b\n",
       {"a\u0120b\u010a"}},
      {"bert", R"({"type":"BertPreTokenizer"})", "Hello, world!", {"Hello", ",", "world", "!"}},
      {"sequence",
       R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "a12 b",
       {"a", "1", "2", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PreTokenizer::fromJson(json::parse(c.config), true);
    ASSERT_TRUE(p);
    // The pre-tokenizer rewrites this list in place, so the whole input goes in as a single piece.
    // A Sequence can then run each step on the pieces left by the step before.
    std::vector<std::string> pieces{c.input};
    p->preTokenize(pieces, c.atStart);
    EXPECT_EQ(pieces, c.expected);
  }
}

struct DecoderCase {
  const char* name;
  const char* config;
  std::vector<std::string> tokens;
  std::string expected;
};

TEST(Decoders, TurnTokensBackIntoText) {
  // In "fuse_strip" the tokens are joined to "  ab  " before one space is taken from each end;
  // stripping token by token would also give " ab " here. In "byte_fallback" three byte tokens
  // combine into one character, while a lone 0xE2 becomes U+FFFD. The "wordpiece" cleanup removes
  // the spaces that joining had put before "!" and "'s".
  const DecoderCase cases[] = {
      {"byte_level", R"({"type":"ByteLevel"})", {"Hello", "\u0120w\u00c3\u00a9", "\u010a"}, "Hello w\u00e9\n"},
      {"byte_level_partial_character", R"({"type":"ByteLevel"})", {"\u00c3"}, "\ufffd"},
      {"metaspace",
       R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always"})",
       {"\u2581Hey", "\u2581friend"},
       "Hey friend"},
      {"metaspace_never",
       R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never"})",
       {"\u2581Hey"},
       " Hey"},
      {"wordpiece",
       R"({"type":"WordPiece","prefix":"##","cleanup":true})",
       {"un", "##aff", "##able", "!", "it", "'s"},
       "unaffable! it's"},
      {"byte_fallback", R"({"type":"ByteFallback"})", {"<0xE2>", "<0x82>", "<0xAC>", "x"}, "\u20acx"},
      {"byte_fallback_invalid", R"({"type":"ByteFallback"})", {"<0xE2>", "a"}, "\ufffda"},
      {"fuse_strip",
       R"({"type":"Sequence","decoders":[{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":1}]})",
       {"  a", "b  "},
       " ab "},
      {"replace", R"({"type":"Replace","pattern":{"String":"\u2581"},"content":" "})", {"\u2581a\u2581b"}, " a b"},
      {"bpe_suffix", R"({"type":"BPEDecoder","suffix":"</w>"})", {"hel", "lo</w>", "wor", "ld</w>"}, "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decoder::fromJson(json::parse(c.config), true);
    ASSERT_TRUE(d);
    std::vector<Decoder::Piece> pieces;
    // The flag marks added tokens, and none of these rows has one, so each token goes through the
    // decoder's normal mapping.
    for (const auto& t : c.tokens) pieces.push_back({t, false});
    EXPECT_EQ(d->decode(pieces), c.expected);
  }
}

TEST(Decoders, ByteLevelKeepsAddedTokensAsWritten) {
  auto d = Decoder::fromJson(json::parse(R"({"type":"ByteLevel"})"), true);
  EXPECT_EQ(d->decode({{"Hi", false}, {"<\u00e9 x>", true}, {"\u0120there", false}}), "Hi<\u00e9 x> there");
}

TEST(Components, UnknownTypesFailOnlyInStrictMode) {
  const json unknown = json::parse(R"({"type":"Nope"})");
  EXPECT_THROW(Normalizer::fromJson(unknown, true), TokenizerError);
  EXPECT_THROW(PreTokenizer::fromJson(unknown, true), TokenizerError);
  EXPECT_THROW(Decoder::fromJson(unknown, true), TokenizerError);
  // A null result lets a caller outside strict mode tell an unsupported component from a usable
  // one without catching anything.
  EXPECT_EQ(Normalizer::fromJson(unknown, false), nullptr);
  EXPECT_EQ(PreTokenizer::fromJson(unknown, false), nullptr);
  EXPECT_EQ(Decoder::fromJson(unknown, false), nullptr);
  // Here the type is known but its pattern does not compile. The caller must see a TokenizerError
  // of kind Format and not an exception of the regex library.
  try {
    PreTokenizer::fromJson(json::parse(R"({"type":"Split","pattern":{"Regex":"(unclosed"},"behavior":"Isolated"})"),
                           true);
    FAIL() << "expected a bad pattern to be refused";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::Format);
  }
}

struct SplitCase {
  const char* name;
  // Filled by position, so the order of the flags matters: after the id, the text and one more
  // flag come single-word matching, then stripping on the left, then on the right.
  AddedToken token;
  std::string text;
  std::vector<std::string> expected;
};

TEST(AddedVocabulary, FindsTokensWithTheirMatchingRules) {
  // Stripping takes in all neighbouring spaces on its side, as in "a  <x> b", where both vanish,
  // yet the piece still reports "<x>" as its text. A single-word token touching letters is left
  // inside the surrounding text, and two adjacent tokens produce no empty piece between them.
  const SplitCase cases[] = {
      {"plain", {10, "<x>", true}, "a <x> b", {"a ", "<x>", " b"}},
      {"inside_word", {10, "<x>", true}, "a<x>b", {"a", "<x>", "b"}},
      {"lstrip", {10, "<x>", true, false, true}, "a  <x> b", {"a", "<x>", " b"}},
      {"rstrip", {10, "<x>", true, false, false, true}, "a <x>  b", {"a ", "<x>", "b"}},
      {"single_word_inside_word", {10, "<x>", true, true}, "a<x>b", {"a<x>b"}},
      {"single_word_alone", {10, "<x>", true, true}, "a <x> b", {"a ", "<x>", " b"}},
      {"at_edges", {10, "<x>", true}, "<x><x>", {"<x>", "<x>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vocabulary for each row keeps a token's rules from leaking into the next, since all
    // rows use the same id and text.
    AddedVocabulary vocab;
    vocab.add(c.token);
    // build() comes after the tokens are added and before split(). No normalizer is needed, as
    // these rows match on the raw text only.
    vocab.build(nullptr);
    std::vector<std::string> texts;
    for (const auto& s : vocab.split(c.text, false)) texts.push_back(s.text);
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(AddedVocabulary, PrefersTheLongestTokenAndMatchesNormalizedTokensOnNormalizedText) {
  AddedVocabulary vocab;
  vocab.add({1, "<x>", true});
  // Begins with the whole of token 1, so both match at the same position and only the preference
  // for length decides.
  vocab.add({2, "<x>y", true});
  // The last flag makes this token match on normalized text, where the Lowercase normalizer given
  // to build() turns it into "<tag>".
  vocab.add({3, "<TAG>", false, false, false, false, true});
  const auto lower = Normalizer::fromJson(json::parse(R"({"type":"Lowercase"})"), true);
  vocab.build(lower.get());

  // The raw pass finds "<x>y" but leaves "<tag>" inside the remaining text, because token 3 is not
  // looked for here.
  const auto raw = vocab.split("<x>yz <tag>", false);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].id, 2);
  EXPECT_EQ(raw[1].text, "z <tag>");

  // The second pass takes the text left by the first, already in normalized form, and splits it
  // into "z " and token 3.
  const auto normalized = vocab.split("z <tag>", true);
  ASSERT_EQ(normalized.size(), 2u);
  EXPECT_EQ(normalized[1].id, 3);
}

}  // namespace
}  // namespace tokenizers
