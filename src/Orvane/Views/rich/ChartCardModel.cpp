/*
 * Turns the chart of a reply segment into the values the QML card draws, and holds the switch
 * between chart and code. The plot and both texts are fixed at construction; only showsCode_
 * changes afterwards. plotData builds its map anew on each call: it converts the series and, in
 * the same pass, gathers the axis ranges, which are then corrected for empty or flat data.
 */
#include "Orvane/Views/rich/ChartCardModel.hpp"

#include <algorithm>
#include <limits>

#include <QStringList>

#include "Orvane/Views/qt/QtText.hpp"
#include "Orvane/Views/rich/PlainTextClipboard.hpp"

namespace OrvaneViews {

// A segment without a chart gets a default ChartPlot, which has no series and no slices.
ChartCardModel::ChartCardModel(const OrvaneCore::RichTextSegment& segment, QObject* parent)
    : QObject(parent),
      plot_(segment.chart ? chartPlot(*segment.chart) : ChartPlot{}),
      source_(qtText(segment.text)),
      code_(qtText(segment.code)) {}

QString ChartCardModel::title() const {
  return plot_.headerIsPlaceholder ? tr("Chart").toUpper() : qtText(plot_.headerTitle);
}

QString ChartCardModel::toggleLabel() const { return showsCode_ ? tr("Show Chart") : tr("Show Code"); }

QString ChartCardModel::copyHelp() const { return tr("Copy the chart's Vega-Lite source"); }

QString ChartCardModel::accessibilityLabel() const { return qtText(plot_.accessibilityLabel); }

namespace {

QString markName(OrvaneCore::ChartSpec::Mark mark) {
  using Mark = OrvaneCore::ChartSpec::Mark;
  switch (mark) {
    case Mark::bar: return QStringLiteral("bar");
    case Mark::line: return QStringLiteral("line");
    case Mark::point: return QStringLiteral("point");
    case Mark::area: return QStringLiteral("area");
    case Mark::arc: return QStringLiteral("arc");
  }
  // Reached only by a value outside the enumeration, since each named mark returns above.
  return QStringLiteral("bar");
}

QString axisName(ChartPlot::XAxis axis) {
  switch (axis) {
    case ChartPlot::XAxis::numbers: return QStringLiteral("numbers");
    case ChartPlot::XAxis::dates: return QStringLiteral("dates");
    case ChartPlot::XAxis::categories: return QStringLiteral("categories");
  }
  return QStringLiteral("categories");
}

QVariantList numbers(const std::vector<double>& values) {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(values.size()));
  for (double value : values) list.push_back(value);
  return list;
}

}  // namespace

QVariantMap ChartCardModel::plotData() const {
  using Mark = OrvaneCore::ChartSpec::Mark;
  QVariantMap map;
  map[QStringLiteral("mark")] = markName(plot_.mark);
  map[QStringLiteral("xAxis")] = axisName(plot_.xAxis);
  map[QStringLiteral("xTitle")] = qtText(plot_.xTitle);
  map[QStringLiteral("yTitle")] = qtText(plot_.yTitle);
  map[QStringLiteral("legendVisible")] = plot_.legendVisible;
  map[QStringLiteral("legendTitle")] = qtText(plot_.legendTitle);
  QStringList categories;
  for (const auto& category : plot_.categories) categories.push_back(qtText(category));
  map[QStringLiteral("categories")] = categories;

  // Bars stack per category, so their range is that of the stacked sums.
  const auto categoryCount = plot_.categories.size();
  // Negative and positive values stack away from zero on their own sides, so they are summed
  // apart. Series with 3, 4 and -2 in one category give the totals 7 and -2, not 5.
  std::vector<double> positiveTotals(categoryCount, 0), negativeTotals(categoryCount, 0);
  // The x range starts inverted so that the first value sets both ends. The y range starts at 0,
  // so it includes the zero line even when all values lie on one side of it.
  double xMin = std::numeric_limits<double>::infinity(), xMax = -xMin;
  double yMin = 0, yMax = 0;
  QVariantList series;
  for (const auto& one : plot_.series) {
    QVariantMap entry;
    entry[QStringLiteral("name")] = qtText(one.name);
    entry[QStringLiteral("xs")] = numbers(one.xs);
    entry[QStringLiteral("ys")] = numbers(one.ys);
    entry[QStringLiteral("lows")] = numbers(one.lows);
    if (plot_.mark == Mark::bar) {
      std::vector<double> values(categoryCount, 0);
      for (std::size_t i = 0; i < one.xs.size() && i < one.ys.size(); ++i) {
        // For bars, xs holds category indexes stored as doubles, so the value is used to address
        // the category directly. An index past the last category is left out.
        const auto index = static_cast<std::size_t>(one.xs[i]);
        if (index < categoryCount) values[index] += one.ys[i];
      }
      // The sign is that of the series' sum in the category, not of its single entries: 5 and -2
      // in one series count as 3 on the positive side.
      for (std::size_t i = 0; i < categoryCount; ++i) (values[i] < 0 ? negativeTotals : positiveTotals)[i] += values[i];
      entry[QStringLiteral("values")] = numbers(values);
    }
    for (double x : one.xs) xMin = std::min(xMin, x), xMax = std::max(xMax, x);
    for (double y : one.ys) yMin = std::min(yMin, y), yMax = std::max(yMax, y);
    // Stacked areas keep their lower bounds in lows, and with negative values these can reach
    // further than ys; for other marks the list is empty.
    for (double y : one.lows) yMin = std::min(yMin, y), yMax = std::max(yMax, y);
    series.push_back(entry);
  }
  // Single bars were counted above; the totals widen the range to the full height of the stacks.
  for (double total : positiveTotals) yMax = std::max(yMax, total);
  for (double total : negativeTotals) yMin = std::min(yMin, total);
  // Still inverted means that no point was seen, as for a pie, and the range becomes 0 to 1.
  if (xMin > xMax) xMin = 0, xMax = 1;
  // A single x would give a range without width: 5 alone becomes 4 to 6.
  if (xMin == xMax) xMin -= 1, xMax += 1;
  // Both ends are equal only when nothing left zero; the range is then 0 to 1, and 0 to 1.05 with
  // the room added below.
  if (yMin == yMax) yMax = yMin + 1;
  // Some room above the highest mark, so that it does not touch the frame.
  yMax += (yMax - yMin) * 0.05;
  map[QStringLiteral("series")] = series;
  map[QStringLiteral("xMin")] = xMin;
  map[QStringLiteral("xMax")] = xMax;
  map[QStringLiteral("yMin")] = yMin;
  map[QStringLiteral("yMax")] = yMax;

  QVariantList slices;
  // Only pies have slices; for other marks the list is sent empty, so the map has the same keys
  // for every chart.
  for (const auto& slice : plot_.slices) {
    QVariantMap entry;
    entry[QStringLiteral("label")] = qtText(slice.label);
    entry[QStringLiteral("value")] = slice.value;
    slices.push_back(entry);
  }
  map[QStringLiteral("slices")] = slices;
  return map;
}

void ChartCardModel::toggle() {
  showsCode_ = !showsCode_;
  Q_EMIT showsCodeChanged();
}

void ChartCardModel::copy() const { replaceClipboardWithText(source_); }

}  // namespace OrvaneViews

#include "moc_ChartCardModel.cpp"
