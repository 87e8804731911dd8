// A chart description as models and replies write it: a small subset of
// Vega-Lite JSON (one mark, x and y, an optional colour, the rows inline),
// checked against what can be drawn. Every rejection is one sentence that
// says what is accepted instead. `summary` is the chart's one-line label.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneCore {

struct ChartSpec {
  static constexpr std::size_t maxSpecBytes = 200000;
  static constexpr std::size_t maxRows = 1000;

  enum class Mark { bar, line, point, area, arc };
  enum class FieldType { nominal, ordinal, quantitative, temporal };

  struct Channel {
    std::string field;
    FieldType type = FieldType::nominal;
    std::optional<std::string> title;
    const std::string& label() const { return title ? *title : field; }
    bool operator==(const Channel&) const = default;
  };

  struct Row {
    std::string x;  // the x value's text form
    double y = 0;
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

  Mark mark = Mark::bar;
  Channel x, y;
  std::optional<Channel> color;
  std::vector<Row> rows;
  std::optional<std::string> title;

  // Throws Failure and nothing else.
  static ChartSpec parse(std::string_view text);
  // "Bar chart: Sales by Region (3 points, 2 series)".
  std::string summary() const;

  bool operator==(const ChartSpec&) const = default;
};

}  // namespace OrvaneCore
