/*
 * Checks how free text becomes an FTS5 MATCH pattern, first as plain strings and then against a
 * real index. The pattern tests need no database. The SqlFTS5Match fixture fills an in-memory
 * table with four rows, and its tests send patterns through one helper and compare the rowids that
 * come back.
 */
#include <sql/Connection.hpp>
#include <sql/FTS5.hpp>

#include <gtest/gtest.h>

using sql::Connection;

namespace {

TEST(SqlFTS5Pattern, TextBecomesLowerCasePrefixTermsSplitLikeTheAsciiTokenizer) {
  // FTS5 reads AND, OR, NOT and NEAR as operators only in capitals, so lower-casing turns them
  // into ordinary words. Punctuation, underscore included, ends a term: "snake_case" gives two.
  struct Case {
    std::string text;
    std::optional<std::string> pattern;
  } cases[] = {
      {"", std::nullopt},
      {"  \t,.;!?-\"*()", std::nullopt},
      {"Hello, World", "hello* world*"},
      {"snake_case-and.dots", "snake* case* and* dots*"},
      {"Crème BRÛLÉE", "crème* brÛlÉe*"},  // only ASCII capitals fold here; the index folds the rest
      {"foo\" OR bar", "foo* or* bar*"},
      {"NEAR(a b, 2)", "near* a* b* 2*"},
      {"title:secret ^start", "title* secret* start*"},
      {"x AND NOT y", "x* and* not* y*"},
  };
  for (const auto& k : cases) EXPECT_EQ(sql::fts5PrefixPattern(k.text), k.pattern) << k.text;
}

TEST(SqlFTS5Pattern, PhraseQuotesAndDoublesInnerQuotes) {
  EXPECT_EQ(sql::fts5Phrase(R"(say "hi" OR)"), R"("say ""hi"" OR")");
  EXPECT_EQ(sql::fts5Phrase(""), R"("")");
}

struct SqlFTS5Match : ::testing::Test {
  Connection c{":memory:"};
  void SetUp() override {
    // The tokenizer folds case and accents in the index and in the query alike, which is why
    // "creme" can find "Crème".
    c.executeScript(R"(
      CREATE VIRTUAL TABLE doc USING fts5(content, tokenize = 'unicode61 remove_diacritics 2');
    )");
    const char* rows[] = {"Crème brûlée à Paris", "Ångström units in Français", "plain crema and paris",
                          "He said \"hi\" OR left"};
    for (int i = 0; i < 4; ++i) c.execute("INSERT INTO doc (rowid, content) VALUES (?, ?)", i + 1, rows[i]);
  }
  // Binding keeps the pattern out of the SQL, but FTS5 still parses the bound string as its own
  // query language.
  std::vector<int> match(const std::string& pattern) {
    std::vector<int> ids;
    for (const auto& row : c.fetchAll("SELECT rowid FROM doc WHERE doc MATCH ? ORDER BY rowid", pattern))
      ids.push_back(row.get<int>(0));
    return ids;
  }
};

TEST_F(SqlFTS5Match, PrefixPatternsMatchWithCaseAndDiacriticsFolded) {
  struct Case {
    std::string query;
    std::vector<int> ids;
  } cases[] = {
      {"creme", {1}},    {"CRÈME BRU", {1}},   {"crem", {1, 3}},       {"angstrom francais", {2}},
      {"PARIS", {1, 3}}, {"paris crema", {3}}, {"brulee missing", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(match(*sql::fts5PrefixPattern(k.query)), k.ids) << k.query;
}

TEST_F(SqlFTS5Match, QuerySyntaxInUserTextIsSearchedForNotObeyed) {
  const char* hostile[] = {"\"",           "a OR",         "NEAR(",         "*",     "content:x",
                           "(((",          "^he",          "said + hi",     "-left", "AND",
                           "x' OR 1=1 --", "\xE2\x80\x94", "hi\" OR \"left"};
  for (const char* text : hostile) {
    auto pattern = sql::fts5PrefixPattern(text);
    // Text without a term, such as a lone quote, gives no pattern, so there is nothing to run.
    if (pattern) {
      EXPECT_NO_THROW(match(*pattern)) << text;
    }
  }
  EXPECT_EQ(match(*sql::fts5PrefixPattern("hi\" OR \"left")), std::vector<int>{4});  // all three words
  EXPECT_EQ(match(sql::fts5Phrase("said \"hi\"")), std::vector<int>{4});
  // A phrase needs its words adjacent and in order, so the reversed pair finds nothing.
  EXPECT_EQ(match(sql::fts5Phrase("hi said")), std::vector<int>{});
  // The raw text would have been read as syntax.
  EXPECT_THROW(match("hi\" OR \"left ("), sql::Error);
}

}  // namespace
