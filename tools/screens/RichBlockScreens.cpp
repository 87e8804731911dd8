#include "RichBlockScreens.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace richblockscreens {

namespace fs = std::filesystem;

namespace {

struct RichBlockScreen {
  std::string name;
  std::string reply;
};

std::string chartReply(const std::string& chart) {
  return "Here is the chart you asked for.\n\n```vega-lite\n" + chart + "\n```\n\nAsk if you want another view.";
}

}  // namespace

int richBlockScreens(QQmlEngine& engine, const fs::path& output, const Grab& grab) {
  const std::vector<RichBlockScreen> screens = {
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
  int failures = 0;
  for (const bool dark : {false, true}) {
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const auto& screen : screens) {
      engine.rootContext()->setContextProperty("screenReply", QString::fromStdString(screen.reply));
      QQmlComponent component(&engine);
      component.setData(QByteArray("import QtQuick\nimport Orvane.Markdown\nimport Orvane.Markdown.Native\n"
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
      if (!grab(*window, output / (screen.name + suffix))) ++failures;
    }
  }
  return failures;
}

}  // namespace richblockscreens
