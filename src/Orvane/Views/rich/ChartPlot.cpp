#include "Orvane/Views/rich/ChartPlot.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace OrvaneViews {

namespace {

using OrvaneCore::ChartSpec;
using Mark = ChartSpec::Mark;

ChartPlot::XAxis axisFor(const ChartSpec& spec) {
  const bool numbers = std::all_of(spec.rows.begin(), spec.rows.end(), [](auto& r) { return r.x.asNumber(); });
  const bool dates = std::all_of(spec.rows.begin(), spec.rows.end(), [](auto& r) { return r.x.asDate(); });
  if (spec.mark != Mark::bar && numbers) return ChartPlot::XAxis::numbers;
  if (spec.mark != Mark::bar && dates) return ChartPlot::XAxis::dates;
  return ChartPlot::XAxis::categories;
}

std::size_t indexOf(std::vector<std::string>& list, const std::string& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
  list.push_back(value);
  return list.size() - 1;
}

}  // namespace

ChartPlot chartPlot(const ChartSpec& spec) {
  ChartPlot plot;
  plot.headerIsPlaceholder = !spec.title;
  plot.headerTitle = spec.title ? *spec.title : "CHART";
  plot.height = spec.mark == Mark::arc ? 220 : 240;
  plot.accessibilityLabel = spec.summary();
  plot.mark = spec.mark;

  if (spec.mark == Mark::arc) {
    plot.legendVisible = true;
    plot.legendTitle = spec.x.label();
    for (const auto& row : spec.rows) plot.slices.push_back({row.x.displayText(), row.y});
    return plot;
  }

  plot.xTitle = spec.x.label();
  plot.yTitle = spec.y.label();
  plot.legendVisible = spec.color.has_value();
  plot.legendTitle = "Series";
  plot.xAxis = axisFor(spec);

  // Series in the order their names first appear; a row without a series
  // belongs to the one named after the y label.
  std::vector<std::string> names;
  std::vector<std::size_t> seriesOfRow;
  for (const auto& row : spec.rows) seriesOfRow.push_back(indexOf(names, row.series.value_or(spec.y.label())));
  plot.series.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) plot.series[i].name = names[i];

  const auto xOf = [&](const ChartSpec::Row& row) -> double {
    switch (plot.xAxis) {
      case ChartPlot::XAxis::numbers: return *row.x.asNumber();
      case ChartPlot::XAxis::dates:
        return std::chrono::duration<double, std::milli>(row.x.asDate()->time_since_epoch()).count();
      case ChartPlot::XAxis::categories: return static_cast<double>(indexOf(plot.categories, row.x.displayText()));
    }
    return 0;
  };

  if (spec.mark == Mark::bar) {
    // One value per category and series (rows of one series at one category
    // add up), drawn as stacked bar sets.
    for (const auto& row : spec.rows) (void)xOf(row);
    for (auto& s : plot.series) {
      s.xs.resize(plot.categories.size());
      for (std::size_t c = 0; c < s.xs.size(); ++c) s.xs[c] = static_cast<double>(c);
      s.ys.assign(plot.categories.size(), 0);
    }
    for (std::size_t r = 0; r < spec.rows.size(); ++r)
      plot.series[seriesOfRow[r]].ys[static_cast<std::size_t>(xOf(spec.rows[r]))] += spec.rows[r].y;
    return plot;
  }

  if (spec.mark == Mark::area) {
    // Stacked areas: at each x the series lie on one another in series order.
    std::map<double, double> top;
    std::vector<std::map<double, double>> values(plot.series.size());
    for (std::size_t r = 0; r < spec.rows.size(); ++r) values[seriesOfRow[r]][xOf(spec.rows[r])] += spec.rows[r].y;
    for (std::size_t i = 0; i < plot.series.size(); ++i)
      for (const auto& [x, y] : values[i]) {
        double& base = top[x];
        plot.series[i].xs.push_back(x);
        plot.series[i].lows.push_back(base);
        base += y;
        plot.series[i].ys.push_back(base);
      }
    return plot;
  }

  for (std::size_t r = 0; r < spec.rows.size(); ++r) {
    auto& s = plot.series[seriesOfRow[r]];
    s.xs.push_back(xOf(spec.rows[r]));
    s.ys.push_back(spec.rows[r].y);
  }
  return plot;
}

}  // namespace OrvaneViews
