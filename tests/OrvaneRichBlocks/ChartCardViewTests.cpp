/*
 * Drives chart cards in a reply through a real Qt Quick window and checks what the user gets:
 * drawn pixels, legend, title, spoken label, code view and clipboard. Each test wraps a chart spec
 * in a vega-lite fence, shows it through the fixture, then finds items by name and reads their
 * properties. Colours are checked by waiting for pixels, because a chart item can exist before its
 * drawing is visible. The application has to be set up before any window is made, which the global
 * environment does.
 */
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>
#ifdef ORVANE_RICH_BLOCK_WEB_VIEWS
#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>
#include <Orvane/Views/web/OfflineHTMLPolicy.hpp>
#include <Orvane/Views/web/RichBlockWeb.hpp>
#endif

#include <gtest/gtest.h>

#include "ReplyWindowTest.hpp"

#include <cstdlib>
#include <functional>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {

// Creates the QApplication the windows need. The platform and backend variables are set first
// because Qt reads them as it starts, and the final 0 in setenv keeps a value already given from
// outside, so a run can pick another platform.
class WidgetsApplicationEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static because QApplication refers to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "OrvaneRichBlocks_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
#ifdef ORVANE_RICH_BLOCK_WEB_VIEWS
    // The web views' schemes and the web engine, before the application.
    OrvaneViews::prepareWebEngine();
    OrvaneViews::RichBlockWeb::prepareProcess();
    OrvaneViews::OfflineHTMLPolicy::prepareProcess();
#endif
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};

// GoogleTest owns the registered object and calls its SetUp before the first test.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WidgetsApplicationEnvironment);

// The categorical colours of the first two series.
const QColor firstColour("#4c78a8"), secondColour("#f58518");

// Adds the opening and closing fence lines. The source should not end in a newline, or the fence
// would gain a blank line.
std::string chartFence(const std::string& source) { return "```vega-lite\n" + source + "\n```"; }

// A reply drawn by the reply view with rich blocks, in an offscreen window.
class ChartCardView : public RichBlocksTest::ReplyWindowTest {
 protected:
  // The QML names the reply instead of containing it, so quotes and line breaks in the Markdown
  // need no escaping. Only the richBlocks flag is written into the source as a literal.
  void show(const std::string& reply, bool richBlocks = true) {
    showIn(reply, QByteArray("import QtQuick\nimport Orvane.Markdown\n"
                             "Window { width: 600; height: 700; visible: true; color: \"white\"\n"
                             "RichMarkdown { x: 10; y: 10; width: 560; text: reply; style: replyStyle; "
                             "richBlocks: ") +
                      (richBlocks ? "true" : "false") + " }\n}");
  }

  // Waits until the chart view has drawn at least `least` pixels of `colour`.
  bool drawsColour(const QColor& colour, int least) {
    return RichBlocksTest::eventsUntil(
        [&] {
          // The chart is looked up on every try, and a missing one counts as not drawn yet, so the
          // wait also covers a chart that appears late.
          auto* chart = named("chartView");
          return chart && RichBlocksTest::pixelsOf(window->grabWindow(), chart, colour) >= least;
        },
        10000);
  }
};

// Two regions with two series each: North stacks 4 and 2, South stacks 3 and 5. That gives the 4
// points and 2 series in the spoken label.
const std::string stackedBars = R"({"title": "Sales by Region", "mark": "bar",
"data": {"values": [{"r": "North", "v": 4, "s": "A"}, {"r": "North", "v": 2, "s": "B"}, {"r": "South", "v": 3, "s": "A"}, {"r": "South", "v": 5, "s": "B"}]},
"encoding": {"x": {"field": "r"}, "y": {"field": "v"}, "color": {"field": "s"}}})";

TEST_F(ChartCardView, StackedBarsDrawBothSeriesUnderTheSeriesLegend) {
  show("Here it is:\n\n" + chartFence(stackedBars) + "\n\nDone.");
  ASSERT_TRUE(named("chartView"));
  EXPECT_EQ(named("chartTitle")->property("text").toString(), "Sales by Region");
  EXPECT_EQ(named("chartView")->height(), 240);
  EXPECT_TRUE(drawsColour(firstColour, 400));
  EXPECT_TRUE(drawsColour(secondColour, 400));
  EXPECT_EQ(textsOf("chartLegendTitle"), QStringList{"Series"});
  EXPECT_EQ(textsOf("chartLegendEntry"), (QStringList{"A", "B"}));
  // The prose around the fence stays Markdown.
  EXPECT_TRUE(named("markdownView"));
  // What a screen reader hears, as the card's QML states it.
  auto* card = named("chartCardSurface")->parentItem();
  // Accessible.name is an attached property, which QObject::property cannot read, so it is
  // evaluated as an expression in the card's own context.
  QQmlExpression label(qmlContext(card), card, "Accessible.name");
  EXPECT_EQ(label.evaluate().toString().toStdString(), "Bar chart: Sales by Region (4 points, 2 series)");
}

// One chart spec and what its card should show. The legend flag also tells whether a second series
// colour is expected.
struct MarkCase {
  const char* name;
  std::string source;
  qreal height;
  bool legend;
  QStringList legendEntries;
};

// Line and point have one series and so no legend, while the areas and the pie are split by
// colour. The pie is 220 high instead of 240, and its numeric years become the legend texts "2024"
// and "2025".
TEST_F(ChartCardView, EachMarkIsDrawnAtItsHeight) {
  const std::vector<MarkCase> cases = {
      {"line",
       R"({"mark": "line", "data": {"values": [{"m": 1, "v": 5}, {"m": 2, "v": 9}, {"m": 3, "v": 2}]},
                  "encoding": {"x": {"field": "m"}, "y": {"field": "v", "title": "Revenue"}}})",
       240,
       false,
       {}},
      {"point",
       R"({"mark": "point", "data": {"values": [{"m": 1, "v": 5}, {"m": 2, "v": 9}, {"m": 3, "v": 2}]},
                   "encoding": {"x": {"field": "m"}, "y": {"field": "v"}}})",
       240,
       false,
       {}},
      {"stacked areas",
       R"({"mark": "area", "data": {"values": [{"m": 1, "v": 5, "s": "x"}, {"m": 2, "v": 9, "s": "x"},
                  {"m": 1, "v": 2, "s": "y"}, {"m": 2, "v": 3, "s": "y"}]},
                  "encoding": {"x": {"field": "m"}, "y": {"field": "v"}, "color": {"field": "s"}}})",
       240,
       true,
       {"x", "y"}},
      {"pie",
       R"({"mark": "arc", "data": {"values": [{"year": 2024, "n": 3}, {"year": 2025, "n": 5}]},
                 "encoding": {"theta": {"field": "n"}, "color": {"field": "year"}}})",
       220,
       true,
       {"2024", "2025"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(chartFence(c.source));
    auto* chart = named("chartView");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->height(), c.height);
    // The threshold is far below the 400 used for bars, since lines and points cover few pixels.
    EXPECT_TRUE(drawsColour(firstColour, 20));
    if (c.legend) {
      EXPECT_TRUE(drawsColour(secondColour, 20));
    }
    // Checks both directions: a legend must be there when expected and absent when not.
    EXPECT_EQ(named("chartLegend") != nullptr, c.legend);
    EXPECT_EQ(textsOf("chartLegendEntry"), c.legendEntries);
    // None of these specs has a title of its own, so the card falls back to "CHART"; the axis
    // title "Revenue" is not used for it.
    EXPECT_EQ(named("chartTitle")->property("text").toString(), "CHART");
  }
}

// The card shows either the chart or the code, so each click must remove one item and create the
// other. The toggle itself survives the switch, which lets the test keep its pointer.
TEST_F(ChartCardView, CodeViewShowsTheWholeFenceAndCopyTakesTheInnerLines) {
  const std::string inner = R"({"mark": "bar",
"data": {"values": [{"a": "x", "b": 1}]},
"encoding": {"x": {"field": "a"}, "y": {"field": "b"}}})";
  const auto fence = chartFence(inner);  // five lines
  show(fence);
  auto* toggle = named("chartToggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->property("text").toString(), "Show Code");
  EXPECT_FALSE(named("chartCodeText"));
  click(toggle);
  EXPECT_EQ(toggle->property("text").toString(), "Show Chart");
  EXPECT_FALSE(named("chartView"));
  ASSERT_TRUE(named("chartCodeText"));
  EXPECT_EQ(named("chartCodeText")->property("text").toString().toStdString(), fence);
  click(toggle);
  EXPECT_TRUE(named("chartView"));

  // Cleared first so that text left from earlier cannot pass for a copy.
  QGuiApplication::clipboard()->clear();
  click(named("copyCodeButton"));
  // Copying is done from the chart view and gives the three inner lines, without the two fence
  // lines that the code view shows.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), inner);
}

// Covers both ways back to plain code: a valid spec with rich blocks off, then rich blocks on with
// the mark "tick", which is not accepted as a chart.
TEST_F(ChartCardView, WithoutRichBlocksOrWithAnInvalidSpecTheFenceStaysCode) {
  show(chartFence(stackedBars), false);
  EXPECT_FALSE(named("chartView", nullptr, false));
  EXPECT_TRUE(named("codeFrame"));
  show(chartFence(R"({"mark": "tick"})"));
  EXPECT_FALSE(named("chartView", nullptr, false));
  EXPECT_TRUE(named("codeFrame"));
}

}  // namespace
