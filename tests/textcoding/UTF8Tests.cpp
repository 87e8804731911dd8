#include <textcoding/UTF8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UTF8, ValidityFollowsTheWellFormedSequencesTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII\n", true},
      {"Grüße 東京 🌸", true},
      {std::string("nul\0inside", 10), true},
      {"\xC2\x80", true},           // U+0080, smallest two-byte value
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},  // lead byte that cannot occur
      {"\x80", false},              // stray continuation byte
      {"ab\xE6\x9D", false},        // cut short at the end
      {"\xE6\x9D"
       "x",
       false},  // cut short in the middle
  };
  for (const auto& c : cases) EXPECT_EQ(textcoding::isValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(UTF8, LossyConversionReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"Grüße 🌸", "Grüße 🌸"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xE6\x9D"
       "x",
       r + "x"},                    // one prefix of a valid sequence: one replacement
      {"\xF0\x9F\x8C", r},          // cut at the end
      {"\xC0\xAF", r + r},          // C0 can never lead: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogates: ED's second byte is out of range
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62", "a" + r + r + r + "b"},  // the Unicode standard's example
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textcoding::toValidUTF8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(textcoding::isValidUTF8(textcoding::toValidUTF8(c.bytes)));
  }
}

TEST(UTF8, SequenceLengthGivesTheCodePoint) {
  char32_t codePoint = 0;
  EXPECT_EQ(textcoding::validUTF8SequenceLength("x€", 1, codePoint), 3u);
  EXPECT_EQ(codePoint, U'€');
  EXPECT_EQ(textcoding::validUTF8SequenceLength("\xF0\x9F\x8C\xB8", 0, codePoint), 4u);
  EXPECT_EQ(codePoint, U'🌸');
  EXPECT_EQ(textcoding::validUTF8SequenceLength("\xE2\x82", 0, codePoint), 0u);

  // The decoder reads what does not start a sequence as U+FFFD, one byte.
  struct Case {
    std::string bytes;
    char32_t codePoint;
    std::size_t length;
  };
  const Case decoded[] = {
      {"a", U'a', 1},          {"\xE2\x82\xAC", U'€', 3},   {"\xE2\x82", 0xFFFD, 1},
      {"\xC0\xAF", 0xFFFD, 1}, {"\xED\xA0\x80", 0xFFFD, 1}, {"\xF4\x90\x80\x80", 0xFFFD, 1},
  };
  for (const auto& c : decoded) {
    const auto got = textcoding::decodeUTF8At(c.bytes, 0);
    EXPECT_EQ(got.codePoint, c.codePoint) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(UTF8, AStreamKeepsOnlyTheBeginningOfASequenceCutShort) {
  struct Case {
    std::string bytes;
    std::size_t tail;
  };
  const Case cases[] = {
      {"", 0},      {"abc", 0},       {"a\xE2", 1}, {"a\xE2\x82", 2}, {"\xF0\x9F\x8C", 3}, {"\xE2\x82\xAC", 0},
      {"a\x82", 0}, {"a\xE0\x80", 0}, {"a\xC0", 0}, {"\xF4\x90", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(textcoding::incompleteUTF8Tail(c.bytes), c.tail) << testing::PrintToString(c.bytes);
}

TEST(UTF8, TheEncoderWritesOnlyScalarValues) {
  struct Case {
    char32_t codePoint;
    std::string bytes;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0x7FF, "\xDF\xBF"},
      {U'€', "\xE2\x82\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // A lone surrogate and values past U+10FFFF (an RTF \u2000000) become U+FFFD.
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {2000000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    textcoding::appendUTF8(out, c.codePoint);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<std::uint32_t>(c.codePoint);
    EXPECT_TRUE(textcoding::isValidUTF8(out));
  }
}

}  // namespace
