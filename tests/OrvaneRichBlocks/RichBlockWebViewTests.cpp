// The web views of a reply's rich blocks in the real web engine: HTML and
// SVG artifacts drawn in their sealed previews with their measured heights,
// nothing an artifact does (a link, a form, a script moving the page or
// opening a window, pictures and fetches) reaching a server on 127.0.0.1, the
// page server answering only the preview address, and Mermaid diagrams drawn
// with their reported heights, their errors and their refused navigations.
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>
#include <Orvane/Views/rich/ArtifactPreviewModel.hpp>
#include <Orvane/Views/rich/MermaidDiagramModel.hpp>
#include <Orvane/Views/rich/MermaidLibrary.hpp>
#include <Orvane/Views/web/RichBlockWeb.hpp>

#include <gtest/gtest.h>

#include "ReplyWindowTest.hpp"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWebEngineProfile>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <OrvaneCore/richtext/ArtifactKind.hpp>

#include "support/TestHub.hpp"

namespace {

using RichBlocksTest::eventsFor;
using RichBlocksTest::eventsUntil;

// How many pixels of the window's picture inside `item` are near `colour`.
int webPixelsOf(QQuickWindow& window, QQuickItem* item, const QColor& colour) {
  return RichBlocksTest::pixelsOf(window.grabWindow(), item, colour);
}

std::string fence(const std::string& word, const std::string& body) { return "```" + word + "\n" + body + "\n```"; }

// A reply drawn by the reply view with rich blocks, in an offscreen window.
class RichBlockWebViews : public RichBlocksTest::ReplyWindowTest {
 protected:
  // The reply alone in a tall window, or in a short window's scrolling
  // transcript ("transcript").
  void show(const std::string& reply, bool inTranscript = false) {
    const QByteArray markdown =
        "RichMarkdown { id: shown; x: 10; y: 10; width: 600; text: reply; style: replyStyle; richBlocks: true }";
    showIn(reply, inTranscript ? "import QtQuick\nimport Orvane.Markdown\n"
                                 "Window { width: 640; height: 500; visible: true; color: \"white\"\n"
                                 "Flickable { objectName: \"transcript\"; anchors.fill: parent;"
                                 " contentHeight: shown.height + 20\n" +
                                     markdown + "\n}\n}"
                               : "import QtQuick\nimport Orvane.Markdown\n"
                                 "Window { width: 640; height: 900; visible: true; color: \"white\"\n" +
                                     markdown + "\n}");
  }

  static QObject* modelOf(QQuickItem* card, const char* property) {
    return card ? card->property(property).value<QObject*>() : nullptr;
  }
  static double number(QObject* object, const char* property) { return object->property(property).toDouble(); }
  static bool loaded(QQuickItem* web) {
    return web && !web->property("loading").toBool() && web->property("loadProgress").toInt() == 100;
  }
};

const QColor red(255, 0, 0), blue(0, 0, 255);

TEST_F(RichBlockWebViews, SvgAndHtmlArtifactsAreDrawnAtTheirMeasuredHeights) {
  const std::string svg = R"(<?xml version="1.0"?>
<!-- a red band -->
<svg xmlns="http://www.w3.org/2000/svg" width="300" height="100"><rect width="300" height="100" fill="#ff0000"/></svg>)";
  const std::string html = "<div style=\"width:300px;height:360px;background:#0000ff\"></div>\n<div></div>";
  show("A drawing:\n\n" + fence("svg", svg) + "\n\nAnd a page:\n\n" + fence("html", html));
  const auto cards = allNamed("artifactCard");
  ASSERT_EQ(cards.size(), 2u);
  auto* picture = modelOf(cards[0], "preview");
  auto* page = modelOf(cards[1], "preview");
  ASSERT_TRUE(picture && page);

  // The SVG opens as its picture at 160 points, then takes its drawn height:
  // the 100-point band on its text line inside the 8-point padding.
  EXPECT_TRUE(named("artifactWebView", cards[0]));
  ASSERT_TRUE(eventsUntil([&] { return number(picture, "previewHeight") != 160; }));
  EXPECT_GE(number(picture, "previewHeight"), 116);
  EXPECT_LE(number(picture, "previewHeight"), 130);
  ASSERT_TRUE(eventsUntil([&] { return webPixelsOf(*window, named("artifactWebView", cards[0]), red) > 20000; }));

  // Another source in the same view loads its document; the same one again
  // loads nothing.
  auto* svgView = named("artifactWebView", cards[0]);
  OrvaneViews::ArtifactPreviewModel bluePicture(
      OrvaneCore::ArtifactKind::svg,
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="100"><rect width="300" height="100" fill="#0000ff"/></svg>)");
  svgView->setProperty("preview", QVariant::fromValue<QObject*>(&bluePicture));
  ASSERT_TRUE(eventsUntil([&] { return webPixelsOf(*window, svgView, blue) > 20000; }));
  EXPECT_EQ(webPixelsOf(*window, svgView, red), 0);
  QSignalSpy loads(svgView, SIGNAL(loadingChanged(QWebEngineLoadingInfo)));
  QMetaObject::invokeMethod(svgView, "loadIfNeeded");
  eventsFor(300);
  EXPECT_EQ(loads.count(), 0);

  // The HTML page opens on its code; its preview starts at 320 and then
  // measures the page: the 360-point box in 12-point margins.
  EXPECT_FALSE(named("artifactWebView", cards[1]));
  EXPECT_TRUE(named("artifactCode", cards[1]));
  auto* toggle = named("richBlockToggle", cards[1]);
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->property("text").toString(), "Show Preview");
  click(toggle);
  ASSERT_TRUE(named("artifactWebView", cards[1]));
  EXPECT_EQ(number(page, "previewHeight"), 320);
  ASSERT_TRUE(eventsUntil([&] { return number(page, "previewHeight") != 320; }));
  EXPECT_EQ(number(page, "previewHeight"), 384);
  ASSERT_TRUE(eventsUntil([&] { return webPixelsOf(*window, named("artifactWebView", cards[1]), blue) > 50000; }));
  EXPECT_EQ(toggle->property("text").toString(), "Show Code");
  QQmlExpression label(qmlContext(named("artifactPreviewFrame", cards[1])), named("artifactPreviewFrame", cards[1]),
                       "Accessible.name");
  EXPECT_EQ(label.evaluate().toString().toStdString(), "Web page preview. Use Show Code to read it as text.");

  // Its code view shows the whole fence; Copy takes the inner lines only.
  click(toggle);
  auto* code = named("artifactCode", cards[1]);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->property("markdown").toString().toStdString(), fence("html", html));
  QGuiApplication::clipboard()->setText("before");
  click(named("copyCodeButton", cards[1]));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), html);
}

// A wheel turn over a preview scrolls the transcript around it (the page is
// shown whole and never scrolls itself), while a click still reaches the page.
TEST_F(RichBlockWebViews, TheWheelOverAPreviewScrollsTheTranscriptAndClicksReachThePage) {
  const std::string html =
      "<body style=\"margin:0;background:#0000ff\" onclick=\"document.body.style.background='#00ff00'\">\n"
      "<div style=\"height:300px\"></div>\n</body>";
  std::string after;
  for (int i = 0; i < 40; ++i) after += "\n\nA paragraph after the page, line " + std::to_string(i) + ".";
  show(fence("html", html) + after, true);
  auto* transcript = named("transcript");
  ASSERT_TRUE(transcript);
  ASSERT_GT(transcript->property("contentHeight").toDouble(), 2 * transcript->height());
  const auto cards = allNamed("artifactCard");
  ASSERT_EQ(cards.size(), 1u);
  auto* page = modelOf(cards[0], "preview");
  click(named("richBlockToggle", cards[0]));
  auto* view = named("artifactWebView", cards[0]);
  ASSERT_TRUE(view && page);
  ASSERT_TRUE(eventsUntil([&] { return number(page, "previewHeight") != 320; }));
  ASSERT_TRUE(eventsUntil([&] { return webPixelsOf(*window, view, blue) > 20000; }));

  const QPointF centre = view->mapToScene(QPointF(view->width() / 2, 60));
  QWheelEvent turn(centre, window->mapToGlobal(centre), {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                   false, Qt::MouseEventNotSynthesized, QPointingDevice::primaryPointingDevice());
  // A real turn carries its time; the list works out its speed from it.
  turn.setTimestamp(static_cast<ulong>(QDateTime::currentMSecsSinceEpoch()));
  QGuiApplication::sendEvent(window.get(), &turn);
  EXPECT_TRUE(eventsUntil([&] { return transcript->property("contentY").toDouble() > 10; }, 5000))
      << "the wheel over the page did not scroll the transcript";

  eventsUntil([&] { return !transcript->property("moving").toBool(); }, 5000);
  transcript->setProperty("contentY", 0);
  eventsFor(100);
  click(view, {view->width() / 2, 20});
  EXPECT_TRUE(eventsUntil([&] { return webPixelsOf(*window, view, QColor(0, 255, 0)) > 20000; }))
      << "the click did not reach the page";
}

TEST_F(RichBlockWebViews, NothingAnArtifactDoesReachesTheNetwork) {
  testsupport::TestHub hub;
  const std::string web = hub.baseURL();
  // A link over the top, a form with its button, a picture and a style sheet
  // from the server, a picture from the preview address with a file name,
  // and a script that fetches, opens a window and moves the page.
  const std::string html =
      "<!doctype html>\n<html><head><title>Sealed</title>"
      "<link rel=stylesheet href='" +
      web +
      "/style.css'>"
      "<style>body{margin:0} a,button{display:block;width:400px;height:60px}</style></head>"
      "<body><a id=link href='" +
      web +
      "/link' style='background:#ff0000'>web</a>"
      "<form action='" +
      web +
      "/form' method=post><input type=hidden name=a value=b>"
      "<button id=send style='background:#0000ff'>Send</button></form>"
      "<img src='" +
      web +
      "/picture.png'>"
      "<img id=own src='orvane-artifact://preview/picture.png' "
      "onerror=\"document.title = 'missing'\">"
      "<script>fetch('" +
      web +
      "/fetch').catch(() => {});"
      "window.open('" +
      web +
      "/window');"
      "setTimeout(() => { location.href = '" +
      web +
      "/moved'; }, 50);</script>"
      "</body></html>";
  show(fence("html", html));
  auto* card = named("artifactCard");
  ASSERT_TRUE(card);
  click(named("richBlockToggle", card));
  auto* view = named("artifactWebView", card);
  ASSERT_TRUE(view);
  ASSERT_TRUE(eventsUntil([&] { return loaded(view) && webPixelsOf(*window, view, red) > 10000; }));
  // The own-address picture failed as missing; the page stayed where it was.
  ASSERT_TRUE(eventsUntil([&] { return view->property("title").toString() == "missing"; }));
  eventsFor(300);
  click(view, {200, 30});  // the link
  click(view, {200, 90});  // the form's button
  eventsFor(1000);
  EXPECT_EQ(view->property("url").toUrl().toString(), "orvane-artifact://preview/");
  EXPECT_GT(webPixelsOf(*window, view, red), 10000);
  EXPECT_EQ(named("artifactFailure", card), nullptr);
  EXPECT_EQ(hub.requestCount(), 0u);

  // The page's process ends (killed by its own PID: a child of this test):
  // the reason shows above the code, without the toggle.
  const auto pid = view->property("renderProcessPid").toLongLong();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventsUntil([&] { return named("artifactFailure", card) != nullptr; }));
  EXPECT_EQ(named("artifactFailure", card)->property("text").toString().toStdString(),
            "The preview couldn't be shown: the preview stopped unexpectedly");
  EXPECT_FALSE(named("richBlockToggle", card));
  EXPECT_FALSE(named("artifactWebView", card));
  EXPECT_TRUE(named("artifactCode", card));
}

TEST_F(RichBlockWebViews, ThePageServerAnswersOnlyThePreviewAddress) {
  // A bare view whose profile has the page server but no request guard, so
  // that every address reaches the server.
  OrvaneViews::ArtifactPreviewModel preview(OrvaneCore::ArtifactKind::html, "<p>Served</p>\n<title>Served</title>");
  engine.rootContext()->setContextProperty("servedPreview", &preview);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtWebEngine\nimport Orvane.Preview.Web\n"
      "Window { width: 300; height: 200; visible: true\n"
      "  property alias server: server\n  property alias view: view\n"
      "  ArtifactPageServer { id: server; preview: servedPreview }\n"
      "  WebEngineView { id: view; anchors.fill: parent; property var failed: ''\n"
      "    profile: WebEngineProfile { offTheRecord: true }\n"
      "    onLoadingChanged: info => { if (info.status === WebEngineView.LoadFailedStatus) "
      "failed = info.url + ' ' + info.errorCode } } }",
      QUrl("qrc:/test/BareServer.qml"));
  window.reset(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  auto* view = window->property("view").value<QQuickItem*>();
  auto* server = window->property("server").value<OrvaneViews::ArtifactPageServer*>();
  auto* profile = view->property("profile").value<QQuickWebEngineProfile*>();
  ASSERT_TRUE(view && server && profile);
  profile->installUrlSchemeHandler("orvane-artifact", server);
  ASSERT_TRUE(server->loadIfNeeded());
  EXPECT_FALSE(server->loadIfNeeded());  // the same source loads nothing again

  view->setProperty("url", QUrl("orvane-artifact://preview/index.html"));
  ASSERT_TRUE(eventsUntil([&] { return !view->property("failed").toString().isEmpty(); }));
  // ERR_FILE_NOT_FOUND
  EXPECT_EQ(view->property("failed").toString(), "orvane-artifact://preview/index.html -6");
  view->setProperty("url", QUrl("orvane-artifact://preview/"));
  ASSERT_TRUE(eventsUntil([&] { return view->property("title").toString() == "Served"; }));
}

TEST_F(RichBlockWebViews, MermaidDiagramsAreDrawnAndReportTheirHeights) {
  if (!OrvaneViews::mermaidLibrary())
    GTEST_SKIP() << "the diagram library is not installed (scripts/install-deps puts it into build/mermaid)";
  testsupport::TestHub hub;
  show(fence("mermaid", "graph TD\n  Start --> Middle\n  Middle --> End") + "\n\nBroken:\n\n" +
       fence("mermaid", "graph TD\n  A --> ((("));
  const auto cards = allNamed("mermaidCard");
  ASSERT_EQ(cards.size(), 2u);
  auto* diagram = modelOf(cards[0], "diagram");
  auto* broken = modelOf(cards[1], "diagram");
  ASSERT_TRUE(diagram && broken);
  EXPECT_TRUE(diagram->property("canRender").toBool());
  EXPECT_EQ(number(diagram, "drawingHeight"), 120);

  // Drawn: three boxes one above the other, taller than the first guess.
  ASSERT_TRUE(eventsUntil([&] { return number(diagram, "drawingHeight") != 120; }));
  EXPECT_GT(number(diagram, "drawingHeight"), 150);
  EXPECT_LT(number(diagram, "drawingHeight"), 600);
  auto* view = named("mermaidWebView", cards[0]);
  ASSERT_TRUE(view);
  ASSERT_TRUE(eventsUntil([&] { return webPixelsOf(*window, view, QColor(0x33, 0x33, 0x33)) > 50; }));

  // The broken one shows its error above its text, without the toggle.
  ASSERT_TRUE(eventsUntil([&] { return !broken->property("failureText").toString().isEmpty(); }));
  EXPECT_TRUE(broken->property("failureText").toString().startsWith("This diagram couldn't be drawn: "));
  EXPECT_FALSE(named("richBlockToggle", cards[1]));
  EXPECT_FALSE(named("mermaidWebView", cards[1]));
  ASSERT_TRUE(named("mermaidSourceText", cards[1]));
  EXPECT_TRUE(named("mermaidSourceText", cards[1])->property("text").toString().contains("((("));

  // A link the page follows, a move by script and a window are refused; the
  // drawing stays.
  const QString web = QString::fromStdString(hub.baseURL());
  QMetaObject::invokeMethod(
      view, "runJavaScript",
      Q_ARG(QString, "const a = document.createElement('a'); a.href = '" + web +
                         "/link'; document.body.appendChild(a); a.click();"
                         "window.open('" +
                         web + "/window'); setTimeout(() => { location.href = '" + web + "/moved'; }, 50);"));
  // Another address under the library's scheme, which the page's policy
  // would let a script come from, is refused (by the request guard, and the
  // library's server would fail it as missing).
  QMetaObject::invokeMethod(view, "runJavaScript",
                            Q_ARG(QString,
                                  "const s = document.createElement('script');"
                                  "s.src = 'orvane-res://mermaid/other.js';"
                                  "s.onerror = () => { document.title = 'refused'; };"
                                  "s.onload = () => { document.title = 'loaded'; };"
                                  "document.head.appendChild(s);"));
  eventsUntil([&] { return view->property("title").toString() == "refused"; }, 5000);
  EXPECT_EQ(view->property("title").toString(), "refused");
  eventsFor(1500);
  EXPECT_FALSE(view->property("url").toUrl().toString().startsWith("http"));
  EXPECT_GT(webPixelsOf(*window, view, QColor(0x33, 0x33, 0x33)), 50);
  EXPECT_TRUE(broken->property("failureText").toString().size() > 0);
  EXPECT_TRUE(diagram->property("failureText").toString().isEmpty());
  EXPECT_EQ(hub.requestCount(), 0u);

  // Its source and back: a fresh view draws again.
  auto* toggle = named("richBlockToggle", cards[0]);
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->property("text").toString(), "Show Source");
  click(toggle);
  EXPECT_FALSE(named("mermaidWebView", cards[0]));
  EXPECT_TRUE(named("mermaidSourceText", cards[0]));
  click(named("richBlockToggle", cards[0]));
  auto* again = named("mermaidWebView", cards[0]);
  ASSERT_TRUE(again);
  ASSERT_TRUE(eventsUntil([&] { return webPixelsOf(*window, again, QColor(0x33, 0x33, 0x33)) > 50; }));

  // Dark mode loads the page once more, in the dark theme; the same look
  // again loads nothing.
  QSignalSpy loads(again, SIGNAL(loadingChanged(QWebEngineLoadingInfo)));
  style.setDark(true);
  ASSERT_TRUE(eventsUntil([&] { return loads.count() >= 2 && loaded(again); }));
  const auto darkLoads = loads.count();
  style.setDark(true);
  eventsFor(300);
  EXPECT_EQ(loads.count(), darkLoads);
  const QString page = QUrl::fromPercentEncoding(again->property("url").toUrl().toEncoded());
  EXPECT_TRUE(page.contains("theme: \"dark\"")) << page.left(400).toStdString();
}

}  // namespace
