/*
 * Checks how raw file bytes are judged as one of the text encodings or as binary, and how text is
 * turned back into the same bytes. Tables pair byte strings with the expected encoding and UTF-8
 * text, with cases close to the limits for control characters and zero bytes. The last test holds
 * the piecewise path, a Sniffer followed by a StreamDecoder, to the result of decoding the whole
 * at once.
 */
#include <AgentKit/files/TextFileEncoding.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace AgentKit;
namespace E = TextFileEncodings;
using std::string_literals::operator""s;

namespace {

// Folds encoding and text into one string, so a table row can state both, or "binary" for no
// result.
std::string describeEncoding(const std::optional<E::Decoded>& decoded) {
  if (!decoded) return "binary";
  return std::string(E::rawValue(decoded->encoding)) + ":" + decoded->text;
}

// Puts the little-endian mark first and a zero after each character, which is right for ASCII
// only.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

}  // namespace

TEST(TextFileEncoding, Decisions) {
  struct Case {
    std::string bytes, expected;
  };
  // With \xE9 added this is 2 controls in 101 characters and is refused, while the row with a
  // single control in 101 is accepted as Latin-1. The two rows hold the limit between them.
  const std::string controls = std::string(98, 'a') + "\x01\x02";  // 2 controls in 100 scalars
  const Case cases[] = {
      {"", "utf8:"},
      {"h\xC3\xA9llo", "utf8:h\xC3\xA9llo"},
      {"h\xE9llo", "latin1:h\xC3\xA9llo"},
      {"\x93quoted\x94", "windows1252:\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"\xEF\xBB\xBFhi", "utf8BOM:hi"},
      {"\xEF\xBB\xBFh\0i"s, "binary"},
      {"\xEF\xBB\xBF\xFF", "binary"},
      {utf16le("hi"), "utf16LE:hi"},
      {"\xFE\xFF\0h\0i"s, "utf16BE:hi"},
      {utf16le("hi") + "x", "binary"},         // odd length
      {"\xFF\xFE\0\0h\0"s, "binary"},          // a UTF-32 mark
      {"\xFF\xFE\x42\x30\x44\x30", "binary"},  // no ASCII at all
      {"\xFF\xFE\x00\xD8h\0"s, "binary"},      // an unpaired surrogate
      {"\xFF\xFE", "utf16LE:"},
      {std::string(99, 'a') + "\x01\xE9", "latin1:" + std::string(99, 'a') + "\x01\xC3\xA9"},
      {controls + "\xE9", "binary"},   // not UTF-8, too many controls
      {controls, "utf8:" + controls},  // UTF-8 is not tested for controls
      {std::string(199, 'a') + "\x81",
       "windows1252:" + std::string(199, 'a') + "\xC2\x81"},  // undefined byte: its C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(describeEncoding(E::decode(c.bytes, true)), c.expected) << c.bytes;
  // The same bytes read as Latin-1 when the flag is true, so false turns that reading off.
  EXPECT_EQ(E::decode("h\xE9llo", false), std::nullopt);
}

TEST(TextFileEncoding, ZeroBytePosition) {
  std::string text(20000, 'a');
  text[10000] = '\0';
  // Position 10000 lies past the first 8,192 bytes, so valid UTF-8 with a zero there is still
  // text; at position 100 the same zero makes it binary.
  EXPECT_EQ(E::decode(text, true)->encoding, TextFileEncoding::utf8);
  text[10000] = 'a';
  text[100] = '\0';
  EXPECT_EQ(E::decode(text, true), std::nullopt);
  // Past the first 8,192 bytes a 0 only stops the single-byte readings.
  std::string latin(20000, 'a');
  // A lone \xE9 before an 'a' is not valid UTF-8, which leaves only the single-byte readings to
  // try.
  latin[5] = '\xE9';
  latin[10000] = '\0';
  EXPECT_EQ(E::decode(latin, true), std::nullopt);
}

TEST(TextFileEncoding, RoundTripsInEveryEncoding) {
  struct Case {
    std::string bytes;
    TextFileEncoding encoding;
  };
  std::string allHigh;  // every byte a single-byte encoding can hold, in runs of text
  // The letters after each high byte keep neighbours from forming a valid UTF-8 sequence. No byte
  // from 0x80 to 0x9F occurs, so the result is Latin-1.
  for (int b = 0xA0; b <= 0xFF; ++b) allHigh += std::string(60, 'x') + static_cast<char>(b);
  std::string cp1252;
  // Five bytes in this range are undefined in Windows-1252 and decode to control characters; the
  // long runs keep their share small enough to pass as text.
  for (int b = 0x80; b <= 0x9F; ++b) cp1252 += std::string(120, 'y') + static_cast<char>(b);
  const Case cases[] = {
      {"plain \xE2\x9C\x93 text\n", TextFileEncoding::utf8},
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9\r\n",
       TextFileEncoding::utf8BOM},
      {utf16le("line one\nline two") + "\x3D\xD8\x00\xDE"s, TextFileEncoding::utf16LE},  // with U+1F600
      {"\xFE\xFF\0a\x20\xAC"s, TextFileEncoding::utf16BE},
      {allHigh, TextFileEncoding::latin1},
      {allHigh + cp1252, TextFileEncoding::windows1252},
  };
  for (const auto& c : cases) {
    auto decoded = E::decode(c.bytes, true);
    ASSERT_TRUE(decoded) << E::rawValue(c.encoding);
    EXPECT_EQ(decoded->encoding, c.encoding);
    // The decoded text carries no mark, so encoding must put it back for the bytes to be equal.
    EXPECT_EQ(E::data(c.encoding, decoded->text), c.bytes) << E::rawValue(c.encoding);
  }
}

TEST(TextFileEncoding, CharactersThatDoNotFit) {
  EXPECT_EQ(E::data(TextFileEncoding::latin1, "\xE2\x82\xAC"), std::nullopt);  // €
  EXPECT_EQ(E::data(TextFileEncoding::windows1252, "\xE2\x82\xAC"), "\x80");
  EXPECT_EQ(E::data(TextFileEncoding::windows1252, "\xC2\x80"), std::nullopt);  // U+0080 has no byte
  // Each character is named once, in order of first appearance: the second euro sign adds nothing,
  // and the space fits.
  EXPECT_EQ(E::unencodableCharacters(TextFileEncoding::latin1, "\xE2\x82\xAC \xE2\x82\xAC \xE2\x9C\x93", 5),
            (std::vector<std::string>{"\xE2\x82\xAC", "\xE2\x9C\x93"}));
  // The last argument caps the list, so only the first of two misfits is returned.
  EXPECT_EQ(E::unencodableCharacters(TextFileEncoding::latin1, "\xE2\x82\xAC \xE2\x9C\x93", 1).size(), 1u);
  EXPECT_TRUE(E::unencodableCharacters(TextFileEncoding::utf16LE, "\xE2\x82\xAC", 5).empty());
  for (auto e : E::allCases) EXPECT_EQ(E::fromRawValue(E::rawValue(e)), e);
  // Raw names are matched with their case.
  EXPECT_EQ(E::fromRawValue("UTF8"), std::nullopt);
  EXPECT_EQ(E::displayName(TextFileEncoding::latin1), "ISO-8859-1 (Latin-1)");
}

// Large files are judged and decoded in pieces: every cut must give what the
// whole gives, marks and multi-byte sequences split anywhere.
TEST(TextFileEncoding, PiecesDecideAndDecodeAsTheWhole) {
  const std::string samples[] = {
      "",
      "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 end",
      "h\xE9llo",
      "\x93quoted\x94",
      "\xEF\xBB\xBFh\xC3\xA9",
      "\xEF\xBB\xBF\xFF",
      utf16le("hi there"),
      "\xFE\xFF\0h\xD8\x3D\xDE\x00"s,
      utf16le("hi") + "x",
      "\xFF\xFE\0\0h\0"s,
      "\xFF\xFE",
      std::string(9000, 'a') + "\0"s + "\xE9",
      std::string(100, 'b') + "\xC3",
  };
  for (const auto& bytes : samples) {
    auto whole = E::decode(bytes, true);
    // Pieces of one byte split every mark and sequence; pieces of 4096 cut the 9,002-byte sample
    // so that its zero arrives in the third piece.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 4096u}) {
      E::Sniffer sniffer(true);
      for (std::size_t at = 0; at < bytes.size(); at += piece) sniffer.feed(std::string_view(bytes).substr(at, piece));
      // Some answers exist only at the end: a last \xC3 could still begin a valid pair until no
      // more bytes come. The empty sample never calls feed at all.
      auto encoding = sniffer.finish();
      ASSERT_EQ(encoding.has_value(), whole.has_value()) << bytes << " in pieces of " << piece;
      if (!encoding) continue;
      EXPECT_EQ(*encoding, whole->encoding);
      E::StreamDecoder decoder(*encoding);
      std::string text;
      // The decoder gets the bytes from the start again, mark included, and must drop the mark to
      // equal the whole's text.
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        decoder.feed(std::string_view(bytes).substr(at, piece), text);
      decoder.finish(text);
      EXPECT_EQ(text, whole->text) << bytes << " in pieces of " << piece;
    }
  }
}
