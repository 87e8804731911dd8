/*
 * Checks how a JSON chart description is parsed into marks, fields, typed values and series, and
 * which sentence a refused one gives. Small helpers splice JSON fragments into a full chart text,
 * so each case shows only the part it is about. One test walks through the refusals in the order
 * the parser makes its checks, one reads accepted charts through a check function for each case,
 * and the last covers summaries and display texts.
 */
#include <OrvaneCore/richtext/ChartSpec.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using OrvaneCore::ChartSpec;

namespace {

using Mark = ChartSpec::Mark;
using Type = ChartSpec::FieldType;
using Value = ChartSpec::Value;

// The arguments are pasted in as raw JSON. A mark name therefore has to bring its own quotes, as
// in "bar" with quotes or a bare 3, and extra has to begin with a comma.
std::string chartText(const std::string& mark, const std::string& encoding, const std::string& values,
                      const std::string& extra = "") {
  return R"({"mark": )" + mark + R"(, "data": {"values": )" + values + R"(}, "encoding": )" + encoding + extra + "}";
}

const std::string salesXY = R"({"x": {"field": "month"}, "y": {"field": "sales"}})";
const std::string twoRows = R"([{"month": "Jan", "sales": 3}, {"month": "Feb", "sales": 5}])";

// Puts a comma before every row but the first, so the array stays valid JSON; n of 0 gives "[]".
std::string rowsOf(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"month": "m", "sales": 1})");
  return out + "]";
}

// Returns a fixed marker when parsing succeeds, so accepted and refused texts can share one table.
// Only ChartSpec::Failure is caught; another exception would fail the test.
std::string failureOf(const std::string& text) {
  try {
    ChartSpec::parse(text);
    return "(parsed)";
  } catch (const ChartSpec::Failure& failure) {
    return failure.message();
  }
}

// Builds the instant straight from the calendar date on the system clock, which counts in UTC, so
// the machine's time zone has no effect on the expected values.
Value::Date utc(int y, unsigned m, unsigned d, int h = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h};
}

// The tail shared by the messages about marks; a new mark has to be added here in the same order
// as in the parser's sentence.
const std::string marks = "bar, line, point, area, arc";

}  // namespace

TEST(ChartSpec, RefusesWithTheFirstFailingStepsSentence) {
  // A valid chart padded with blanks to an exact byte length.
  const auto padded = [](std::size_t bytes) {
    std::string text = chartText(R"("bar")", salesXY, twoRows);
    // Blanks go in directly after the opening brace, where JSON allows them, so only the length
    // changes. The target must not be below the text's own size, or the unsigned subtraction would
    // wrap round.
    text.insert(1, bytes - text.size(), ' ');
    return text;
  };
  // Each text gives only the first failing check, so some rows hold two mistakes: the unsupported
  // 'transform' is named before the bad mark, and 'layer' before 'facet' although 'facet' comes
  // first in the text. Limits are tested on both sides: 200000 bytes and 1000 rows pass, one more
  // fails. A mark name is not trimmed, so ' bar' is refused with its blank shown.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {padded(200000), "(parsed)"},
      {padded(200001), "The chart is larger than 200 KB."},
      {"[1, 2]", "The chart must be a JSON object."},
      {"mark: bar", "The chart must be a JSON object."},
      {R"({"mark": "bar",})", "The chart must be a JSON object."},
      {R"({"transform": [], "mark": "nope"})",
       "'transform' is not supported. Use one mark with x, y and an optional color encoding."},
      {R"({"facet": {}, "layer": []})",
       "'layer' is not supported. Use one mark with x, y and an optional color encoding."},
      {chartText(R"("tick")", salesXY, twoRows), "Mark 'tick' is not supported. Use one of " + marks + "."},
      {chartText(R"(" bar")", salesXY, twoRows), "Mark ' bar' is not supported. Use one of " + marks + "."},
      {chartText("3", salesXY, twoRows), "'mark' is required: one of " + marks + "."},
      {chartText(R"({"filled": true})", salesXY, twoRows), "'mark' is required: one of " + marks + "."},
      {R"({"mark": "bar", "data": [1]})", R"('data' is required, with the rows inline: "data": {"values": [{…}, …]}.)"},
      {R"({"mark": "bar", "data": {"url": "x.csv", "values": [{"a": 1}]}})",
       "data.url is not supported; put the rows in data.values."},
      {chartText(R"("bar")", salesXY, "[]"), "data.values must be a non-empty array of objects."},
      {chartText(R"("bar")", salesXY, "[1, 2]"), "data.values must be a non-empty array of objects."},
      {chartText(R"("bar")", salesXY, rowsOf(1000)), "(parsed)"},
      {chartText(R"("bar")", salesXY, rowsOf(1001)), "At most 1000 rows can be drawn; aggregate the data first."},
      {R"({"mark": "bar", "data": {"values": [{"a": 1}]}, "encoding": []})", "'encoding' is required, with x and y."},
      {chartText(R"("bar")", R"({"x": {"field": ""}, "y": {"field": "nope"}})", twoRows),
       "encoding.x needs a 'field'."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "nope"}})", twoRows),
       "No row has the field 'nope' (encoding.y)."},
      // Pies read colour and theta, never x and y.
      {chartText(R"("pie")", salesXY, twoRows), "encoding.color needs a 'field'."},
      {chartText(R"("arc")", R"({"color": {"field": "sales"}, "theta": {"field": "month"}})", twoRows),
       "theta must be quantitative (numbers)."},
      {chartText(R"("line")", R"({"x": {"field": "sales", "type": "quantitative"}, "y": {"field": "month"}})", twoRows),
       "y must be quantitative (numbers)."},
      {chartText(R"("line")", R"({"x": {"field": "month", "type": "time"}, "y": {"field": "sales"}})", twoRows),
       "encoding.x.type must be nominal, ordinal, quantitative or temporal."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales"}, "color": {"type": "nominal"}})",
                 twoRows),
       "encoding.color needs a 'field'."},
      // Rows are numbered from 1; a row lacking both fields is reported for y.
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales", "type": "quantitative"}})",
                 R"([{"month": "a", "sales": "12"}, {"month": "b", "sales": true}])"),
       "Row 2 has no number in 'sales'."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales", "type": "quantitative"}})",
                 R"([{"month": "a", "sales": null}])"),
       "Row 1 has no number in 'sales'."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales", "type": "quantitative"}})",
                 R"([{"month": "a", "sales": ""}])"),
       "Row 1 has no number in 'sales'."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales", "type": "quantitative"}})",
                 R"([{"month": "a", "sales": "1e999"}])"),
       "Row 1 has no number in 'sales'."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales", "type": "quantitative"}})",
                 R"([{"month": "a", "sales": 1}, {"other": 1}])"),
       "Row 2 has no number in 'sales'."},
      {chartText(R"("bar")", R"({"x": {"field": "month"}, "y": {"field": "sales"}})",
                 R"([{"month": null, "sales": 1}])"),
       "Row 1 has no usable 'month' (nominal)."},
      {chartText(R"("line")", R"({"x": {"field": "t", "type": "temporal"}, "y": {"field": "sales"}})",
                 R"([{"t": [1], "sales": 1}])"),
       "Row 1 has no usable 't' (temporal)."},
  };
  // In the rows with a declared quantitative y, the text "12" counts as a number, so the next
  // row's boolean is the one reported. Null, an empty text and "1e999", which is too large for a
  // double, do not count. The printed text is cut to 200 characters because two cases are about
  // 200 KB long.
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.text), c.message) << c.text.substr(0, 200);
}

TEST(ChartSpec, ReadsMarksChannelsAndValues) {
  // The check function receives the parsed chart, so it runs only when parsing succeeded.
  struct Case {
    std::string name, text;
    std::function<void(const ChartSpec&)> check;
  } cases[] = {
      {"Pie is an arc reading colour and theta",
       chartText(R"("Pie")", R"({"color": {"field": "year"}, "theta": {"field": "n"}})",
                 R"([{"year": 2024, "n": 2}, {"year": 2025, "n": 3}])"),
       [](const ChartSpec& s) {
         EXPECT_EQ(s.mark, Mark::arc);
         // For an arc, the colour field lands in x and theta in y, and color itself stays empty.
         // Code that reads x and y therefore works for pies too.
         EXPECT_EQ(s.x.field, "year");
         EXPECT_EQ(s.y.field, "n");
         EXPECT_FALSE(s.color);
         // The years are numbers in every row, so the type is inferred as quantitative although
         // they serve as labels for the slices.
         EXPECT_EQ(s.x.type, Type::quantitative);
         EXPECT_EQ(s.rows[0].x, Value::number(2024));
       }},
      {"a mark object with other keys", chartText(R"({"type": "CIRCLE", "filled": true})", salesXY, twoRows),
       [](const ChartSpec& s) { EXPECT_EQ(s.mark, Mark::point); }},
      {"horizontal bars swap to category on x",
       chartText(R"("bar")", R"({"x": {"field": "sales", "type": "quantitative"}, "y": {"field": "region"}})",
                 R"([{"region": "North", "sales": 3}])"),
       [](const ChartSpec& s) {
         // The input has the number on x and the category on y. They change places, which keeps
         // the rule that y holds the numbers.
         EXPECT_EQ(s.x.field, "region");
         EXPECT_EQ(s.y.field, "sales");
         EXPECT_EQ(s.y.type, Type::quantitative);
       }},
      {"numbers and numeric texts infer quantitative",
       chartText(R"("point")", R"({"x": {"field": "a"}, "y": {"field": "b"}})",
                 R"([{"a": 3, "b": 1}, {"a": "4.5", "b": 1}, {"a": " 7 ", "b": "12"}])"),
       [](const ChartSpec& s) {
         EXPECT_EQ(s.x.type, Type::quantitative);
         // Blanks around a numeric text are ignored when it is read as a number, so " 7 " gives 7.
         EXPECT_EQ(s.rows[2].x, Value::number(7));
         EXPECT_EQ(s.rows[2].y, 12);
       }},
      {"a missing field, a boolean or n/a infer nominal",
       chartText(R"("bar")", R"({"x": {"field": "a"}, "y": {"field": "b"}, "color": {"field": "c"}})",
                 R"([{"a": 3, "b": 1, "c": 1}, {"a": true, "b": 1, "c": 2}, {"a": "n/a", "b": 1}])"),
       [](const ChartSpec& s) {
         // One value that is not numeric is enough: the 3 in the first row does not outweigh the
         // boolean and the "n/a".
         EXPECT_EQ(s.x.type, Type::nominal);
         // Both values present are numbers, but the third row lacks the field, and that alone
         // makes the type nominal.
         EXPECT_EQ(s.color->type, Type::nominal);
       }},
      {"nominal numbers and booleans become text",
       chartText(R"("bar")", R"({"x": {"field": "a", "type": "nominal"}, "y": {"field": "b"}})",
                 R"([{"a": 2024, "b": 1}, {"a": 2.5, "b": 1}, {"a": true, "b": 1}, {"a": " x ", "b": 1}])"),
       [](const ChartSpec& s) {
         // A whole number is written without a decimal point, and a boolean turns into "1" and not
         // "true". Text keeps its blanks, unlike text that is read as a number.
         EXPECT_EQ(s.rows[0].x, Value::text("2024"));
         EXPECT_EQ(s.rows[1].x, Value::text("2.5"));
         EXPECT_EQ(s.rows[2].x, Value::text("1"));
         EXPECT_EQ(s.rows[3].x, Value::text(" x "));
       }},
      {"temporal seconds, milliseconds, ISO dates and plain text",
       chartText(R"("line")", R"({"x": {"field": "t", "type": "Temporal"}, "y": {"field": "v"}})",
                 R"([{"t": 1709251200, "v": 1}, {"t": 1709251200000, "v": 1}, {"t": "2024-03-01", "v": 1},
                     {"t": "2024-03-01T10:00:00Z", "v": 1}, {"t": "Q1 2024", "v": 1}, {"t": "2024", "v": 1},
                     {"t": " 2024/03/01 ", "v": 1}, {"t": "2024-03-01 10:00", "v": 1}])"),
       [](const ChartSpec& s) {
         EXPECT_EQ(s.x.type, Type::temporal);
         // 1709251200 seconds and 1709251200000 milliseconds are the same instant, so the reader
         // has to tell the unit from the size of the number.
         EXPECT_EQ(s.rows[0].x, Value::date(utc(2024, 3, 1)));
         EXPECT_EQ(s.rows[1].x, Value::date(utc(2024, 3, 1)));
         EXPECT_EQ(s.rows[2].x, Value::date(utc(2024, 3, 1)));
         EXPECT_EQ(s.rows[3].x, Value::date(utc(2024, 3, 1, 10)));
         // Text that is not a date stays as text and does not refuse the row.
         EXPECT_EQ(s.rows[4].x, Value::text("Q1 2024"));
         // As text, "2024" is a year and gives its first day; it is not read as 2024 seconds.
         EXPECT_EQ(s.rows[5].x, Value::date(utc(2024, 1, 1)));
         EXPECT_EQ(s.rows[6].x, Value::date(utc(2024, 3, 1)));
         // A time without a zone is taken as UTC, so it equals the fourth row, which is marked
         // with Z.
         EXPECT_EQ(s.rows[7].x, Value::date(utc(2024, 3, 1, 10)));
       }},
      {"series from the colour field; titles from text or object",
       chartText(R"("line")",
                 R"({"x": {"field": "m", "title": "Month"}, "y": {"field": "v"}, "color": {"field": "c"}})",
                 R"([{"m": "a", "v": 1, "c": "A"}, {"m": "b", "v": 2, "c": 3}, {"m": "c", "v": 3}])",
                 R"(, "title": {"text": "Sales by Month"})"),
       [](const ChartSpec& s) {
         EXPECT_EQ(s.rows[0].series, "A");
         // Series names are text, so the number 3 becomes "3".
         EXPECT_EQ(s.rows[1].series, "3");
         // A row without the colour field is kept but belongs to no series. That is why the
         // summary below counts 3 points and only 2 series.
         EXPECT_EQ(s.rows[2].series, std::nullopt);
         EXPECT_EQ(s.title, "Sales by Month");
         // The label is the channel's own title when it has one, here in place of the field name
         // "m".
         EXPECT_EQ(s.x.label(), "Month");
         EXPECT_EQ(s.summary(), "Line chart: Sales by Month (3 points, 2 series)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching the refusal inside the loop reports it under the case's name and lets the remaining
    // cases run.
    try {
      c.check(ChartSpec::parse(c.text));
    } catch (const ChartSpec::Failure& failure) {
      ADD_FAILURE() << failure.message();
    }
  }
}

TEST(ChartSpec, SummariesAndDisplayTexts) {
  const auto summaryOf = [](const std::string& text) { return ChartSpec::parse(text).summary(); };
  // An empty title counts as none, so the summary falls back to the y field "by" the x field. One
  // row gives the singular "point", and the "c" values are not counted because no colour channel
  // names them.
  EXPECT_EQ(summaryOf(chartText(R"("bar")", R"({"x": {"field": "Month"}, "y": {"field": "Sales"}})",
                                R"([{"Month": "a", "Sales": 1, "c": "A"}])", R"(, "title": "")")),
            "Bar chart: Sales by Month (1 point)");
  // Series are counted by distinct name: A, B, A makes two.
  EXPECT_EQ(summaryOf(chartText(R"("area")", R"({"x": {"field": "m"}, "y": {"field": "v"}, "color": {"field": "c"}})",
                                R"([{"m": "a", "v": 1, "c": "A"}, {"m": "b", "v": 1, "c": "B"},
                                    {"m": "c", "v": 1, "c": "A"}])",
                                R"(, "title": "Sales by Month")")),
            "Area chart: Sales by Month (3 points, 2 series)");
  // "square" is another name for the point mark, which the summary calls a scatter chart.
  EXPECT_EQ(
      summaryOf(chartText(R"("square")", salesXY, R"([{"month": "a", "sales": 1, "c": "A"}])", R"(, "title": "T")")),
      "Scatter chart: T (1 point)");
  // The fallback title uses the swapped-in channels of a pie: theta's field "by" the colour field.
  EXPECT_EQ(summaryOf(chartText(R"("arc")", R"({"color": {"field": "k"}, "theta": {"field": "v"}})",
                                R"([{"k": "a", "v": 1}, {"k": "b", "v": 2}])")),
            "Pie chart: v by k (2 points)");

  // Whole numbers are shown without a decimal part, while a value as large as 1e20 switches to
  // exponent form.
  EXPECT_EQ(Value::number(2024).displayText(), "2024");
  EXPECT_EQ(Value::number(-3).displayText(), "-3");
  EXPECT_EQ(Value::number(2.5).displayText(), "2.5");
  EXPECT_EQ(Value::number(1e20).displayText(), "1e+20");
  EXPECT_EQ(Value::text(" a ").displayText(), " a ");
  const auto march = Value::date(utc(2024, 3, 1)).displayText();
  // Only the year is required, and a colon is ruled out because a date at midnight should show no
  // time. The layout of day and month is left open.
  EXPECT_NE(march.find("2024"), std::string::npos) << march;
  EXPECT_EQ(march.find(':'), std::string::npos) << march;
}
