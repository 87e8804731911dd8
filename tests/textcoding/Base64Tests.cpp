/*
 * Checks Base64 encoding against known strings, then decodes under three readings that differ in
 * how much stray input they tolerate. Strict takes only padded text without foreign characters,
 * skippingOthers ignores such characters but still wants correct padding, and lenient accepts
 * missing padding and the URL-safe alphabet while refusing a character such as '*'. A refused
 * input gives an empty optional.
 */
#include <textcoding/Base64.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using textcoding::Base64Reading;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryLength) {
  EXPECT_EQ(textcoding::base64Encode(bytesOf("")), "");
  EXPECT_EQ(textcoding::base64Encode(bytesOf("f")), "Zg==");
  EXPECT_EQ(textcoding::base64Encode(bytesOf("fo")), "Zm8=");
  EXPECT_EQ(textcoding::base64Encode(bytesOf("foo")), "Zm9v");
  // The bits regroup as 62, 63 and 60, so this input reaches the two non-alphanumeric characters.
  EXPECT_EQ(textcoding::base64Encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  std::vector<std::uint8_t> bytes;
  // Lengths 0 to 69 cover each remainder modulo 3, and so each amount of padding.
  for (int n = 0; n < 70; ++n) {
    for (auto reading : {Base64Reading::strict, Base64Reading::skippingOthers, Base64Reading::lenient})
      EXPECT_EQ(textcoding::base64Decode(textcoding::base64Encode(bytes), reading), bytes) << n;
    // The cast wraps modulo 256: n = 7 gives 270, stored as 14.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, EachReadingAcceptsAndRefusesItsOwnInputs) {
  struct Case {
    std::string text;
    Base64Reading reading;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"aGk=", Base64Reading::strict, "hi"},
      {"aGk", Base64Reading::strict, std::nullopt},       // unpadded
      {"aG\nk=", Base64Reading::strict, std::nullopt},    // line break
      {"a=Gk", Base64Reading::strict, std::nullopt},      // padding inside
      {"aGk=aGk=", Base64Reading::strict, std::nullopt},  // padding before the last quantum
      {"A===", Base64Reading::strict, std::nullopt},
      {"aG\r\nk=", Base64Reading::skippingOthers, "hi"},
      {"a G*k=", Base64Reading::skippingOthers, "hi"},
      {"aGk", Base64Reading::skippingOthers, std::nullopt},
      {"a=Gk", Base64Reading::skippingOthers, std::nullopt},
      {"aGk", Base64Reading::lenient, "hi"},
      {"aG k\n=ignored", Base64Reading::lenient, "hi"},
      {"-_8", Base64Reading::lenient, "\xFB\xFF"},
      {"aG*k", Base64Reading::lenient, std::nullopt},
  };
  for (const auto& c : cases) {
    // Compared as optional text, so a refusal stays distinct from an empty result.
    auto decoded = textcoding::base64Decode(c.text, c.reading);
    std::optional<std::string> text;
    if (decoded) text = std::string(decoded->begin(), decoded->end());
    EXPECT_EQ(text, c.expected) << c.text << " reading " << static_cast<int>(c.reading);
  }
}

}  // namespace
