// The rows the preview's table shows for comma- and tab-separated text.
#include <Orvane/preview/DelimitedTable.hpp>

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<std::vector<std::string>>;
namespace Table = Orvane::DelimitedTable;

}  // namespace

// Splitting follows no quoting rules: "x,y",z gives three cells with the quote marks left in. A
// delimiter at the end of a line makes one more empty cell, so a,,b, has four.
TEST(DelimitedTable, PlainSplittingOfLinesAndCells) {
  struct Case {
    const char* name;
    std::string text;
    char delimiter;
    Rows rows;
  } cases[] = {
      {"empty file", "", ',', {}},
      {"empty cells kept", "a,,b,", ',', {{"a", "", "b", ""}}},
      {"quotes are ordinary", "\"x,y\",z", ',', {{"\"x", "y\"", "z"}}},
      {"blank lines vanish", "h1,h2\n\n\n1,2\n", ',', {{"h1", "h2"}, {"1", "2"}}},
      {"CRLF as LF", "h1,h2\r\n1,2\r\n\r\n", ',', {{"h1", "h2"}, {"1", "2"}}},
      {"tsv keeps commas", "a,b\tc\n", '\t', {{"a,b", "c"}}},
      {"first row is the header even without one", "1,2\n3\n", ',', {{"1", "2"}, {"3"}}},
      {"other line breaks", "a\u2028b\u0085c\vd\fe\rf", ',', {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
  };
  // The case's name is added to a failure, since every case fails on this same line.
  for (const auto& c : cases) EXPECT_EQ(Table::rows(c.text, c.delimiter), c.rows) << c.name;
  EXPECT_EQ(Table::delimiterFor("tsv"), '\t');
  EXPECT_EQ(Table::delimiterFor("csv"), ',');
}

// The limit of 200 rows includes the header, which leaves 199 data rows. They are numbered from 0,
// so the last one shown is 198.
TEST(DelimitedTable, AThousandDataLinesShowTheFirstTwoHundred) {
  std::string text = "id,name\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + ",row\n";
  const auto rows = Table::rows(text, ',');
  // Stops the test on a wrong size, as front and back need rows to exist.
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front(), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(rows.back(), (std::vector<std::string>{"198", "row"}));
}
