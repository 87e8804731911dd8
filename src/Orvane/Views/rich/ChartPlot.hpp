// What the chart card draws for a parsed chart: the header, the height, the
// axis titles, the legend, and the marks grouped into series in the form the
// chart layer (Qt Charts) takes them. Bars and areas of several series stack:
// bars by the chart layer's stacked bar series, areas by the cumulative
// bounds worked out here. The x values of one chart are plotted as numbers
// or dates when every row has that kind, and as text categories otherwise
// (also when a chart mixes kinds).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/richtext/ChartSpec.hpp>

namespace OrvaneViews {

struct ChartPlot {
  enum class XAxis { numbers, dates, categories };

  struct Series {
    std::string name;
    // One entry per point: x as a number (dates in milliseconds since 1970,
    // categories as their index in `categories`), y, and for stacked areas
    // the lower bound (y is then the upper one).
    std::vector<double> xs, ys, lows;
    bool operator==(const Series&) const = default;
  };
  struct Slice {
    std::string label;
    double value = 0;
    bool operator==(const Slice&) const = default;
  };

  // The header: the chart's title as written, or "CHART" in upper case and
  // letter-spaced when it has none.
  std::string headerTitle;
  bool headerIsPlaceholder = false;
  double height = 240;  // 220 for pies
  std::string accessibilityLabel;

  OrvaneCore::ChartSpec::Mark mark = OrvaneCore::ChartSpec::Mark::bar;
  std::string xTitle, yTitle;  // empty for pies
  bool legendVisible = false;
  std::string legendTitle;  // "Series", or the x label for pies
  XAxis xAxis = XAxis::categories;
  // Text categories in the order they first appear (bars always use them).
  std::vector<std::string> categories;
  std::vector<Series> series;
  std::vector<Slice> slices;  // pies
};

ChartPlot chartPlot(const OrvaneCore::ChartSpec& chart);

}  // namespace OrvaneViews
