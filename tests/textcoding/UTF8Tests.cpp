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
}

}  // namespace
