// The offline page preview in the real web engine, hosted by the file
// preview as a workspace tab shows it, beside a local HTTP server on
// 127.0.0.1 that counts every request it gets: remote pictures, style sheets
// and links never reach it, scripts do not run, pictures of the page's own
// folder show and those of another folder do not, a sibling page opens, a
// second preview shares the one request guard, and showing the same page
// again keeps the scroll position.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineUrlRequestInterceptor>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/web/OfflineHTMLPolicy.hpp>

#include "support/PictureFiles.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

namespace {

namespace fs = std::filesystem;

// Keeps one QGuiApplication alive for the whole run. GoogleTest calls SetUp before the first test
// and TearDown after the last, so the engines and windows that tests create live entirely within
// the application's lifetime.
class WebEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // are static rather than locals that die when SetUp returns.
    static int argc = 1;
    static char name[] = "OrvaneWebPreview_tests";
    static char* argv[] = {name, nullptr};
    // Has to stay ahead of the application object, because Qt WebEngine needs its process-wide
    // setup done before a QGuiApplication exists.
    OrvaneViews::OfflineHTMLPolicy::prepareProcess();
    application_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> application_;
};

// Registers during static initialization, ahead of the test run. GoogleTest takes ownership of the
// environment, so the pointer must not be deleted here; the variable exists just to make the call
// happen.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WebEngineEnvironment);

// Checks the condition before the clock: a condition that already holds returns true without
// handling any events, and one that comes true in the last round still counts. A condition that is
// always false turns this into a fixed wait with the event loop running.
bool processEventsUntil(const std::function<bool()>& done, int milliseconds = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // page can ask for it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}
// Copies by range rather than as a C string, since PNG data contains zero bytes that would cut it
// short.
std::string bytesText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Packed as red, green, blue, alpha from the highest byte down, the same layout that pixel()
// builds, so the two compare directly.
constexpr std::uint32_t red = 0xff0000ff, blue = 0x0000ffff, green = 0x00ff00ff;

// One file preview in a window of its own.
struct PreviewWindow {
  PreviewWindow(QQmlEngine& engine, conc::Executor& main, const fs::path& file)
      : model(QString::fromStdString(file.string()), true, Orvane::FilePreviewModel::Services{main, {}, {}, {}, {}}) {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\nimport Orvane.Views.Workspace\n"
        "ApplicationWindow { width: 420; height: 640; visible: true\n"
        "  FilePreview { anchors.fill: parent; preview: previewModel } }",
        QUrl("qrc:/test/PreviewHost.qml"));
    // Must come before create(), which evaluates the binding "preview: previewModel".
    engine.rootContext()->setContextProperty("previewModel", &model);
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
  }
  // The QML items point at the model, so the window goes first. Declaring the window after the
  // model gives the same order.
  ~PreviewWindow() { window.reset(); }

  // Searches depth first through the visual tree, hidden items included, and returns the first
  // match, or null when there is no match or no window.
  QQuickItem* find(const char* name) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == QLatin1String(name)) return item;
      for (auto* child : item->childItems())
        if (auto* found = walk(child)) return found;
      return nullptr;
    };
    return window ? walk(window->contentItem()) : nullptr;
  }
  QQuickItem* web() const { return find("offlineHTMLPreview"); }
  QString url() const { return web()->property("url").toUrl().toString(); }
  // The address check matters after a click on a link: the old page is still fully loaded then, so
  // waiting for "b.html" would otherwise succeed while index.html is showing. The null check comes
  // first because url() uses the view unchecked.
  bool loadedPage(const QString& fileName) const {
    auto* view = web();
    return view && !view->property("loading").toBool() && view->property("loadProgress").toInt() == 100 &&
           url().endsWith(fileName);
  }
  // The colour drawn at a point of the page.
  std::uint32_t pixel(QPointF inPage) const {
    // Takes a fresh grab per call. A finished load does not mean the page has been painted, which
    // is why tests poll shows() after loadedPage().
    const QPointF at = web()->mapToScene(inPage);
    const QImage image = window->grabWindow();
    const QRgb c = image.pixel(at.toPoint());
    // The cast comes before the shift because 255 << 24 does not fit a signed int. Pure red gives
    // 0xff0000ff.
    return (static_cast<std::uint32_t>(qRed(c)) << 24) | (qGreen(c) << 16) | (qBlue(c) << 8) | 0xff;
  }
  bool shows(QPointF inPage, std::uint32_t colour) const { return pixel(inPage) == colour; }
  void click(QPointF inPage) {
    const QPoint at = web()->mapToScene(inPage).toPoint();
    QTest::mouseMove(window.get(), at);
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, at);
  }
  void scrollDown(QPointF inPage) {
    const QPointF at = web()->mapToScene(inPage);
    // An angle delta of -480 is four wheel notches of 120, downwards. The event is delivered at
    // once but the page scrolls later, so callers wait for scrolledTo() to change.
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -480), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window.get(), &wheel);
  }
  double scrolledTo() const { return web()->property("scrollPosition").toPointF().y(); }

  OrvaneViews::FilePreviewViewModel model;
  std::unique_ptr<QQuickWindow> window;
};

class OfflineHTMLPreview : public ::testing::Test {
 protected:
  // Types and the import path must be known to the engine before a PreviewWindow compiles its QML.
  OfflineHTMLPreview() {
    OrvaneViews::registerViewTypes();
    OrvaneViews::registerMarkdownViews(engine);
    engine.addImportPath(OrvaneViews::qmlImportPath);
  }

  TestSupport::TempDirectory folder;
  testsupport::TestHub hub;
  OrvaneViews::QtMainExecutor main;
  QQmlEngine engine;
};

TEST_F(OfflineHTMLPreview, APageShowsOnlyItsOwnFolderAndNeverReachesTheNetwork) {
  const fs::path site = folder.path() / "site";
  // The remote picture really exists on the server, so a request that got through could draw blue
  // instead of merely failing.
  hub.setFile("r", "main", "blue.png", bytesText(TestSupport::pngFile(8, 8, blue)));
  const std::string remote = hub.baseURL();
  writeBytes(site / "red.png", TestSupport::pngFile(8, 8, red));
  writeBytes(folder.path() / "outside" / "green.png", TestSupport::pngFile(8, 8, green));
  // Links on top, then three pictures: the page's own, a remote one and one
  // from another folder; a script that would rename the page; a long body.
  const std::string head =
      "<style>body{margin:0;background:#fff} a,img{display:block;width:200px} a{height:40px}"
      " .tall{height:4000px}</style>";
  // The fixed heights place the sample points: the links fill y 0 to 40 and 40 to 80, the pictures
  // 80 to 180, 180 to 280 and 280 to 380. Clicks at 20 and 60 hit the links, and pixels at 130,
  // 230 and 330 fall inside the pictures.
  writeText(site / "index.html", "<html><head><title>Static</title>" + head + "<link rel=stylesheet href='" + remote +
                                     "/style.css'></head><body>"
                                     "<a href='" +
                                     remote +
                                     "/page.html' style='background:#ff0'>web</a>"
                                     "<a href='b.html' style='background:#0ff'>sibling</a>"
                                     "<img src='red.png' height=100><img src='" +
                                     remote + "/r/resolve/main/blue.png' height=100><img src='file://" +
                                     (folder.path() / "outside" / "green.png").string() +
                                     "' height=100>"
                                     "<script>document.title='Changed'; new Image().src='" +
                                     remote + "/from-script.png';</script><div class=tall></div></body></html>");
  writeText(site / "b.html", "<html><head><title>B</title>" + head + "</head><body><img src='red.png' height=100>" +
                                 "<div class=tall></div></body></html>");

  PreviewWindow preview(engine, main, site / "index.html");
  ASSERT_TRUE(preview.window);
  ASSERT_TRUE(processEventsUntil([&] { return preview.loadedPage("index.html"); }));
  EXPECT_FALSE(preview.find("fileEditor"));  // the page, not its source
  // The script would have set the title to "Changed", so the original title shows that it did not
  // run.
  EXPECT_EQ(preview.web()->property("title").toString(), "Static");
  // Waiting for the page's own picture first proves that painting has happened; without it the two
  // checks below would pass on a blank page.
  ASSERT_TRUE(processEventsUntil([&] { return preview.shows({100, 130}, red); }));
  EXPECT_NE(preview.pixel({100, 230}), blue);
  EXPECT_NE(preview.pixel({100, 330}), green);

  // A link to a web address does nothing; one to a sibling page opens it.
  preview.click({100, 20});
  // There is no event to wait for when nothing should happen, so this gives a wrong navigation 800
  // ms to show itself.
  processEventsUntil([] { return false; }, 800);
  EXPECT_TRUE(preview.url().endsWith("index.html"));
  preview.click({100, 60});
  ASSERT_TRUE(processEventsUntil([&] { return preview.loadedPage("b.html"); }));
  EXPECT_EQ(preview.web()->property("title").toString(), "B");

  // Showing the preview's page again does not reload: the sibling page stays
  // where it was scrolled to.
  ASSERT_TRUE(processEventsUntil([&] { return preview.shows({100, 50}, red); }));
  preview.scrollDown({100, 200});
  ASSERT_TRUE(processEventsUntil([&] { return preview.scrolledTo() > 0; }));
  const double scrolled = preview.scrolledTo();
  // Created after the sibling page has loaded, so it counts just the loads caused by the two
  // requests below.
  QSignalSpy loads(preview.web(), SIGNAL(loadingChanged(QWebEngineLoadingInfo)));
  // Asks for the original page in both ways, by calling show and by setting pageURL, while the
  // view is on b.html. A reload would raise the count, change the address or lose the scroll
  // position.
  QMetaObject::invokeMethod(preview.web(), "show", Q_ARG(QVariant, QVariant(preview.model.fileURL())));
  preview.web()->setProperty("pageURL", preview.model.fileURL());
  processEventsUntil([] { return false; }, 800);
  EXPECT_EQ(loads.count(), 0);
  EXPECT_TRUE(preview.url().endsWith("b.html"));
  EXPECT_EQ(preview.scrolledTo(), scrolled);

  // Checked last so that it covers the style sheet, the picture, the script's picture and the
  // clicked link together.
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(OfflineHTMLPreview, ASecondPreviewSharesTheOneRequestGuard) {
  for (const char* name : {"one", "two"}) {
    writeBytes(folder.path() / name / "red.png", TestSupport::pngFile(8, 8, red));
    writeText(folder.path() / name / "page.html",
              "<html><body style='margin:0'><img src='red.png' style='display:block' width=100 height=100>"
              "<img src='" +
                  hub.baseURL() + "/x.png'></body></html>");
  }
  PreviewWindow first(engine, main, folder.path() / "one" / "page.html");
  ASSERT_TRUE(processEventsUntil([&] { return first.loadedPage("page.html") && first.shows({50, 50}, red); }));
  // The counter is static and may already include requests from an earlier test, so the second
  // preview is judged by growth over this value, not by a fixed number.
  const int judged = OrvaneViews::OfflineHTMLPolicy::requestsJudged();
  EXPECT_GT(judged, 0);
  const auto* guard = &OrvaneViews::OfflineHTMLPolicy::interceptor();

  PreviewWindow second(engine, main, folder.path() / "two" / "page.html");
  // The first preview is still open here, so the second page's picture must be let through from
  // its own folder while both are in use.
  ASSERT_TRUE(processEventsUntil([&] { return second.loadedPage("page.html") && second.shows({50, 50}, red); }));
  EXPECT_GT(OrvaneViews::OfflineHTMLPolicy::requestsJudged(), judged);
  // Compares addresses: the same object must serve both previews, not an equal copy.
  EXPECT_EQ(&OrvaneViews::OfflineHTMLPolicy::interceptor(), guard);
  EXPECT_EQ(guard->objectName(), "orvane-file-preview-v1");
  EXPECT_EQ(hub.requestCount(), 0u);
}

}  // namespace
