// Streaming detokenisation: pieces never end inside a UTF-8 character and
// add up to the full decoding.
#include <tokenizers/StreamDecoder.hpp>

#include <gtest/gtest.h>

namespace tokenizers {
namespace {

using nlohmann::json;

// SentencePiece style: words start with "▁", other characters fall back to bytes.
Tokenizer sentencePiece() {
  // The normalizer puts ▁ in front and turns spaces into ▁, and the decoder reverses both, with
  // Strip removing the one space at the start. The byte pieces E2 82 AC (5, 6, 7) spell the euro
  // sign in UTF-8.
  return Tokenizer::fromJson(json::parse(R"({
      "added_tokens":[{"id":0,"content":"</s>","special":true,"normalized":false}],
      "normalizer":{"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"\u2581"},
        {"type":"Replace","pattern":{"String":" "},"content":"\u2581"}]},
      "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
        {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},
      "model":{"type":"BPE","byte_fallback":true,"unk_token":"</s>",
        "vocab":{"</s>":0,"\u2581":1,"H":2,"i":3,"\u2581Hi":4,"<0xE2>":5,"<0x82>":6,"<0xAC>":7,"\u2581H":8},
        "merges":[["\u2581","H"],["\u2581H","i"]]}})"));
}

TEST(StreamDecoder, HoldsBackASplitCharacterUntilItIsComplete) {
  // The Tokenizer passed in is a temporary that is gone after this line, so the stream has to keep
  // hold of its data.
  StreamDecoder stream(sentencePiece());
  EXPECT_EQ(stream.push(4), "Hi");  // leading word marker dropped at the start
  EXPECT_EQ(stream.push(1), " ");
  EXPECT_EQ(stream.push(5), "");  // first byte of the euro sign
  EXPECT_EQ(stream.push(6), "");
  EXPECT_EQ(stream.push(7), "\u20ac");
  // The same id gave "Hi" at the start; later its space stays, since only the start of the whole
  // text is stripped.
  EXPECT_EQ(stream.push(4), " Hi");
  EXPECT_EQ(stream.finish(), "");
}

TEST(StreamDecoder, FinishReportsAnIncompleteCharacterAsReplacement) {
  StreamDecoder stream(sentencePiece());
  EXPECT_EQ(stream.push(4), "Hi");
  EXPECT_EQ(stream.push(5), "");
  // The lone byte E2 is not lost: with nothing more to come, it is given out as U+FFFD.
  EXPECT_EQ(stream.finish(), "\ufffd");
}

TEST(StreamDecoder, SkipsSpecialTokensWhenAsked) {
  StreamDecoder keep(sentencePiece(), false), skip(sentencePiece(), true);
  std::string kept, skipped;
  for (int id : {4, 0, 4}) {
    kept += keep.push(id);
    skipped += skip.push(id);
  }
  kept += keep.finish();
  skipped += skip.finish();
  EXPECT_EQ(kept, "Hi</s> Hi");
  // Dropping </s> (0) does not start a new text, so the second "Hi" keeps its space.
  EXPECT_EQ(skipped, "Hi Hi");
}

TEST(StreamDecoder, EncodingSplitsCharactersThatTheStreamReassembles) {
  const Tokenizer tok = sentencePiece();
  const auto ids = tok.encode("Hi \u20ac", false);
  // The normalized text is ▁Hi▁€: two merges build ▁Hi (4), the second ▁ stays alone (1), and the
  // euro sign falls back to three bytes.
  EXPECT_EQ(ids, (std::vector<int>{4, 1, 5, 6, 7}));
  StreamDecoder stream(tok);
  std::string text;
  for (int id : ids) text += stream.push(id);
  EXPECT_EQ(text + stream.finish(), "Hi \u20ac");
}

}  // namespace
}  // namespace tokenizers
