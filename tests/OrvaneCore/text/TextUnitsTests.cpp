#include <OrvaneCore/text/TextUnits.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace TU = OrvaneCore::TextUnits;

struct CharacterCase {
  std::string text;
  std::vector<std::string> characters;
};

// The count and the leading cut agree with the list of characters, including
// clusters of several code points and bytes that are not UTF-8.
TEST(TextUnits, CountAndLeadingCutAgreeWithTheCharacterList) {
  const std::vector<CharacterCase> cases = {
      {"", {}},
      {"abc", {"a", "b", "c"}},
      {"e\xCC\x81x", {"e\xCC\x81", "x"}},                                                // e + combining acute
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "!"}},  // a flag: two code points
      {"\r\n\n", {"\r\n", "\n"}},
      {"a\xFF\xFE", {"a", "\xFF", "\xFE"}},  // stray bytes count one each
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9", "t", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto listed = TU::characters(c.text);
    ASSERT_EQ(std::vector<std::string>(listed.begin(), listed.end()), c.characters);
    EXPECT_EQ(TU::characterCount(c.text), c.characters.size());
    std::string prefix;
    for (std::size_t n = 0; n <= c.characters.size() + 1; ++n) {
      EXPECT_EQ(TU::leadingCharacters(c.text, n), prefix) << n;
      if (n < c.characters.size()) prefix += c.characters[n];
    }
  }
}

TEST(TextUnits, CapitalisedWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes", "Notes"},
      {"my AGENT-two", "My Agent-Two"},
      {"code_review 2nd", "Code_Review 2nd"},
      {"\xC3\xA9t\xC3\xA9 \xC3\x89"
       "COLE",
       "\xC3\x89t\xC3\xA9 \xC3\x89"
       "cole"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TU::capitalisedWords(text), expected) << text;
}

}  // namespace
