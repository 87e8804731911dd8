/*
 * Checks the tokenizer that cuts code into coloured pieces. It starts with the tables of grammars
 * and language aliases, goes on to how the tag of a fence is resolved to one of those languages,
 * and then compares whole token lists for short samples. The last two tests cover code too long to
 * be scanned and the rule that the tokens, put together again, give back the input byte for byte,
 * whatever the language.
 */
#include <OrvaneCore/richtext/SyntaxTokenizer.hpp>

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace OrvaneCore {
namespace {

using TokenKind = SyntaxTokenizer::Kind;
using SyntaxToken = SyntaxTokenizer::Token;
using SyntaxTokens = std::vector<SyntaxToken>;

// Writes each token as its kind name and its text in angle quotes, which keeps spaces and line
// feeds at token edges visible in a failure message.
std::string describeTokens(const SyntaxTokens& tokens) {
  std::string out;
  for (const auto& t : tokens) out += std::string(SyntaxTokenizer::rawValue(t.kind)) + "«" + t.text + "» ";
  return out;
}

TEST(SyntaxTokenizer, GrammarsKeywordsAndAliasesAreComplete) {
  const std::map<std::string, std::size_t> keywordCounts{
      {"swift", 69},  {"python", 38}, {"javascript", 67}, {"json", 3},    {"shell", 27},  {"c", 72},
      {"java", 57},   {"kotlin", 51}, {"csharp", 84},     {"go", 47},     {"rust", 38},   {"ruby", 44},
      {"php", 59},    {"sql", 69},    {"css", 6},         {"yaml", 7},    {"toml", 2},    {"hcl", 14},
      {"docker", 18}, {"make", 11},   {"lua", 22},        {"elixir", 36}, {"markdown", 0}};
  const auto& grammars = SyntaxTokenizer::grammars();
  // The table above has 23 names too. With each of them found below, the equal count means there
  // is no further grammar, so a new one needs a row in the table.
  EXPECT_EQ(grammars.size(), 23u);
  for (const auto& [name, count] : keywordCounts) {
    // An ASSERT, since the lookup on the next line needs the key to be there.
    ASSERT_TRUE(grammars.contains(name)) << name;
    EXPECT_EQ(grammars.at(name).keywords.size(), count) << name;
  }
  const auto& aliases = SyntaxTokenizer::languageAliases();
  EXPECT_EQ(aliases.size(), 74u);
  // The targets diff, markup and plain have no grammar of their own but are still languages the
  // tokenizer knows.
  for (const auto& [alias, target] : aliases)
    EXPECT_TRUE(grammars.contains(target) || target == "diff" || target == "markup" || target == "plain") << alias;
  // An Objective-C word: the c grammar also serves C++ and Objective-C, as the fence cases below
  // show.
  EXPECT_TRUE(grammars.at("c").keywords.contains("YES"));
  EXPECT_TRUE(grammars.at("make").keywords.contains(".PHONY"));
  // The opening mark starts with the two dashes of a Lua line comment, so the block form has to be
  // tried first. Otherwise "--[[ x ]] y" would be a comment to the end of the line.
  EXPECT_EQ(grammars.at("lua").blockComment, (std::pair<std::string, std::string>{"--[[", "]]"}));
  EXPECT_EQ(grammars.at("toml").lineComments, (std::vector<std::string>{"#", ";"}));
}

// The tag is cut at white space, a comma or a colon, put in lower case and looked up, so
// "ts:app.ts" is first ts and then javascript. White space before the tag is skipped. An unknown
// language, a blank tag and no tag give nullopt, which differs from plain: text and log are known
// names for code without colours.
TEST(SyntaxTokenizer, ResolvesFenceLanguages) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases{
      {"Python title=x", "python"},
      {"C++", "c"},
      {" objective-c ", "c"},
      {"\tjs,title", "javascript"},
      {"ts:app.ts", "javascript"},
      {"python {.numberLines}", "python"},
      {"html", "markup"},
      {"text", "plain"},
      {"log", "plain"},
      {"Dockerfile", "docker"},
      {"diff", "diff"},
      {"swift", "swift"},
      {"cobol", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [language, expected] : cases)
    EXPECT_EQ(SyntaxTokenizer::canonicalLanguage(language), expected) << language.value_or("(none)");
}

// The language is given as in a fence, so aliases such as js, sh and md pass through the same
// lookup. An empty or unknown name is allowed.
struct TokenCase {
  std::string language;
  std::string code;
  SyntaxTokens expected;
};

TEST(SyntaxTokenizer, TokenizesEachConstruct) {
  const auto t = [](TokenKind kind, std::string text) { return SyntaxToken{kind, std::move(text)}; };
  // Strings and comments left open still give a token: a double-quoted one stops at the line feed,
  // while a backtick string and a block comment run to the end of the code. A number takes one
  // decimal point at most, so 1..2 is a number, two plain dots and a number. Neighbouring plain
  // text is one token, except in a diff, where each line is a token with its line break included;
  // the context line and "end" are therefore two plain tokens in a row.
  const std::vector<TokenCase> cases{
      {"js",
       "s = 'a//b' // note",
       {t(TokenKind::plain, "s = "), t(TokenKind::string, "'a//b'"), t(TokenKind::plain, " "),
        t(TokenKind::comment, "// note")}},
      {"js", "x://y", {t(TokenKind::plain, "x://y")}},
      {"js", "// c\nlet", {t(TokenKind::comment, "// c"), t(TokenKind::plain, "\n"), t(TokenKind::keyword, "let")}},
      {"js", "a /* b", {t(TokenKind::plain, "a "), t(TokenKind::comment, "/* b")}},
      {"js", "\"abc\ndef", {t(TokenKind::string, "\"abc"), t(TokenKind::plain, "\ndef")}},
      {"js", "`abc\ndef", {t(TokenKind::string, "`abc\ndef")}},
      {"js", "'a\\'b' \"", {t(TokenKind::string, "'a\\'b'"), t(TokenKind::plain, " "), t(TokenKind::string, "\"")}},
      {"js",
       "{key: 1, 'k' : 2}",
       {t(TokenKind::plain, "{key: "), t(TokenKind::number, "1"), t(TokenKind::plain, ", "),
        t(TokenKind::attribute, "'k'"), t(TokenKind::plain, " : "), t(TokenKind::number, "2"),
        t(TokenKind::plain, "}")}},
      {"shell",
       "echo $HOME ${PATH} $#x",
       {t(TokenKind::keyword, "echo"), t(TokenKind::plain, " "), t(TokenKind::attribute, "$HOME"),
        t(TokenKind::plain, " "), t(TokenKind::attribute, "${PATH}"), t(TokenKind::plain, " $#x")}},
      {"sh", "ls # list", {t(TokenKind::plain, "ls "), t(TokenKind::comment, "# list")}},
      {"python", "don't", {t(TokenKind::plain, "don't")}},
      {"python", "'a'", {t(TokenKind::string, "'a'")}},
      {"python", "\"\"\"doc\n\\\"\"\"\" x", {t(TokenKind::string, "\"\"\"doc\n\\\"\"\"\""), t(TokenKind::plain, " x")}},
      {"python",
       "@dataclass\ndef f(): return None",
       {t(TokenKind::attribute, "@dataclass"), t(TokenKind::plain, "\n"), t(TokenKind::keyword, "def"),
        t(TokenKind::plain, " "), t(TokenKind::call, "f"), t(TokenKind::plain, "(): "), t(TokenKind::keyword, "return"),
        t(TokenKind::plain, " "), t(TokenKind::keyword, "None")}},
      {"swift", "Foo(bar)", {t(TokenKind::type, "Foo"), t(TokenKind::plain, "(bar)")}},
      {"swift", "foo(bar)", {t(TokenKind::call, "foo"), t(TokenKind::plain, "(bar)")}},
      {"swift", "URL(x)", {t(TokenKind::call, "URL"), t(TokenKind::plain, "(x)")}},
      {"swift", "x.class", {t(TokenKind::plain, "x.class")}},
      {"swift", "MAX_SIZE", {t(TokenKind::plain, "MAX_SIZE")}},
      {"sql", "SELECT", {t(TokenKind::keyword, "SELECT")}},
      {"sql", "a-- b\n", {t(TokenKind::plain, "a"), t(TokenKind::comment, "-- b"), t(TokenKind::plain, "\n")}},
      {"docker", "from", {t(TokenKind::plain, "from")}},
      {"docker", "FROM x", {t(TokenKind::keyword, "FROM"), t(TokenKind::plain, " x")}},
      {"ruby", "empty?(a)", {t(TokenKind::call, "empty?"), t(TokenKind::plain, "(a)")}},
      {"ruby", "@name", {t(TokenKind::attribute, "@name")}},
      {"ruby", "a@b", {t(TokenKind::plain, "a@b")}},
      {"css", "@font-face", {t(TokenKind::attribute, "@font-face")}},
      {"css", "10px", {t(TokenKind::number, "10px")}},
      {"c",
       "0x1F 1_000 3.14 1e10 2.5f 1..2",
       {t(TokenKind::number, "0x1F"), t(TokenKind::plain, " "), t(TokenKind::number, "1_000"), t(TokenKind::plain, " "),
        t(TokenKind::number, "3.14"), t(TokenKind::plain, " "), t(TokenKind::number, "1e10"), t(TokenKind::plain, " "),
        t(TokenKind::number, "2.5f"), t(TokenKind::plain, " "), t(TokenKind::number, "1"), t(TokenKind::plain, ".."),
        t(TokenKind::number, "2")}},
      {"c", "#include <x>\nx1", {t(TokenKind::attribute, "#include"), t(TokenKind::plain, " <x>\nx1")}},
      {"rust",
       "#![allow(x)]\n#[derive(Debug)]",
       {t(TokenKind::attribute, "#![allow(x)]"), t(TokenKind::plain, "\n"),
        t(TokenKind::attribute, "#[derive(Debug)]")}},
      {"json",
       "{'a': 1}",
       {t(TokenKind::plain, "{"), t(TokenKind::attribute, "'a'"), t(TokenKind::plain, ": "), t(TokenKind::number, "1"),
        t(TokenKind::plain, "}")}},
      {"json", "[\"v\"]", {t(TokenKind::plain, "["), t(TokenKind::string, "\"v\""), t(TokenKind::plain, "]")}},
      {"md",
       "# Title\n \t# Two\na # b",
       {t(TokenKind::heading, "# Title"), t(TokenKind::plain, "\n \t"), t(TokenKind::heading, "# Two"),
        t(TokenKind::plain, "\na # b")}},
      {"lua",
       "--[[ x ]] y -- z",
       {t(TokenKind::comment, "--[[ x ]]"), t(TokenKind::plain, " y "), t(TokenKind::comment, "-- z")}},
      {"php", "$a # c", {t(TokenKind::attribute, "$a"), t(TokenKind::plain, " "), t(TokenKind::comment, "# c")}},
      {"diff",
       "--- a/file\n-x\n+x\n@@ -1 +1 @@\n ctx\r\nend",
       {t(TokenKind::comment, "--- a/file\n"), t(TokenKind::removed, "-x\n"), t(TokenKind::added, "+x\n"),
        t(TokenKind::attribute, "@@ -1 +1 @@\n"), t(TokenKind::plain, " ctx\r\n"), t(TokenKind::plain, "end")}},
      {"html",
       "<a href='x'>t</a>",
       {t(TokenKind::keyword, "<a"), t(TokenKind::plain, " "), t(TokenKind::attribute, "href"),
        t(TokenKind::plain, "="), t(TokenKind::string, "'x'"), t(TokenKind::keyword, ">"), t(TokenKind::plain, "t"),
        t(TokenKind::keyword, "</a"), t(TokenKind::keyword, ">")}},
      {"xml",
       "<?xml v=\"1\"?><!-- c -->a < b <",
       {t(TokenKind::keyword, "<?xml"), t(TokenKind::plain, " "), t(TokenKind::attribute, "v"),
        t(TokenKind::plain, "="), t(TokenKind::string, "\"1\""), t(TokenKind::plain, "?"), t(TokenKind::keyword, ">"),
        t(TokenKind::comment, "<!-- c -->"), t(TokenKind::plain, "a < b <")}},
      {"plain", "if x", {t(TokenKind::plain, "if x")}},
      {"cobol", "if x", {t(TokenKind::plain, "if x")}},
      {"", "if x", {t(TokenKind::plain, "if x")}},
      {"swift", "", {}},
  };
  for (const auto& c : cases) {
    const auto got = SyntaxTokenizer::tokenize(c.code, c.language);
    EXPECT_EQ(got, c.expected) << c.language << ": " << c.code << "\n gave " << describeTokens(got);
  }
  EXPECT_TRUE(SyntaxTokenizer::tokenize("", std::nullopt).empty());
  // Without a language there is no guess: a word that is a keyword in JavaScript stays plain.
  EXPECT_EQ(SyntaxTokenizer::tokenize("let", std::nullopt), (SyntaxTokens{t(TokenKind::plain, "let")}));
}

TEST(SyntaxTokenizer, LongCodeIsNotScanned) {
  // Counted in UTF-16 code units: the emoji takes two.
  std::string code = "\U0001F600";
  // The emoji's two units and 29,999 times two make 60,000, which is still scanned; one more space
  // is too much. The same text is 60,002 bytes but 59,999 characters, so a limit counted in either
  // of those would fail one of the two checks below.
  for (int i = 0; i < 29999; ++i) code += "1 ";
  EXPECT_GT(SyntaxTokenizer::tokenize(code, "python").size(), 1u);
  code += " ";
  // Over the limit nothing is dropped: the whole code comes back as a single plain token.
  EXPECT_EQ(SyntaxTokenizer::tokenize(code, "python"), (SyntaxTokens{SyntaxToken{TokenKind::plain, code}}));
}

TEST(SyntaxTokenizer, JoiningTheTokensGivesBackTheInput) {
  const std::vector<std::string> pieces{
      "\"",     "'",       "`",          "\"\"\"", "'''",    "\\",   "/",     "*",        "/*",   "*/",
      "//",     "#",       "--",         "--[[",   "]]",     "<!--", "-->",   "<",        ">",    "</",
      "=",      "@",       "$",          "{",      "}",      "[",    "]",     "!",        "(",    ")",
      ":",      ";",       ".",          "-",      "+",      "@@",   "?",     "\n",       "\r\n", " ",
      "\t",     "a",       "Foo",        "URL",    "_x",     "if",   "class", "SELECT",   "0x1F", "3.14",
      "\u00e9", "e\u0301", "\U0001F600", "\u2028", "\u0663", "+++",  "diff ", "important"};
  // These three have no entry in the grammar table, so they are added by hand. With the 23
  // grammars that makes 26 languages and 300 texts for each.
  std::vector<std::string> languages{"diff", "markup", "plain"};
  for (const auto& [name, grammar] : SyntaxTokenizer::grammars()) languages.push_back(name);
  std::mt19937 random(52112);
  for (const auto& language : languages) {
    for (int round = 0; round < 300; ++round) {
      std::string code;
      const int length = static_cast<int>(random() % 60);
      for (int i = 0; i < length; ++i) code += pieces[random() % pieces.size()];
      const auto tokens = SyntaxTokenizer::tokenize(code, language);
      std::string back;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_FALSE(tokens[i].text.empty()) << language << ": " << code;
        // Diff is left out because it gives one token per line, so two context lines are two plain
        // tokens side by side. Elsewhere plain text must arrive merged.
        if (language != "diff" && i > 0) {
          EXPECT_FALSE(tokens[i].kind == TokenKind::plain && tokens[i - 1].kind == TokenKind::plain)
              << language << ": " << code;
        }
        back += tokens[i].text;
      }
      // The text shown is the sum of the tokens, so a lost, doubled or reordered piece would
      // change the user's code. ASSERT ends the test at the first such text and lists its tokens.
      ASSERT_EQ(back, code) << language << " gave " << describeTokens(tokens);
    }
  }
}

}  // namespace
}  // namespace OrvaneCore
