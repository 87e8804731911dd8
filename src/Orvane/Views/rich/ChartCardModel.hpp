// The chart card of a chart block in a reply: its header (the title, or
// "CHART" letter-spaced), the switch between the drawn chart and its code,
// Copy of the chart's source (the fence's inner lines, never the fence
// lines), and the plot the chart layer draws.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <OrvaneCore/richtext/RichText.hpp>

#include "Orvane/Views/rich/ChartPlot.hpp"

namespace OrvaneViews {

class ChartCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool titleIsPlaceholder READ titleIsPlaceholder CONSTANT)
  Q_PROPERTY(bool showsCode READ showsCode NOTIFY showsCodeChanged)
  Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY showsCodeChanged)
  Q_PROPERTY(QString copyHelp READ copyHelp CONSTANT)
  Q_PROPERTY(qreal chartHeight READ chartHeight CONSTANT)
  Q_PROPERTY(QString accessibilityLabel READ accessibilityLabel CONSTANT)
  Q_PROPERTY(QString code READ code CONSTANT)
  Q_PROPERTY(QString source READ source CONSTANT)
  Q_PROPERTY(QVariantMap plot READ plotData CONSTANT)

 public:
  // `segment` is a chart segment of a reply.
  explicit ChartCardModel(const OrvaneCore::RichTextSegment& segment, QObject* parent = nullptr);

  QString title() const;
  bool titleIsPlaceholder() const { return plot_.headerIsPlaceholder; }
  bool showsCode() const { return showsCode_; }
  // "Show Code" while the chart shows, "Show Chart" while the code shows.
  QString toggleLabel() const;
  QString copyHelp() const;
  qreal chartHeight() const { return plot_.height; }
  QString accessibilityLabel() const;
  // The whole fenced block, for the code view.
  QString code() const { return code_; }
  // The fence's inner lines: what Copy puts on the clipboard.
  QString source() const { return source_; }
  const ChartPlot& plot() const { return plot_; }
  // The plot as the card's QML draws it: "mark" (bar, line, point, area,
  // arc), "xAxis" (numbers, dates, categories), "categories", "series"
  // ([{name, xs, ys, lows, values}], bars' "values" summed per category),
  // "slices" ([{label, value}]), the axis and legend titles, "legendVisible",
  // and the axis ranges "xMin", "xMax", "yMin", "yMax".
  QVariantMap plotData() const;

  Q_INVOKABLE void toggle();
  // Replaces the clipboard's content with the source as plain text.
  Q_INVOKABLE void copy() const;

 Q_SIGNALS:
  void showsCodeChanged();

 private:
  ChartPlot plot_;
  QString source_, code_;
  bool showsCode_ = false;
};

}  // namespace OrvaneViews
