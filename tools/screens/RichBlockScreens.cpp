/*
 * Renders Markdown replies that hold charts, artifacts or a diagram, each in a window of its own,
 * light and dark. A reply reaches the QML through the context property `screenReply`, which has to
 * be set before the window is created. After that, events are processed until the web content has
 * settled, and then the window is grabbed. Charts are drawn in every build, the other replies only
 * where the web view's QML is among the program's resources. Windows that can't be made and failed
 * grabs are counted, and the run goes on.
 */
#include "RichBlockScreens.hpp"

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace richblockscreens {

namespace fs = std::filesystem;

namespace {

// `reply` is the whole Markdown text, prose included, and `name` is the stem of the file name.
struct RichBlockScreen {
  std::string name;
  std::string reply;
};

// The fence's word selects the kind of block. The sentences around it show how the chart sits
// between ordinary paragraphs.
std::string chartReply(const std::string& chart) {
  return "Here is the chart you asked for.\n\n```vega-lite\n" + chart + "\n```\n\nAsk if you want another view.";
}

// `word` becomes the language of the fence, here "svg" or "html".
std::string artifactReply(const std::string& word, const std::string& source) {
  return "Here is a preview.\n\n```" + word + "\n" + source + "\n```\n\nIt runs without the network.";
}

// Visits the item itself and then its visual children, depth first. `item` must not be null.
void eachItem(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
  visit(item);
  for (auto* child : item->childItems()) eachItem(child, visit);
}

// Shows every artifact's preview and waits until each web view has loaded
// and each diagram has reported (or the time is up).
void settleWebViews(QQuickWindow& window) {
  // "toggle" flips the preview, so it is called only where the preview is hidden; otherwise it
  // would hide one that is already showing.
  eachItem(window.contentItem(), [](QQuickItem* item) {
    if (item->objectName() != QLatin1String("artifactCard")) return;
    auto* preview = item->property("preview").value<QObject*>();
    if (preview && !preview->property("showsPreview").toBool()) QMetaObject::invokeMethod(preview, "toggle");
  });
  // Walks the whole tree again on each call, since items can appear while events are processed. A
  // window without artifacts and diagrams counts as settled at once, which is the case for the
  // charts.
  const auto settled = [&] {
    bool all = true;
    eachItem(window.contentItem(), [&](QQuickItem* item) {
      // Not loading is not enough, as that can also hold before a load has begun; the progress
      // must have reached 100 too.
      if (item->objectName() == QLatin1String("artifactWebView"))
        all = all && !item->property("loading").toBool() && item->property("loadProgress").toInt() == 100;
      if (item->objectName() == QLatin1String("mermaidCard")) {
        // A diagram is done when its height has moved away from 120, when it carries a failure
        // text, or when it can't render at all. A card that has no diagram object yet keeps the
        // wait going.
        auto* diagram = item->property("diagram").value<QObject*>();
        all = all && diagram &&
              (diagram->property("drawingHeight").toDouble() != 120 ||
               !diagram->property("failureText").toString().isEmpty() || !diagram->property("canRender").toBool());
      }
    });
    return all;
  };
  // The first loop gives up after 20 seconds, so a page that doesn't finish can't hang the run;
  // the picture is then taken as it stands. The second runs half a second more from wherever the
  // first ended: settled at 1200 ms, it goes on until 1700 ms.
  QElapsedTimer waited;
  waited.start();
  while (!settled() && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The measured heights follow each load.
  const auto loaded = waited.elapsed();
  while (waited.elapsed() < loaded + 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int richBlockScreens(QQmlEngine& engine, const fs::path& output, const Grab& grab) {
  // The bar chart has two rows for each region, told apart by year, so North stacks 42 and 51 to
  // 93. The line chart marks its months as temporal to get a time axis. The pie's shares add up to
  // 100: 38 + 21 + 27 + 14.
  std::vector<RichBlockScreen> screens = {
      {"chart-bar", chartReply(R"({"title": "Sales by Region", "mark": "bar",
  "data": {"values": [
    {"region": "North", "sales": 42, "year": "2023"}, {"region": "North", "sales": 51, "year": "2024"},
    {"region": "South", "sales": 35, "year": "2023"}, {"region": "South", "sales": 38, "year": "2024"},
    {"region": "East", "sales": 28, "year": "2023"}, {"region": "East", "sales": 44, "year": "2024"},
    {"region": "West", "sales": 50, "year": "2023"}, {"region": "West", "sales": 47, "year": "2024"}]},
  "encoding": {"x": {"field": "region"}, "y": {"field": "sales", "title": "Sales"}, "color": {"field": "year"}}})")},
      {"chart-line", chartReply(R"({"mark": "line",
  "data": {"values": [
    {"month": "2024-01-01", "visits": 120}, {"month": "2024-02-01", "visits": 180},
    {"month": "2024-03-01", "visits": 160}, {"month": "2024-04-01", "visits": 240},
    {"month": "2024-05-01", "visits": 310}, {"month": "2024-06-01", "visits": 290}]},
  "encoding": {"x": {"field": "month", "type": "temporal"}, "y": {"field": "visits", "title": "Visits"}}})")},
      {"chart-pie", chartReply(R"({"title": "Energy mix", "mark": {"type": "arc"},
  "data": {"values": [{"source": "Wind", "share": 38}, {"source": "Solar", "share": 21},
    {"source": "Gas", "share": 27}, {"source": "Hydro", "share": 14}]},
  "encoding": {"theta": {"field": "share"}, "color": {"field": "source"}}})")},
  };
  // Artifacts and diagrams where the program has the web engine.
  if (QFile::exists(QStringLiteral(":/qt/qml/Orvane/Preview/Web/ArtifactWebView.qml"))) {
    // The sources are raw strings, so quotes need no escaping, but a closing parenthesis directly
    // followed by a double quote would end the string early.
    screens.push_back(
        {"artifact-svg",
         artifactReply("svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="360" height="160" viewBox="0 0 360 160">
  <rect x="10" y="10" width="340" height="140" rx="18" fill="#fde68a" stroke="#1f2937" stroke-width="3"/>
  <circle cx="80" cy="80" r="40" fill="#ef4444"/>
  <rect x="140" y="50" width="60" height="60" fill="#3b82f6"/>
  <polygon points="260,40 310,120 210,120" fill="#10b981"/>
</svg>)")});
    screens.push_back({"artifact-html", artifactReply("html", R"(<h2 style="margin:0 0 8px">Weekly plan</h2>
<ul>
  <li><b>Monday</b> read the draft</li>
  <li><b>Wednesday</b> review with the team</li>
  <li><b>Friday</b> ship it</li>
</ul>
<button onclick="this.textContent = 'Done!'">Mark done</button>)")});
    // The graph splits at a decision with labelled edges and joins again at Answer, so one picture
    // covers node shapes, labels and a merge.
    screens.push_back({"mermaid-diagram",
                       "The flow:\n\n```mermaid\ngraph LR\n  Ask[Ask a question] --> Think{Known?}\n"
                       "  Think -- yes --> Answer[Answer]\n  Think -- no --> Search[Look it up]\n"
                       "  Search --> Answer\n```\n\nThat is all."});
  }
  int failures = 0;
  for (const bool dark : {false, true}) {
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const auto& screen : screens) {
      // Handing the text over as a property avoids quoting it into the QML source below, where its
      // line breaks and quotes would need escaping. The next reply replaces it.
      engine.rootContext()->setContextProperty("screenReply", QString::fromStdString(screen.reply));
      QQmlComponent component(&engine);
      // The window follows the text: 20 + 580 + 20 gives the width of 620, and the 40 added to the
      // height is the same margin above and below. Background and MarkdownStyle both follow
      // `dark`, since this window doesn't use the application's palette.
      component.setData(QByteArray("import QtQuick\nimport Orvane.Markdown\n"
                                   "Window { width: 620; height: body.implicitHeight + 40\n"
                                   "  color: ") +
                            (dark ? "\"#1f1e1c\"" : "\"#f7f4ee\"") +
                            "\n  RichMarkdown { id: body; x: 20; y: 20; width: 580; richBlocks: true; "
                            "text: screenReply; style: MarkdownStyle { dark: " +
                            (dark ? "true" : "false") + " } }\n}\n",
                        QUrl("qrc:/screens/RichBlocks.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      if (!window) {
        std::cerr << screen.name << suffix << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      // Must come before the grab: previews are opened here, and the window's height changes with
      // them.
      settleWebViews(*window);
      if (!grab(*window, output / (screen.name + suffix))) ++failures;
    }
  }
  return failures;
}

}  // namespace richblockscreens
