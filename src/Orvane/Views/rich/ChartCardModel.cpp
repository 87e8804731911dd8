#include "Orvane/Views/rich/ChartCardModel.hpp"

#include "Orvane/Views/QtText.hpp"
#include "Orvane/Views/rich/PlainTextClipboard.hpp"

namespace OrvaneViews {

ChartCardModel::ChartCardModel(const OrvaneCore::RichTextSegment& segment, QObject* parent)
    : QObject(parent),
      plot_(segment.chart ? chartPlot(*segment.chart) : ChartPlot{}),
      source_(qtText(segment.text)),
      code_(qtText(segment.code)) {}

QString ChartCardModel::title() const {
  return plot_.headerIsPlaceholder ? tr("Chart").toUpper() : qtText(plot_.headerTitle);
}

QString ChartCardModel::toggleLabel() const { return showsCode_ ? tr("Show Chart") : tr("Show Code"); }

QString ChartCardModel::copyHelp() const { return tr("Copy the chart's Vega-Lite spec"); }

QString ChartCardModel::accessibilityLabel() const { return qtText(plot_.accessibilityLabel); }

void ChartCardModel::toggle() {
  showsCode_ = !showsCode_;
  Q_EMIT showsCodeChanged();
}

void ChartCardModel::copy() const { replaceClipboardWithText(source_); }

}  // namespace OrvaneViews
