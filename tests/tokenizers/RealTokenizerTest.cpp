// Real tokenizer files from npm packages against ids produced once by the
// JavaScript tokenizer of the same package family (tests/tokenizers/golden).
#include "Fixtures.hpp"

#include <tokenizers/StreamDecoder.hpp>
#include <tokenizers/Unicode.hpp>

#include <textcoding/UTF8.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace tokenizers::testing {
namespace {

using nlohmann::json;

// A missing file is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the parse of the unreadable stream then throws and ends the test.
json golden(const std::string& name) {
  std::ifstream in(sourceDir() / "tests" / "tokenizers" / "golden" / (name + ".json"));
  EXPECT_TRUE(in) << "golden file for " << name;
  return json::parse(in);
}

// The parameter is the package name, which picks both the fixture folder and the golden file.
class RealTokenizerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RealTokenizerTest, EncodesLikeTheReferenceImplementation) {
  // Has to stand first and in the test body itself: it leaves the test by returning, and
  // realTokenizer may only be called once the folder is known to exist.
  REQUIRE_REAL_TOKENIZER(GetParam());
  const Tokenizer& tok = realTokenizer(GetParam());
  // Held by value, because golden returns a temporary and a reference into it would dangle.
  const json cases = golden(GetParam())["cases"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string text = c["text"];
    EXPECT_EQ(tok.encode(text, false), c["ids"].get<std::vector<int>>());
    EXPECT_EQ(tok.encode(text, true), c["ids_with_special"].get<std::vector<int>>());
  }
}

TEST_P(RealTokenizerTest, DecodesLikeTheReferenceImplementation) {
  REQUIRE_REAL_TOKENIZER(GetParam());
  const Tokenizer& tok = realTokenizer(GetParam());
  const json cases = golden(GetParam())["cases"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(tok.decode(c["ids"].get<std::vector<int>>(), false), c["decoded"].get<std::string>());
    // Skipping also drops special tokens that were spelled out in the text itself, so this has an
    // expected text of its own.
    EXPECT_EQ(tok.decode(c["ids_with_special"].get<std::vector<int>>(), true),
              c["decoded_skip_special"].get<std::string>());
  }
}

// decode(encode(x)) gives x back. The exceptions are by design: NFC composes
// decomposed accents, and a SentencePiece tokenizer that prepends a word marker
// to each text segment shows it as a space after a special token.
TEST_P(RealTokenizerTest, DecodeOfEncodeGivesTheTextBack) {
  REQUIRE_REAL_TOKENIZER(GetParam());
  const Tokenizer& tok = realTokenizer(GetParam());
  const json cases = golden(GetParam())["cases"];
  for (const auto& c : cases) {
    const std::string name = c["name"], text = c["text"];
    SCOPED_TRACE(name);
    std::string expected = text;
    if (GetParam() == "qwen3") expected = unicode::normalize(text, unicode::Form::NFC);
    if (GetParam() == "llama2" && name == "special_inside") continue;
    EXPECT_EQ(tok.decode(tok.encode(text, false)), expected);
  }
}

TEST_P(RealTokenizerTest, StreamedPiecesAreWholeCharactersAndAddUpToTheText) {
  REQUIRE_REAL_TOKENIZER(GetParam());
  const Tokenizer& tok = realTokenizer(GetParam());
  // Joined emoji, letters beyond the 16-bit range and CJK take three or four bytes per character,
  // so one character can be spread over several tokens.
  const std::string text = "Family: 👨‍👩‍👧‍👦 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 日本語\nsecond line ✓";
  const auto ids = tok.encode(text, false);
  StreamDecoder stream(tok);
  std::string joined;
  for (int id : ids) {
    const std::string piece = stream.push(id);
    EXPECT_TRUE(textcoding::isValidUTF8(piece));
    // These bytes are U+FFFD, which decoding gives for an incomplete character. The input has
    // none, so one in a piece means the stream let a character go before its last byte came.
    EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "piece with a replacement character";
    joined += piece;
  }
  joined += stream.finish();
  // Compared with the full decoding and not with text, so any change the tokenizer makes to its
  // input does not matter here.
  EXPECT_EQ(joined, tok.decode(ids));
}

// The package name also becomes the end of the test name, where GoogleTest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Npm, RealTokenizerTest, ::testing::Values("llama2", "llama3", "qwen3", "gemma3", "gptoss"),
                         [](const auto& info) { return info.param; });

// Random text drawn from many scripts, marks, emoji and whitespace: byte-level
// and byte-fallback tokenizers give every valid text back exactly, and invalid
// bytes still encode and decode to valid UTF-8.
TEST(RealTokenizerFolder, RandomTextRoundTripsThroughByteLevelAndByteFallback) {
  REQUIRE_REAL_TOKENIZER("gptoss");
  REQUIRE_REAL_TOKENIZER("llama2");
  // The space is listed twice to make runs of spaces more likely. Combining accent, joiner, skin
  // tone and variation selector land after random characters, giving sequences no normal text has.
  // Surrogates are left out, as UTF-8 cannot encode them.
  const char32_t pool[] = {'a',    'Z',     '0',    '7',     ' ',     ' ',    '\n',     '\t',   '\r',
                           '.',    '\'',    '-',    '#',     0xE9,    0x301,  0x4E2D,   0x6587, 0x3042,
                           0xD55C, 0x1F468, 0x200D, 0x1F469, 0x1F3FD, 0xFE0F, 0x10FFFD, 0x3000, 0xA0};
  // The fixed seed and plain % give the same texts on every platform, which the standard
  // distributions do not promise; name and round are then enough to find a failing text again.
  // Both tokenizers draw from one generator, so the second gets different texts from the first.
  std::mt19937 rng(1234);
  for (const char* name : {"gptoss", "llama2"}) {
    const Tokenizer& tok = realTokenizer(name);
    for (int round = 0; round < 150; ++round) {
      std::string text;
      // 0 to 39, so empty text is tried too.
      const int length = static_cast<int>(rng() % 40);
      for (int i = 0; i < length; ++i) unicode::append(text, pool[rng() % (sizeof pool / sizeof pool[0])]);
      ASSERT_EQ(tok.decode(tok.encode(text, false)), text) << name << " round " << round;

      std::string bytes;
      // Random bytes are seldom valid UTF-8 and get replaced on encoding, so only the validity of
      // the result is checked and not equality.
      for (int i = 0; i < length; ++i) bytes += static_cast<char>(rng() % 256);
      EXPECT_TRUE(textcoding::isValidUTF8(tok.decode(tok.encode(bytes, true)))) << name << " round " << round;
    }
  }
}

TEST(RealTokenizerFolder, ReadsSpecialTokensAndChatTemplatesFromTheConfig) {
  REQUIRE_REAL_TOKENIZER("qwen3");
  REQUIRE_REAL_TOKENIZER("gptoss");
  const Tokenizer& qwen = realTokenizer("qwen3");
  EXPECT_EQ(qwen.eosToken(), "<|im_end|>");
  // A token the config does not set is reported as absent, not as an empty string.
  EXPECT_EQ(qwen.bosToken(), std::nullopt);
  EXPECT_EQ(qwen.tokenToId("<|im_end|>"), 151645);
  EXPECT_EQ(qwen.idToToken(151645), "<|im_end|>");
  EXPECT_TRUE(qwen.isSpecial(151645));
  EXPECT_FALSE(qwen.isSpecial(151667));  // <think> is added but not special
  EXPECT_TRUE(qwen.hasChatTemplate());
  EXPECT_NE(qwen.chatTemplate().find("<|im_start|>"), std::string::npos);
  EXPECT_EQ(qwen.idToToken(static_cast<int>(qwen.vocabSize()) + 10), std::nullopt);

  const Tokenizer& gptoss = realTokenizer("gptoss");
  EXPECT_EQ(gptoss.eosToken(), "<|return|>");
  EXPECT_FALSE(gptoss.hasChatTemplate());
  try {
    // Asking for a template when there is none throws; callers can check hasChatTemplate first.
    gptoss.chatTemplate();
    FAIL() << "expected MissingChatTemplate";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::MissingChatTemplate);
  }
}

}  // namespace
}  // namespace tokenizers::testing
