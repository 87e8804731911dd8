// A chart description as models and replies write it: a small subset of
// Vega-Lite JSON (one mark, x and y, an optional colour, the rows inline),
// checked against what can be drawn. Every rejection is one sentence that
// says what is accepted instead. `summary` is the chart's one-line label.
//
// Text in a temporal field that reads as a plain number ("2024") goes to the
// date reader (so "2024" is the year 2024), not to the timestamp reading of
// JSON numbers.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

struct ChartSpec {
  static constexpr std::size_t maxSpecBytes = 200000;
  static constexpr std::size_t maxRows = 1000;

  // Listed in the order messages name them.
  enum class Mark { bar, line, point, area, arc };
  enum class FieldType { nominal, ordinal, quantitative, temporal };

  struct Channel {
    std::string field;
    FieldType type = FieldType::nominal;
    std::optional<std::string> title;
    const std::string& label() const { return title ? *title : field; }
    bool operator==(const Channel&) const = default;
  };

  // A number, a text or a point in time (an x value).
  struct Value {
    using Date = std::chrono::system_clock::time_point;
    std::variant<double, std::string, Date> payload;

    static Value number(double v) { return {v}; }
    static Value text(std::string v) { return {std::move(v)}; }
    static Value date(Date v) { return {v}; }
    const double* asNumber() const { return std::get_if<double>(&payload); }
    const std::string* asText() const { return std::get_if<std::string>(&payload); }
    const Date* asDate() const { return std::get_if<Date>(&payload); }

    // 2024, 2.5, 1e+20; a text as it is; a date in the user's locale with the
    // abbreviated date style and no time ("Mar 1, 2024"), on the UTC calendar
    // day it names.
    std::string displayText() const;
    bool operator==(const Value&) const = default;
  };

  struct Row {
    Value x;
    double y = 0;  // always finite
    std::optional<std::string> series;
    bool operator==(const Row&) const = default;
  };

  class Failure : public std::exception {
   public:
    explicit Failure(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const Failure& o) const { return message_ == o.message_; }

   private:
    std::string message_;
  };

  std::optional<std::string> title;
  Mark mark = Mark::bar;
  Channel x, y;
  std::optional<Channel> color;
  std::vector<Row> rows;

  // Throws Failure and nothing else.
  static ChartSpec parse(std::string_view text);
  // "Bar chart: Sales by Region (3 points, 2 series)".
  std::string summary() const;

  bool operator==(const ChartSpec&) const = default;
};

template <>
struct RawValues<ChartSpec::Mark> {
  static constexpr std::string_view typeName = "ChartSpec.Mark";
  static constexpr std::array<std::pair<ChartSpec::Mark, std::string_view>, 5> table{{
      {ChartSpec::Mark::bar, "bar"},
      {ChartSpec::Mark::line, "line"},
      {ChartSpec::Mark::point, "point"},
      {ChartSpec::Mark::area, "area"},
      {ChartSpec::Mark::arc, "arc"},
  }};
};

template <>
struct RawValues<ChartSpec::FieldType> {
  static constexpr std::string_view typeName = "ChartSpec.FieldType";
  static constexpr std::array<std::pair<ChartSpec::FieldType, std::string_view>, 4> table{{
      {ChartSpec::FieldType::nominal, "nominal"},
      {ChartSpec::FieldType::ordinal, "ordinal"},
      {ChartSpec::FieldType::quantitative, "quantitative"},
      {ChartSpec::FieldType::temporal, "temporal"},
  }};
};

}  // namespace OrvaneCore
