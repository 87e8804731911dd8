// Whole tokenizers built from small tokenizer.json documents, for the models
// and options the real files above do not use: WordPiece, Unigram, BPE with
// subword prefix or end-of-word suffix, ignore_merges and unknown tokens.
#include <tokenizers/Tokenizer.hpp>

#include <gtest/gtest.h>

namespace tokenizers {
namespace {

using nlohmann::json;

Tokenizer make(const char* tokenizerJson, const char* configJson = "{}") {
  return Tokenizer::fromJson(json::parse(tokenizerJson), json::parse(configJson));
}

// Pieces with ## match only inside a word, so "worlds" needs both world (6) and ##s (7). The limit
// of 12 characters per word is small enough for a short test word to exceed it.
const char* kBert = R"({
  "added_tokens": [
    {"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":4,"content":"[MASK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
  "normalizer": {"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
  "pre_tokenizer": {"type":"BertPreTokenizer"},
  "post_processor": {"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]},
  "decoder": {"type":"WordPiece","prefix":"##","cleanup":true},
  "model": {"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":12,
    "vocab": {"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"hello":5,"world":6,"##s":7,"un":8,"##aff":9,
              "##able":10,"!":11,",":12}}
})";

TEST(WordPieceTokenizer, EncodesGreedilyWithPrefixesAndBertSpecialTokens) {
  const Tokenizer tok = make(kBert);
  // Text is lowercased and punctuation split off before the model runs. Each word then takes its
  // longest matching piece first: "worlds" gives 6, 7 and "unaffable" gives un, ##aff, ##able as
  // 8, 9, 10.
  EXPECT_EQ(tok.encode("Hello, WORLDS! Unaffable", false), (std::vector<int>{5, 12, 6, 7, 11, 8, 9, 10}));
  EXPECT_EQ(tok.encode("Hello", true), (std::vector<int>{2, 5, 3}));
  // strip_accents is null, yet é becomes e because lowercase is on. [MASK] is matched in the raw
  // text, before lowercasing could change it.
  EXPECT_EQ(tok.encode("H\u00e9llo [MASK] world", false), (std::vector<int>{5, 4, 6}));
  // A word with no segmentation, or longer than the limit, is one unknown token.
  EXPECT_EQ(tok.encode("hellox unaffableunaffable", false), (std::vector<int>{1, 1}));
  EXPECT_EQ(tok.unknownToken(), "[UNK]");
}

TEST(WordPieceTokenizer, DecodesJoiningContinuationPieces) {
  const Tokenizer tok = make(kBert);
  // ##s is glued to "world", and cleanup removes the space before "," and "!". The capitals are
  // lost for good, since the ids stand for lowercase pieces.
  EXPECT_EQ(tok.decode({2, 5, 12, 6, 7, 11, 8, 9, 10, 3}, true), "hello, worlds! unaffable");
  EXPECT_EQ(tok.decode({2, 5, 3}, false), "[CLS] hello [SEP]");
}

// Ids are positions in the vocab list: ▁ is 1, ▁hello 2, ▁world 5, d 12 and the two byte pieces 13
// and 14. Scores add up along a segmentation and the highest sum wins. In the decoder, Fuse has to
// come before Strip: Strip then removes one space from the start of the whole text, where
// otherwise each word would lose its own.
const char* kUnigram = R"({
  "added_tokens": [{"id":0,"content":"<unk>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
  "normalizer": null,
  "pre_tokenizer": {"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true},
  "post_processor": null,
  "decoder": {"type":"Sequence","decoders":[
    {"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
    {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},
  "model": {"type":"Unigram","unk_id":0,"byte_fallback":true,"vocab":[
    ["<unk>",0],["\u2581",-3],["\u2581hello",-1],["\u2581he",-2],["llo",-2],["\u2581world",-1.5],
    ["h",-5],["e",-5],["l",-5],["o",-5],["w",-5],["r",-5],["d",-5],["<0xC3>",-10],["<0xA9>",-10]]}
})";

TEST(UnigramTokenizer, PicksTheMostProbableSegmentation) {
  const Tokenizer tok = make(kUnigram);
  // "▁hello" (-1) beats "▁he" + "llo" (-4) and single letters.
  EXPECT_EQ(tok.encode("hello world", false), (std::vector<int>{2, 5}));
  // ▁hello + d scores -1 - 5 = -6, while ▁he + llo + d scores -9.
  EXPECT_EQ(tok.encode("hellod", false), (std::vector<int>{2, 12}));
}

TEST(UnigramTokenizer, FallsBackToBytesAndFusesUnknownCharacters) {
  const Tokenizer tok = make(kUnigram);
  const auto ids = tok.encode("hello \u00e9", false);
  // The second word's ▁ has no longer match and stays alone as 1; é has no piece, so its UTF-8
  // bytes C3 A9 become 13 and 14.
  EXPECT_EQ(ids, (std::vector<int>{2, 1, 13, 14}));
  EXPECT_EQ(tok.decode(ids), "hello \u00e9");
  // No byte pieces for these: consecutive unknown characters give one <unk>.
  EXPECT_EQ(tok.encode("\u4e2d\u6587", false), (std::vector<int>{1, 0}));
}

TEST(BpeTokenizer, MergesWithAContinuingSubwordPrefix) {
  // Letters after the first carry the prefix: h ##e ##l ##l ##o. A merge drops the prefix of its
  // right side, so h + ##e is "he", ##l + ##l is "##ll", and he + ##ll is "hell" (6), with ##o (3)
  // left over.
  const Tokenizer tok = make(R"({"model":{"type":"BPE","continuing_subword_prefix":"##",
      "vocab":{"h":0,"##e":1,"##l":2,"##o":3,"he":4,"##ll":5,"hell":6},
      "merges":["h ##e","##l ##l","he ##ll"]}})");
  EXPECT_EQ(tok.encode("hello", false), (std::vector<int>{6, 3}));
}

TEST(BpeTokenizer, MergesWithAnEndOfWordSuffix) {
  // The last letter of a word carries </w>. "abc" starts as a, b, c</w> and merges to ab, then
  // abc</w> (4). "ab" starts as a, b</w>, so the first merge does not apply and the third gives
  // ab</w> (6).
  const Tokenizer tok = make(R"({"pre_tokenizer":{"type":"WhitespaceSplit"},
      "decoder":{"type":"BPEDecoder","suffix":"</w>"},
      "model":{"type":"BPE","end_of_word_suffix":"</w>",
      "vocab":{"a":0,"b":1,"c</w>":2,"ab":3,"abc</w>":4,"b</w>":5,"ab</w>":6},
      "merges":["a b","ab c</w>","a b</w>"]}})");
  const auto ids = tok.encode("abc ab", false);
  EXPECT_EQ(ids, (std::vector<int>{4, 6}));
  // The suffix turns into a space between words, but none is left at the end.
  EXPECT_EQ(tok.decode(ids), "abc ab");
}

TEST(BpeTokenizer, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
  // A printf format: %s becomes a bare JSON true or false, so the text may hold no other percent
  // sign. No merge leads to "abc", so id 3 can only come from taking the whole word; with merges
  // it is ab (4) and c (2).
  const char* base = R"({"model":{"type":"BPE","ignore_merges":%s,
      "vocab":{"a":0,"b":1,"c":2,"abc":3,"ab":4},"merges":["a b"]}})";
  char withFlag[512];
  std::snprintf(withFlag, sizeof withFlag, base, "true");
  EXPECT_EQ(make(withFlag).encode("abc", false), (std::vector<int>{3}));
  std::snprintf(withFlag, sizeof withFlag, base, "false");
  EXPECT_EQ(make(withFlag).encode("abc", false), (std::vector<int>{4, 2}));
}

TEST(BpeTokenizer, UnknownCharactersBecomeTheUnknownToken) {
  // x and y are both unknown and adjacent: fuse_unk makes them one 0, without it each gets its
  // own.
  const char* base = R"({"model":{"type":"BPE","unk_token":"<unk>","fuse_unk":%s,
      "vocab":{"<unk>":0,"a":1},"merges":[]}})";
  char config[256];
  std::snprintf(config, sizeof config, base, "true");
  EXPECT_EQ(make(config).encode("axya", false), (std::vector<int>{1, 0, 1}));
  std::snprintf(config, sizeof config, base, "false");
  EXPECT_EQ(make(config).encode("axya", false), (std::vector<int>{1, 0, 0, 1}));
}

TEST(BpeTokenizer, ByteFallbackSpellsUnknownCharactersAsBytes) {
  const Tokenizer tok = make(R"({"model":{"type":"BPE","byte_fallback":true,"unk_token":"<unk>",
      "vocab":{"<unk>":0,"a":1,"<0xC3>":2,"<0xA9>":3},"merges":[]},
      "decoder":{"type":"Sequence","decoders":[{"type":"ByteFallback"},{"type":"Fuse"}]}})");
  const auto ids = tok.encode("a\u00e9\u4e2d", false);
  // Both bytes of é have pieces (2, 3). The bytes of the next character have none, so it becomes a
  // single <unk>.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(tok.decode({1, 2, 3}), "a\u00e9");
  // Half a character decodes to a trailing replacement character, which is
  // how streaming callers see that more tokens are needed.
  EXPECT_EQ(tok.decode({1, 2}), "a\ufffd");
}

TEST(Tokenizer, InvalidUtf8InputIsReplacedNotRejected) {
  const Tokenizer tok = make(R"({"model":{"type":"BPE","byte_fallback":true,
      "vocab":{"a":0,"<0xEF>":1,"<0xBF>":2,"<0xBD>":3},"merges":[]},
      "decoder":{"type":"Sequence","decoders":[{"type":"ByteFallback"},{"type":"Fuse"}]}})");
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose bytes EF BF BD are the
  // pieces 1, 2, 3.
  EXPECT_EQ(tok.encode(std::string("a\xff", 2), false), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tokenizers
