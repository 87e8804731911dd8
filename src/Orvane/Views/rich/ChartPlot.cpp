/*
 * Converts a parsed chart into the series, slices and titles that the card draws. Pies take a
 * short way out with slices only. For the other marks the axis kind is settled first, then each
 * row is assigned to a series, and then the points are filled in by one of three ways: summed per
 * category for bars, accumulated for areas, and row by row for lines and points. Category indexes
 * are handed out while x values are read, so that reading also fills the category list.
 */
#include "Orvane/Views/rich/ChartPlot.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace OrvaneViews {

namespace {

using OrvaneCore::ChartSpec;
using Mark = ChartSpec::Mark;

ChartPlot::XAxis axisFor(const ChartSpec& chart) {
  // Both tests hold for a chart without rows, which therefore gets a number axis unless it is a
  // bar chart.
  const bool numbers = std::all_of(chart.rows.begin(), chart.rows.end(), [](auto& r) { return r.x.asNumber(); });
  const bool dates = std::all_of(chart.rows.begin(), chart.rows.end(), [](auto& r) { return r.x.asDate(); });
  if (chart.mark != Mark::bar && numbers) return ChartPlot::XAxis::numbers;
  if (chart.mark != Mark::bar && dates) return ChartPlot::XAxis::dates;
  return ChartPlot::XAxis::categories;
}

// Adds the value when it is new, so an index stays valid as the list grows and equal texts share
// one index.
std::size_t indexOf(std::vector<std::string>& list, const std::string& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
  list.push_back(value);
  return list.size() - 1;
}

}  // namespace

ChartPlot chartPlot(const ChartSpec& chart) {
  ChartPlot plot;
  plot.headerIsPlaceholder = !chart.title;
  plot.headerTitle = chart.title ? *chart.title : "CHART";
  plot.height = chart.mark == Mark::arc ? 220 : 240;
  plot.accessibilityLabel = chart.summary();
  plot.mark = chart.mark;

  if (chart.mark == Mark::arc) {
    plot.legendVisible = true;
    plot.legendTitle = chart.x.label();
    for (const auto& row : chart.rows) plot.slices.push_back({row.x.displayText(), row.y});
    return plot;
  }

  plot.xTitle = chart.x.label();
  plot.yTitle = chart.y.label();
  plot.legendVisible = chart.color.has_value();
  plot.legendTitle = "Series";
  plot.xAxis = axisFor(chart);

  // Series in the order their names first appear; a row without a series
  // belongs to the one named after the y label.
  std::vector<std::string> names;
  std::vector<std::size_t> seriesOfRow;
  // A row without a series joins the rows that name the y label as their series, if there are such
  // rows.
  for (const auto& row : chart.rows) seriesOfRow.push_back(indexOf(names, row.series.value_or(chart.y.label())));
  plot.series.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) plot.series[i].name = names[i];

  // Needs plot.xAxis to be set already: axisFor has checked that every row has a number or a date,
  // which is what allows the values to be dereferenced here. On a category axis the call may
  // append to plot.categories.
  const auto xOf = [&](const ChartSpec::Row& row) -> double {
    switch (plot.xAxis) {
      case ChartPlot::XAxis::numbers: return *row.x.asNumber();
      case ChartPlot::XAxis::dates:
        return std::chrono::duration<double, std::milli>(row.x.asDate()->time_since_epoch()).count();
      case ChartPlot::XAxis::categories: return static_cast<double>(indexOf(plot.categories, row.x.displayText()));
    }
    return 0;
  };

  if (chart.mark == Mark::bar) {
    // One value per category and series (rows of one series at one category
    // add up), drawn as stacked bar sets.
    for (const auto& row : chart.rows) (void)xOf(row);
    // The pass above has registered every category, so the sizes taken here are final and the
    // indexes used below fit. Each series gets a value for each category, 0 where it has no row:
    // rows A=2 and A=1 of one series and B=3 of another give {3, 0} and {0, 3}.
    for (auto& s : plot.series) {
      s.xs.resize(plot.categories.size());
      for (std::size_t c = 0; c < s.xs.size(); ++c) s.xs[c] = static_cast<double>(c);
      s.ys.assign(plot.categories.size(), 0);
    }
    for (std::size_t r = 0; r < chart.rows.size(); ++r)
      plot.series[seriesOfRow[r]].ys[static_cast<std::size_t>(xOf(chart.rows[r]))] += chart.rows[r].y;
    return plot;
  }

  if (chart.mark == Mark::area) {
    // Stacked areas: at each x the series lie on one another in series order.
    std::map<double, double> top;
    // The maps add up rows of one series at the same x and put the points in ascending x order,
    // whatever the order of the rows.
    std::vector<std::map<double, double>> values(plot.series.size());
    for (std::size_t r = 0; r < chart.rows.size(); ++r) values[seriesOfRow[r]][xOf(chart.rows[r])] += chart.rows[r].y;
    for (std::size_t i = 0; i < plot.series.size(); ++i)
      for (const auto& [x, y] : values[i]) {
        // The running top at this x starts at 0 and is shared by all series. With 2 and then 3 at
        // one x, the first series spans 0 to 2 and the second 2 to 5. A series without a row at an
        // x gets no point there.
        double& base = top[x];
        plot.series[i].xs.push_back(x);
        plot.series[i].lows.push_back(base);
        base += y;
        plot.series[i].ys.push_back(base);
      }
    return plot;
  }

  // Lines and points keep the order of the rows, and rows with the same x stay separate points;
  // lows stays empty.
  for (std::size_t r = 0; r < chart.rows.size(); ++r) {
    auto& s = plot.series[seriesOfRow[r]];
    s.xs.push_back(xOf(chart.rows[r]));
    s.ys.push_back(chart.rows[r].y);
  }
  return plot;
}

}  // namespace OrvaneViews
