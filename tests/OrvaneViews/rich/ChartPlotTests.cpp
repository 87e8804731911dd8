/*
 * Checks how a chart written as JSON becomes plain drawing data, and how its card presents it.
 * Most tests go from the JSON text through ChartSpec::parse and chartPlot to a value whose series,
 * axes and labels are compared directly, so nothing is drawn. The card test starts earlier, with
 * Markdown text: it is split into segments and the chart segment feeds the card. There the toggles
 * and the copy work on the same card in turn.
 */
#include <Orvane/Views/rich/ChartCardModel.hpp>
#include <Orvane/Views/rich/ChartPlot.hpp>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <string>

using OrvaneCore::ChartSpec;
using OrvaneViews::ChartPlot;
using OrvaneViews::chartPlot;

namespace {

// The pieces are joined as they stand, so encoding and values must be valid JSON themselves. The
// extra part follows the encoding inside the outer object and has to bring its own leading comma,
// as in the title passed below.
ChartPlot plotOf(const std::string& mark, const std::string& encoding, const std::string& values,
                 const std::string& extra = "") {
  return chartPlot(ChartSpec::parse(R"({"mark": ")" + mark + R"(", "data": {"values": )" + values +
                                    R"(}, "encoding": )" + encoding + extra + "}"));
}

}  // namespace

TEST(ChartPlot, CardHeaderHeightAndLabel) {
  const auto untitled = plotOf("bar", R"({"x": {"field": "Region"}, "y": {"field": "Sales"}})",
                               R"([{"Region": "N", "Sales": 1}, {"Region": "S", "Sales": 2},
                                   {"Region": "E", "Sales": 3}, {"Region": "W", "Sales": 4}])");
  EXPECT_EQ(untitled.headerTitle, "CHART");
  EXPECT_TRUE(untitled.headerIsPlaceholder);
  EXPECT_EQ(untitled.height, 240);
  // The label is built from the mark, both field names and the number of rows, here four.
  EXPECT_EQ(untitled.accessibilityLabel, "Bar chart: Sales by Region (4 points)");

  const auto titled = plotOf("line", R"({"x": {"field": "m"}, "y": {"field": "v"}})", R"([{"m": "a", "v": 1}])",
                             R"(, "title": "Quarterly sales")");
  EXPECT_EQ(titled.headerTitle, "Quarterly sales");
  EXPECT_FALSE(titled.headerIsPlaceholder);
  EXPECT_EQ(titled.height, 240);
}

TEST(ChartPlot, SeriesStackingLegendsAndSlices) {
  // One line, no legend, its series named after the y label.
  const auto line = plotOf("line", R"({"x": {"field": "m"}, "y": {"field": "v", "title": "Revenue"}})",
                           R"([{"m": 1, "v": 5}, {"m": 2, "v": 7}])");
  EXPECT_FALSE(line.legendVisible);
  // Numeric x values give a number axis, so the points keep their true distances instead of being
  // spaced as categories.
  EXPECT_EQ(line.xAxis, ChartPlot::XAxis::numbers);
  ASSERT_EQ(line.series.size(), 1u);
  // The parts are the name, the x values, the y values and the lower bounds; the last list is
  // empty because a line rests on nothing.
  EXPECT_EQ(line.series[0], (ChartPlot::Series{"Revenue", {1, 2}, {5, 7}, {}}));
  EXPECT_EQ(line.xTitle, "m");
  EXPECT_EQ(line.yTitle, "Revenue");

  // Two series of bars stack per category, under a legend titled Series.
  const auto bars = plotOf("bar", R"({"x": {"field": "q"}, "y": {"field": "v"}, "color": {"field": "s"}})",
                           R"([{"q": "Q1", "v": 1, "s": "A"}, {"q": "Q1", "v": 2, "s": "B"},
                               {"q": "Q2", "v": 3, "s": "A"}, {"q": "Q2", "v": 4, "s": "A"}])");
  EXPECT_TRUE(bars.legendVisible);
  EXPECT_EQ(bars.legendTitle, "Series");
  EXPECT_EQ(bars.categories, (std::vector<std::string>{"Q1", "Q2"}));
  ASSERT_EQ(bars.series.size(), 2u);
  // Rows of one series in one category are added up, so A has 3 + 4 = 7 in Q2. B has no row there
  // and gets 0, which keeps its list as long as the categories.
  EXPECT_EQ(bars.series[0].ys, (std::vector<double>{1, 7}));
  EXPECT_EQ(bars.series[1].ys, (std::vector<double>{2, 0}));

  // Areas lie on one another: the second's lower bound is the first's top.
  const auto areas = plotOf("area", R"({"x": {"field": "q"}, "y": {"field": "v"}, "color": {"field": "s"}})",
                            R"([{"q": 1, "v": 1, "s": "A"}, {"q": 1, "v": 2, "s": "B"}, {"q": 2, "v": 3, "s": "A"}])");
  ASSERT_EQ(areas.series.size(), 2u);
  EXPECT_EQ(areas.series[0], (ChartPlot::Series{"A", {1, 2}, {1, 3}, {0, 0}}));
  // At x = 1 the second area starts at A's top of 1 and ends at 1 + 2 = 3. Unlike bars, B gets no
  // filler point at x = 2, where it has no row.
  EXPECT_EQ(areas.series[1], (ChartPlot::Series{"B", {1}, {3}, {1}}));

  // A temporal field with a text that is no date is drawn on categories.
  const auto mixed = plotOf("line", R"({"x": {"field": "t", "type": "temporal"}, "y": {"field": "v"}})",
                            R"([{"t": "2024-03-01", "v": 1}, {"t": "later", "v": 2}])");
  // One unreadable date moves the whole axis to categories, so both rows stay in the chart.
  EXPECT_EQ(mixed.xAxis, ChartPlot::XAxis::categories);
  EXPECT_EQ(mixed.categories.size(), 2u);
  EXPECT_EQ(mixed.categories[1], "later");
  const auto dated = plotOf("point", R"({"x": {"field": "t", "type": "temporal"}, "y": {"field": "v"}})",
                            R"([{"t": "1970-01-02", "v": 1}])");
  EXPECT_EQ(dated.xAxis, ChartPlot::XAxis::dates);
  // Dates are milliseconds since the start of 1970 in UTC: one day is 24 × 3600 × 1000 = 86400000.
  EXPECT_EQ(dated.series[0].xs, (std::vector<double>{86400000}));

  // Pies: empty axis titles, a legend of the categories, 2024 as 2024.
  const auto pie = plotOf("arc", R"({"color": {"field": "year", "title": "Year"}, "theta": {"field": "n"}})",
                          R"([{"year": 2024, "n": 2}, {"year": "later", "n": 3}])");
  EXPECT_EQ(pie.height, 220);
  EXPECT_TRUE(pie.xTitle.empty() && pie.yTitle.empty());
  EXPECT_TRUE(pie.legendVisible);
  EXPECT_EQ(pie.legendTitle, "Year");
  // Slices keep the order of the rows, and a number used as a category becomes text without
  // decimals.
  EXPECT_EQ(pie.slices, (std::vector<ChartPlot::Slice>{{"2024", 2}, {"later", 3}}));
}

TEST(ChartCard, SwitchesToCodeAndCopiesTheInnerLines) {
  const std::string fence =
      "```vega-lite\n{\"mark\": \"bar\", \"title\": \"Sales by Region\",\n\"data\": {\"values\": [{\"r\": \"N\", "
      "\"s\": 1}]},\n\"encoding\": {\"x\": {\"field\": \"r\"}, \"y\": {\"field\": \"s\"}}}\n```";
  const auto segments = OrvaneCore::RichText::segments("Here:\n" + fence + "\n", true);
  // The text before the fence makes a segment of its own, so the chart is the second one.
  ASSERT_EQ(segments.size(), 2u);
  ASSERT_EQ(segments[1].kind, OrvaneCore::RichTextSegment::Kind::chart);
  OrvaneViews::ChartCardModel card(segments[1]);
  EXPECT_EQ(card.title(), "Sales by Region");
  EXPECT_FALSE(card.titleIsPlaceholder());
  EXPECT_EQ(card.code().count('\n'), 4);  // five lines, fences included
  EXPECT_EQ(card.accessibilityLabel(), "Bar chart: Sales by Region (1 point)");

  EXPECT_FALSE(card.showsCode());
  EXPECT_EQ(card.toggleLabel(), "Show Code");
  card.toggle();
  EXPECT_TRUE(card.showsCode());
  EXPECT_EQ(card.toggleLabel(), "Show Chart");
  card.toggle();
  EXPECT_EQ(card.toggleLabel(), "Show Code");

  // HTML from an earlier copy is put there first, to show that copying replaces the clipboard's
  // whole content.
  auto* before = new QMimeData;
  before->setHtml("<b>old</b>");
  QGuiApplication::clipboard()->setMimeData(before);
  card.copy();
  const auto* copied = QGuiApplication::clipboard()->mimeData();
  // The opening fence "```vega-lite" with its line break takes 13 characters and the closing line
  // break with its fence takes 4. Starting at 13 and taking 17 fewer than the full length leaves
  // the text between them.
  EXPECT_EQ(copied->text().toStdString(), fence.substr(13, fence.size() - 17));
  EXPECT_EQ(copied->text().count('\n'), 2);  // the three inner lines
  EXPECT_FALSE(copied->hasHtml());

  // Without a title the header reads CHART.
  const auto untitled = OrvaneCore::RichText::segments(
      "```vega-lite\n{\"mark\": \"pie\", \"data\": {\"values\": [{\"k\": \"a\", \"v\": 1}]}, \"encoding\": "
      "{\"color\": {\"field\": \"k\"}, \"theta\": {\"field\": \"v\"}}}\n```",
      true);
  ASSERT_EQ(untitled.size(), 1u);
  OrvaneViews::ChartCardModel pie(untitled[0]);
  EXPECT_EQ(pie.title(), "CHART");
  EXPECT_TRUE(pie.titleIsPlaceholder());
  // The mark "pie" gets the same height as "arc" does above.
  EXPECT_EQ(pie.chartHeight(), 220);
}
