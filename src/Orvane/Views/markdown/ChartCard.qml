// The card of a chart block: a header with the title (or "CHART"), the
// switch between the chart and its code and the copy button, over the chart
// drawn by Qt Charts or the whole fenced block as code. The plot comes from
// the card's model (`card`, a ChartCardModel); the marks take categorical
// colours, named in a legend of our own under its title ("Series", or the x
// label of a pie). Loaded only where a chart is shown: Qt Charts needs a
// widgets application.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtCharts
import Orvane.Markdown

Item {
    id: cardView
    property ChartCardModel card
    property MarkdownStyle style
    readonly property var plot: card ? card.plot : ({})
    readonly property bool isPie: plot.mark === "arc"
    readonly property var palette: ["#4c78a8", "#f58518", "#e45756", "#72b7b2", "#54a24b", "#eeca3b", "#b279a2",
        "#ff9da6", "#9d755d", "#bab0ac"]
    // The legend's entries: the pie's slices or the series.
    readonly property var legendEntries: {
        if (!card) return [];
        if (isPie) return (plot.slices || []).map(function(slice) { return slice.label; });
        return (plot.series || []).map(function(series) { return series.name; });
    }
    implicitHeight: surface.height + 2
    Accessible.role: Accessible.Chart
    Accessible.name: card ? card.accessibilityLabel : ""

    onCardChanged: draw()

    function colourAt(index) { return palette[index % palette.length]; }

    Rectangle {
        x: 2
        y: 2
        width: surface.width
        height: surface.height
        radius: 12
        color: cardView.style.ink
    }

    Rectangle {
        id: surface
        objectName: "chartCardSurface"
        width: cardView.width - 2
        height: column.implicitHeight
        radius: 12
        color: cardView.style.card
        border.color: cardView.style.ink
        border.width: 1.5
        clip: true

        Column {
            id: column
            width: parent.width

            Item {
                width: parent.width
                height: Math.max(title.implicitHeight, copy.implicitHeight) + 4
                Text {
                    id: title
                    objectName: "chartTitle"
                    x: 12
                    y: 4
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - x - buttons.width - 12
                    elide: Text.ElideRight
                    text: cardView.card ? cardView.card.title : ""
                    textFormat: Text.PlainText
                    font.letterSpacing: cardView.card && cardView.card.titleIsPlaceholder ? 0.8 : 0
                    font.pointSize: Markdown.points(11)
                    font.weight: Font.Black
                    color: cardView.card && cardView.card.titleIsPlaceholder ? cardView.style.mutedForeground
                                                                             : cardView.style.foreground
                }
                Row {
                    id: buttons
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    y: 4
                    Button {
                        id: toggle
                        objectName: "chartToggle"
                        flat: true
                        text: cardView.card ? cardView.card.toggleLabel : ""
                        font.pointSize: Markdown.points(11)
                        font.weight: Font.Black
                        palette.buttonText: cardView.style.foreground
                        onClicked: cardView.card.toggle()
                    }
                    CopyCodeButton {
                        id: copy
                        palette.buttonText: cardView.style.foreground
                        code: cardView.card ? cardView.card.source : ""
                        ToolTip.text: cardView.card ? cardView.card.copyHelp : ""
                    }
                }
            }

            ChartView {
                id: chart
                objectName: "chartView"
                visible: !!cardView.card && !cardView.card.showsCode
                width: parent.width
                height: visible ? cardView.card.chartHeight : 0
                antialiasing: true
                backgroundColor: "transparent"
                legend.visible: false
                margins.top: 4
                margins.bottom: 4
                margins.left: 4
                margins.right: 4
                Component.onCompleted: cardView.draw()
            }

            Column {
                objectName: "chartLegend"
                visible: chart.visible && !!cardView.plot.legendVisible
                x: 12
                width: parent.width - 24
                bottomPadding: visible ? 10 : 0
                spacing: 4
                Text {
                    objectName: "chartLegendTitle"
                    text: cardView.plot.legendTitle || ""
                    textFormat: Text.PlainText
                    font.pointSize: Markdown.points(11)
                    font.weight: Font.Bold
                    color: cardView.style.foreground
                }
                Flow {
                    width: parent.width
                    spacing: 12
                    Repeater {
                        model: cardView.legendEntries
                        delegate: Row {
                            id: entry
                            required property var modelData
                            required property int index
                            spacing: 6
                            Rectangle {
                                objectName: "chartLegendSwatch"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 10
                                height: 10
                                radius: 2
                                color: cardView.colourAt(entry.index)
                            }
                            Text {
                                objectName: "chartLegendEntry"
                                text: entry.modelData
                                textFormat: Text.PlainText
                                font.pointSize: Markdown.points(11)
                                color: cardView.style.foreground
                            }
                        }
                    }
                }
            }

            Item {
                objectName: "chartCode"
                visible: !!cardView.card && cardView.card.showsCode
                width: parent.width
                height: visible ? codeText.implicitHeight + 24 : 0
                clip: true
                Text {
                    id: codeText
                    objectName: "chartCodeText"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: cardView.card ? cardView.card.code : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    font.family: "monospace"
                    font.pointSize: Markdown.points(cardView.style.codeBlockSize)
                    color: cardView.style.foreground
                }
            }
        }
    }

    function makeAxis(kind) {
        var type = kind === "dates" ? "DateTimeAxis" : (kind === "categories" ? "BarCategoryAxis" : "ValueAxis");
        var axis = Qt.createQmlObject("import QtCharts\n" + type + " {}", chart);
        axis.labelsColor = style.mutedForeground;
        axis.titleBrush = style.mutedForeground;
        axis.gridLineColor = Qt.rgba(0.5, 0.5, 0.5, 0.25);
        return axis;
    }

    // Puts the plot's marks into the chart view.
    function draw() {
        chart.removeAllSeries();
        if (!card) return;
        // The model's plot, not the bound copy, which may not have followed
        // a new card yet; taken as a plain script object, whose fields the
        // linter does not look for in a map type.
        var p = Object(card.plot);
        if (p.mark === "arc") {
            var pie = chart.createSeries(ChartView.SeriesTypePie, p.legendTitle);
            pie.holeSize = 0.5;
            pie.size = 0.9;
            for (var s = 0; s < p.slices.length; ++s) {
                var slice = pie.append(p.slices[s].label, p.slices[s].value);
                slice.color = colourAt(s);
                slice.borderColor = style.card;
            }
            return;
        }
        var xAxis = makeAxis(p.mark === "bar" ? "categories" : p.xAxis);
        var yAxis = makeAxis("numbers");
        xAxis.titleText = p.xTitle;
        yAxis.titleText = p.yTitle;
        yAxis.min = p.yMin;
        yAxis.max = p.yMax;
        yAxis.applyNiceNumbers();
        yAxis.labelFormat = "%.6g";
        if (p.mark === "bar" || p.xAxis === "categories") {
            xAxis.categories = p.categories;
        } else if (p.xAxis === "dates") {
            xAxis.min = new Date(p.xMin);
            xAxis.max = new Date(p.xMax);
            xAxis.format = "d MMM yyyy";
        } else {
            xAxis.min = p.xMin;
            xAxis.max = p.xMax;
            xAxis.labelFormat = "%.6g";
        }
        if (p.mark === "bar") {
            var bars = chart.createSeries(ChartView.SeriesTypeStackedBar, "", xAxis, yAxis);
            for (var b = 0; b < p.series.length; ++b) {
                var set = bars.append(p.series[b].name, p.series[b].values);
                set.color = colourAt(b);
                set.borderColor = colourAt(b);
            }
            return;
        }
        var type = p.mark === "point" ? ChartView.SeriesTypeScatter
                                      : (p.mark === "area" ? ChartView.SeriesTypeArea : ChartView.SeriesTypeLine);
        for (var i = 0; i < p.series.length; ++i) {
            var one = p.series[i];
            var series = chart.createSeries(type, one.name, xAxis, yAxis);
            var points = series;
            if (p.mark === "area") {
                points = series.upperSeries;
                var lower = Qt.createQmlObject("import QtCharts\nLineSeries {}", series);
                for (var l = 0; l < one.lows.length; ++l) lower.append(one.xs[l], one.lows[l]);
                series.lowerSeries = lower;
                series.borderColor = colourAt(i);
                series.opacity = 0.85;
            } else if (p.mark === "point") {
                series.markerSize = 9;
                series.borderColor = colourAt(i);
            } else {
                series.width = 2.5;
            }
            series.color = colourAt(i);
            for (var k = 0; k < one.xs.length; ++k) points.append(one.xs[k], one.ys[k]);
        }
    }
}
