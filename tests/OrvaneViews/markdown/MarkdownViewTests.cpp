/*
 * Loads the reply views as QML into a window and checks what they show, from item properties down
 * to grabbed pixels. A test usually hands a QML body and a reply text to the fixture, looks items
 * up by object name, changes a property, lets events settle and looks again. Typesetting and
 * picture loading finish later, so those are awaited with a condition. Clipboard, default locale
 * and math typesetter are shared by the whole process. Checks of typeset formulas run only where
 * MathJax is installed.
 */
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/MathTypesetter.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/design/AppearanceBridge.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include <sys/stat.h>

#include <fstream>
#include <tuple>
#include <memory>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>

#include <support/PictureFiles.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

// One of the reply views in an offscreen window 600 points wide.
class MarkdownViewTest : public ViewsTest::FreshHome {
 protected:
  // The import path and the types must be in place before a test compiles QML. Links go to a
  // recorder, so a test can see what would have been opened without starting a browser.
  MarkdownViewTest() {
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerViewTypes();
    OrvaneViews::registerMarkdownViews(engine);
    OrvaneViews::markdownSupport(engine)->setOpener([this](const QUrl& url) { opened.push_back(url); });
    engine.rootContext()->setContextProperty("replyStyle", &style);
  }

  // The views go before their window, which then releases the textures of
  // their pictures while its scene graph still exists; the picture loader's
  // thread gets a moment to let go of its part (the software renderer leaks
  // textures of image-provider pictures released after it).
  ~MarkdownViewTest() override {
    // There is no window if the test never showed one or has already reset it.
    if (!window) return;
    // childItems() returns a copy of the list, so deleting the items does not disturb the loop.
    for (auto* item : window->contentItem()->childItems()) delete item;
    window->releaseResources();
    QElapsedTimer waited;
    waited.start();
    // Waits half a second with events running, since a plain sleep would hold up whatever the
    // loader hands back to this thread.
    processEventsUntil([&] { return waited.elapsed() > 500; });
    window->releaseResources();
    settle();
    window.reset();
  }

  // processEvents() by itself does not carry out deleteLater() calls made outside an event loop.
  // Without the middle step, replaced items could still be found by the next lookup; the last pass
  // handles what the deletions set off.
  static void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // `body` is QML placed in the window, with `reply` set to `text`.
  void show(const QString& body, const QString& text) {
    // Set before the component is created, so that the bindings see the text at their first
    // evaluation.
    engine.rootContext()->setContextProperty("reply", text);
    QQmlComponent component(&engine);
    component.setData(("import QtQuick\nimport Orvane.Design\nimport Orvane.Markdown\n"
                       "Window { width: 600; height: 800; visible: true\n" +
                       body + "\n}")
                          .toUtf8(),
                      QUrl("qrc:/test/MarkdownHost.qml"));
    // The cast gives null if the QML has errors or its root is no window. The assertion then
    // leaves this function but not the calling test, for which the lookups below find nothing.
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    settle();
  }

  // The visible items of that name in the window, in drawing order.
  QList<QQuickItem*> visibleItems(const char* name, bool visibleOnly = true) const {
    // Walks depth first, a parent before its children. With visibleOnly a hidden item ends the
    // walk down its branch; passing false also reaches items that are hidden for the moment.
    QList<QQuickItem*> found;
    const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      if (visibleOnly && !item->isVisible()) return;
      if (item->objectName() == QLatin1String(name)) found << item;
      for (auto* child : item->childItems()) visit(child);
    };
    if (window) visit(window->contentItem());
    return found;
  }

  // Gives null when nothing matches, because value(0) on an empty list returns a default pointer.
  QQuickItem* named(const char* name) const { return visibleItems(name).value(0); }

  // Members are destroyed in reverse order: the window goes before the engine that made it, and
  // the engine before the style its context points to.
  OrvaneViews::MarkdownStyle style;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  std::vector<QUrl> opened;
};

TEST_F(MarkdownViewTest, LongBodiesAreChunkedOnlyWhereACutIsAllowed) {
  // 3100 + 2 + 2898 makes 6000 bytes, the most that stays in one chunk. One more letter gives 6001
  // and a cut at the blank line.
  const QString head(3100, 'a');
  show("RichMarkdown { id: body; objectName: \"body\"; width: 600; text: reply }", head + "\n\n" + QString(2898, 'b'));
  EXPECT_EQ(visibleItems("markdownChunk").size(), 1);  // 6000 bytes: one block
  auto* body = named("body");
  body->setProperty("text", head + "\n\n" + QString(2899, 'b'));
  settle();
  const auto chunks = visibleItems("markdownChunk");
  ASSERT_EQ(chunks.size(), 2);
  // A growing reply leaves the first chunk's view as it is.
  body->setProperty("text", head + "\n\n" + QString(2899, 'b') + " more");
  settle();
  // Compares item pointers: the first chunk must be the same item, not a new one with equal text.
  EXPECT_EQ(visibleItems("markdownChunk").first(), chunks.first());
  // 6001 bytes without a blank line offer no place to cut, so the chunk may exceed the limit.
  body->setProperty("text", QString(6001, 'c'));
  settle();
  EXPECT_EQ(visibleItems("markdownChunk").size(), 1);
}

TEST_F(MarkdownViewTest, DisplayFormulasStackBetweenProse) {
  // The formula splits the text into three parts, with a Markdown view before and after it.
  show("RichMarkdownBlock { id: block; objectName: \"block\"; width: 600; text: reply }", "Before\n$$\nx^2\n$$\nAfter");
  EXPECT_EQ(visibleItems("markdownView").size(), 2);
  ASSERT_EQ(visibleItems("mathBlock").size(), 1);
  // The source in monospace at 0.88 of the display size stands in until the
  // typeset picture comes.
  auto* formula = visibleItems("mathFallback", false).value(0);
  // Looked up among hidden items too, since the picture may already have taken its place. The
  // expected font is 17 x 0.88 x 0.75 = 11.22 points, where 0.75 turns pixels into points.
  ASSERT_TRUE(formula);
  EXPECT_EQ(formula->property("text").toString(), "$$x^2$$");
  EXPECT_DOUBLE_EQ(formula->property("font").value<QFont>().pointSizeF(), 17 * 0.88 * 0.75);
  // The picture can come only with MathJax installed; the rest of the test does not need it.
  // Status 1 is Image.Ready.
  if (QFileInfo::exists(QStringLiteral(ORVANE_TEST_MATHJAX_DIR "/mathjax-full/package.json"))) {
    EXPECT_TRUE(processEventsUntil([&] {
      auto* picture = named("mathImage");
      return picture && picture->property("status").toInt() == 1;
    }));
    EXPECT_TRUE(visibleItems("mathFallback").isEmpty());
  }

  // "Copy LaTeX" copies the source without its delimiters.
  auto* copyLaTeX = visibleItems("mathBlock").first()->findChild<QObject*>("copyLaTeX");
  ASSERT_TRUE(copyLaTeX);
  // Emitting the signal runs the menu entry's handler without opening the menu.
  QMetaObject::invokeMethod(copyLaTeX, "triggered");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "x^2");

  // White space between two formulas draws nothing.
  named("block")->setProperty("text", "$$a$$\n\n$$b$$");
  settle();
  EXPECT_EQ(visibleItems("markdownView").size(), 0);
  EXPECT_EQ(visibleItems("mathBlock").size(), 2);
}

TEST_F(MarkdownViewTest, InlineFormulasAreTypesetThroughTheMathPictures) {
  auto& typesetter = OrvaneViews::sharedMathTypesetter();
  // The typesetter is shared, so earlier tests may have raised its count; only the increase
  // matters.
  const int before = typesetter.typesetCount();
  show("RichMarkdown { width: 600; text: reply }", "The area is $y^3$ here.");
  if (!QFileInfo::exists(QStringLiteral(ORVANE_TEST_MATHJAX_DIR "/mathjax-full/package.json")))
    GTEST_SKIP() << "MathJax is not installed; run scripts/install-deps";
  EXPECT_TRUE(processEventsUntil([&] { return typesetter.cachedCount() > 0 && typesetter.typesetCount() > before; }));
  // Once typeset, the paragraph draws the formula's picture in text style.
  ASSERT_TRUE(processEventsUntil([&] {
    auto* paragraph = named("markdownParagraph");
    return paragraph && paragraph->property("text").toString().contains("image://orvane-math/i/15/");
  }));
  // What is drawn, with no further layout: the formula's box (between the
  // cursor places around its picture) holds ink of about the height of the
  // sentence's letters, on their line.
  settle();
  auto* paragraph = named("markdownParagraph");
  // Gives the scene x of the text cursor at a position. The picture takes up one character, so the
  // positions before and after it bound its box.
  const auto cursorX = [&](int position) {
    QRectF rect;
    QMetaObject::invokeMethod(paragraph, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
    return paragraph->mapToScene(rect.topLeft()).x();
  };
  const QImage shot = window->grabWindow();
  const QPointF top = paragraph->mapToScene(QPointF(0, 0));
  // The paragraph's top left pixel, where no ink is expected, serves as the background colour.
  const QColor paper = shot.pixelColor(top.toPoint());
  // The first and last rows with ink between two x positions.
  const auto inkRows = [&](double left, double right) {
    // A pixel counts as ink when its three channels together differ from the paper by 120 or more,
    // which drops faint smoothing at the edges. One such pixel settles a row. Both values stay -1
    // for a blank range, which the assertions below catch. Scene coordinates serve as pixel
    // positions, which holds at a device pixel ratio of 1.
    int first = -1, last = -1;
    for (int y = int(top.y()); y < int(top.y() + paragraph->height()); ++y)
      for (int x = int(left); x < int(right); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (std::abs(c.red() - paper.red()) + std::abs(c.green() - paper.green()) + std::abs(c.blue() - paper.blue()) <
            120)
          continue;
        if (first < 0) first = y;
        last = y;
        break;
      }
    return std::pair(first, last);
  };
  const auto [formulaTop, formulaBottom] = inkRows(cursorX(12), cursorX(13));  // "The area is " then the picture
  const auto [textTop, textBottom] = inkRows(cursorX(0), cursorX(3));          // "The": capitals, no descender
  ASSERT_GE(textTop, 0);
  ASSERT_GE(formulaTop, 0) << "the formula's place is blank";
  // Both rows are included: 10 to 19 is a height of 10. Letters that high allow a formula of 8 to
  // 20 pixels.
  const int formulaHeight = formulaBottom - formulaTop + 1, textHeight = textBottom - textTop + 1;
  EXPECT_GE(formulaHeight, textHeight * 0.8) << "formula " << formulaHeight << " px, letters " << textHeight;
  EXPECT_LE(formulaHeight, textHeight * 2.0) << "formula " << formulaHeight << " px, letters " << textHeight;
  // The formula must start above the foot of the letters and reach below their middle. With
  // letters in rows 10 to 19, its last row must be past 15.
  EXPECT_LT(formulaTop, textBottom);
  EXPECT_GT(formulaBottom, textTop + textHeight / 2) << "the formula stands above the line";
}

TEST_F(MarkdownViewTest, StreamingReasoningShowsItsEndUnderACountNote) {
  // The note groups digits by the default locale, hence "12,345". The setting is process-wide and
  // is put back to C at the end.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QString text;
  while (text.size() < 12345) text += "word ";
  text.truncate(12345);
  show("ReasoningText { id: r; objectName: \"reasoning\"; width: 600; text: reply; streaming: true }", text);
  auto* note = visibleItems("reasoningNote").value(0);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->property("text").toString(),
            QString::fromUtf8("\u2026 12,345 characters so far; the start is shown when it's done."));
  // Only the end of the text is shown while it streams. A tail of the full 2000 would start at
  // offset 10,345, a multiple of five and so the start of a word.
  const auto tail = visibleItems("reasoningTail").first()->property("text").toString();
  EXPECT_LE(tail.size(), 2000);
  EXPECT_TRUE(tail.startsWith("word")) << tail.left(10).toStdString();

  auto* reasoning = named("reasoning");
  // A short text needs no note even while streaming.
  reasoning->setProperty("text", QString(1500, 'x'));
  settle();
  EXPECT_TRUE(visibleItems("reasoningNote").isEmpty());
  reasoning->setProperty("streaming", false);
  settle();
  EXPECT_EQ(visibleItems("reasoningChunk").size(), 1);
  // Unlike Markdown above, reasoning is cut without a blank line. The odd byte joins the last
  // chunk instead of making a fourth.
  reasoning->setProperty("text", QString(6001, 'y'));
  settle();
  EXPECT_EQ(visibleItems("reasoningChunk").size(), 3);  // 2000, 2000 and 2001 bytes
  QLocale::setDefault(QLocale::c());
}

namespace {

// The height of what is drawn darker than mid-grey inside `item`.
int inkHeight(const QImage& picture, const QQuickItem* item) {
  // Scales the item's scene rectangle to picture pixels and clamps it to the picture. The result
  // spans the first to the last dark row, both included.
  const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  const qreal ratio = picture.devicePixelRatio();
  int top = -1, bottom = -1;
  for (int y = std::max(0, int(area.top() * ratio)); y < std::min(picture.height(), int(area.bottom() * ratio)); ++y)
    for (int x = std::max(0, int(area.left() * ratio)); x < std::min(picture.width(), int(area.right() * ratio)); ++x)
      if (qGray(picture.pixel(x, y)) < 128) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  // Without this check an item with no ink would count as one row high.
  return top < 0 ? 0 : bottom - top + 1;
}

}  // namespace

TEST_F(MarkdownViewTest, AReplyAndALabelOfOneNominalSizeDrawLettersOfOneHeight) {
  const double body = OrvaneViews::AppearanceBridge().pointSize(QStringLiteral("body"));
  // The style and the label size must be set before the views are created. The text is all
  // capitals, so its ink has one height and no descenders.
  for (const double size : {body, 24.0}) {
    SCOPED_TRACE(size);
    style.setTextSize(size);
    engine.rootContext()->setContextProperty("labelSize", size);
    show(
        "Column { MarkdownView { objectName: 'reply'; width: 600; markdown: reply; style: replyStyle }\n"
        "  Text { objectName: 'label'; text: reply; color: 'black'\n"
        "    font: { var f = Appearance.font('body'); f.pointSize = Appearance.textPoints(labelSize); return f } } }",
        "HHHH EEEE");
    const QImage picture = window->grabWindow();
    const int reply = inkHeight(picture, named("reply")), label = inkHeight(picture, named("label"));
    // Two blank items would agree perfectly at height 0; this makes sure that letters were drawn.
    EXPECT_GT(label, size * 0.5);
    // One pixel of difference is left for rounding.
    EXPECT_NEAR(reply, label, 1);
    // Views go before their window, as in the destructor, which finds no window afterwards and
    // returns early.
    for (auto* item : window->contentItem()->childItems()) delete item;
    window.reset();
  }
}

TEST_F(MarkdownViewTest, HeadingsFollowTheChatTextSize) {
  show("MarkdownView { width: 600; markdown: reply; style: replyStyle }", "# One\n\n## Two\n\nUse `x`.");
  const std::vector<std::tuple<double, double, double>> sizes{
      {15.0, 22.5, 19.5}, {18.0, 27.0, 23.4}, {20.0, 30.0, 26.0}};
  for (auto [size, one, two] : sizes) {
    // The reply is shown once, so new sizes must reach the existing views through the style. At
    // 15, heading 1 is 22.5 pixels, or 16.875 points.
    style.setTextSize(size);
    settle();
    const auto headings = visibleItems("markdownHeading");
    ASSERT_EQ(headings.size(), 2);
    // Sizes in points of the views: as pixels at 96 to the inch.
    EXPECT_DOUBLE_EQ(headings[0]->property("font").value<QFont>().pointSizeF(), one * 0.75);
    EXPECT_NEAR(headings[1]->property("font").value<QFont>().pointSizeF(), two * 0.75, 1e-9);
    const auto paragraph = visibleItems("markdownParagraph").first();
    EXPECT_DOUBLE_EQ(paragraph->property("font").value<QFont>().pointSizeF(), size * 0.75);
  }
}

TEST_F(MarkdownViewTest, TableRowsAlternateAndEveryCellHasLines) {
  show("MarkdownView { width: 600; markdown: reply; style: replyStyle }",
       "| h | i |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n| 7 | 8 |");
  const auto card = style.card();
  const auto muted = style.muted();
  const auto ink = style.ink();
  // Indexed by row with the header as 0: header and row 1 are plain, then muted and plain take
  // turns. Five rows of two columns make the ten cells.
  const std::vector<QColor> expected{card, card, muted, card, muted};
  const auto cells = visibleItems("tableCell");
  ASSERT_EQ(cells.size(), 10);
  for (auto* cell : cells) {
    const int row = cell->property("rowIndex").toInt();
    EXPECT_EQ(cell->property("color").value<QColor>(), expected.at(static_cast<std::size_t>(row))) << row;
    // The border is a grouped property, so it arrives as an object with a colour and width of its
    // own.
    auto* border = qvariant_cast<QObject*>(cell->property("border"));
    EXPECT_EQ(border->property("color").value<QColor>(), ink);
    EXPECT_EQ(border->property("width").toReal(), 1.0);
  }
}

TEST_F(MarkdownViewTest, AWideCodeLineScrollsInsideItsFrame) {
  show("MarkdownView { width: 400; markdown: reply }", "```swift\nlet x = \"" + QString(400, 'w') + "\"\n```");
  // The frame stays within the view's 400 while its content is wider, so the long line scrolls and
  // is not wrapped. The language is shown in capitals although the fence has it in small letters.
  auto* scroller = visibleItems("codeScroll").value(0);
  ASSERT_TRUE(scroller);
  EXPECT_LE(scroller->width(), 400);
  EXPECT_GT(scroller->property("contentWidth").toReal(), scroller->width());
  EXPECT_EQ(visibleItems("codeLanguage").first()->property("text").toString(), "SWIFT");
}

// The copy button's words come with a drawn symbol, never a character the
// font lacks (which drew as a box before "Copy").
TEST_F(MarkdownViewTest, TheCopyButtonDrawsItsSymbolAndOnlyLettersItsFontHas) {
  show("MarkdownView { width: 400; markdown: reply }", "```python\nprint(1)\n```");
  auto* button = named("copyCodeButton");
  ASSERT_TRUE(button);
  // Looks the label and symbol up afresh on each call, so it also works if the click replaces
  // them. Each code point is checked against the label's own font, and the symbol must be loaded
  // and have a width.
  const auto shows = [&](const QString& word, const char* symbol) {
    auto* label = named("copyCodeLabel");
    auto* painting = named("copyCodeSymbol");
    ASSERT_TRUE(label && painting);
    const QString text = label->property("text").toString();
    EXPECT_EQ(text, word);
    const QFontMetricsF metrics(label->property("font").value<QFont>());
    for (const auto c : text.toUcs4()) EXPECT_TRUE(metrics.inFontUcs4(c)) << "U+" << std::hex << c;
    EXPECT_EQ(painting->property("symbol").toString(), symbol);
    EXPECT_TRUE(painting->property("loaded").toBool());
    EXPECT_GT(painting->width(), 4);
  };
  shows("Copy", "doc.on.doc");
  QMetaObject::invokeMethod(button, "clicked");
  settle();
  shows("Copied", "checkmark");
}

TEST_F(MarkdownViewTest, AnAppearanceSwitchRecoloursCodeWithoutTokenizingAgain) {
  // A style and document of its own, without a window. The style is declared first because the
  // document keeps being used with its address.
  OrvaneViews::MarkdownStyle style;
  style.setDark(true);
  OrvaneViews::MarkdownDocument document;
  document.setStyle(&style);
  document.setMarkdown("```swift\nlet x = 1\n```");
  // Reads the blocks anew on each call, so the second check sees the recoloured text.
  const auto html = [&] { return document.blocks().first().toMap().value("html").toString(); };
  EXPECT_TRUE(html().contains("#ff9dea")) << html().toStdString();
  EXPECT_EQ(document.tokenizeCount(), 1);
  style.setDark(false);
  EXPECT_TRUE(html().contains("#a3148f")) << html().toStdString();
  // The colour changed but the count did not: the tokens from the first pass were used again.
  EXPECT_EQ(document.tokenizeCount(), 1);
}

// A reply can neither inject markup nor make anything load: its HTML shows
// as text, web pictures stay placeholders, no request reaches a local
// server, and a file link opens nothing. Local pictures that are FIFOs or
// decompression bombs give the placeholder promptly.
TEST_F(MarkdownViewTest, UntrustedRepliesLoadNothing) {
  // Port 0 lets the system choose a free one. A real listener is needed to notice a request that a
  // view makes on its own.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    // One signal can stand for several connections, so the queue is emptied and each connection
    // counted.
    while (auto* socket = server.nextPendingConnection()) {
      ++requests;
      socket->deleteLater();
    }
  });
  const QString web = QStringLiteral("http://127.0.0.1:%1/a.png").arg(server.serverPort());
  const auto fifo = home() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bomb = home() / "bomb.png";
  const auto bombBytes = TestSupport::pngBomb();
  std::ofstream(bomb, std::ios::binary)
      .write(reinterpret_cast<const char*>(bombBytes.data()), static_cast<std::streamsize>(bombBytes.size()));
  const auto good = home() / "good.png";
  const auto goodBytes = TestSupport::pngFile(4, 4);
  std::ofstream(good, std::ios::binary)
      .write(reinterpret_cast<const char*>(goodBytes.data()), static_cast<std::streamsize>(goodBytes.size()));

  // The web address appears three times: in inline HTML, as a Markdown picture and in an HTML
  // block. Only the picture may give a placeholder; with the FIFO and the bomb that makes three,
  // while good.png loads.
  const QString reply = "Say <b>x</b> and <img src=\"" + web + "\">.\n\n![pic](" + web + ")\n\n" + "<img src=\"" + web +
                        "\">\n\n[secret](file:///etc/passwd) and [site](https://example.com/x)\n\n" +
                        "![fifo](file://" + QString::fromStdString(fifo.string()) + ")\n\n![bomb](file://" +
                        QString::fromStdString(bomb.string()) + ")\n\n![good](file://" +
                        QString::fromStdString(good.string()) + ")\n";
  show("RichMarkdown { width: 600; text: reply }", reply);

  // The local pictures are refused only after an attempt to read them, so the placeholders need
  // not be there at once.
  ASSERT_TRUE(processEventsUntil([&] { return visibleItems("imagePlaceholder").size() == 3; }))
      << visibleItems("imagePlaceholder").size();
  QStringList placeholderTexts;
  for (auto* placeholder : visibleItems("imagePlaceholder"))
    placeholderTexts << placeholder->property("text").toString();
  EXPECT_EQ(placeholderTexts.filter("Web image not loaded (127.0.0.1)").size(), 1)
      << placeholderTexts.join('|').toStdString();
  ASSERT_TRUE(processEventsUntil([&] {
    const auto pictures = visibleItems("replyImage");
    return pictures.size() == 1 && pictures.first()->property("status").toInt() == 1;  // Image.Ready
  }));

  const auto paragraphs = visibleItems("markdownParagraph");
  ASSERT_GE(paragraphs.size(), 3);
  QString shown;
  for (auto* paragraph : paragraphs) {
    QString text;
    // getText() returns the characters as drawn, without markup, so a tag found in it was shown as
    // text.
    QMetaObject::invokeMethod(paragraph, "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                              Q_ARG(int, paragraph->property("length").toInt()));
    shown += text + "\n";
  }
  // Non-breaking spaces from the HTML block are turned into plain ones for the comparison.
  shown.replace(QChar(0xA0), QChar(' '));
  EXPECT_TRUE(shown.contains("Say <b>x</b> and <img src=\"" + web + "\">.")) << shown.toStdString();
  // The line feed added in the loop marks the end of a paragraph. It tells the HTML block from the
  // first sentence, where a full stop follows the tag.
  EXPECT_TRUE(shown.contains("<img src=\"" + web + "\">\n")) << shown.toStdString();

  // The file link is no link; opening it directly does nothing either.
  auto* support = OrvaneViews::markdownSupport(engine);
  EXPECT_FALSE(support->openLink("file:///etc/passwd"));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(support->openLink("https://example.com/x"));
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.com/x")});

  // Give any stray load time to reach the server.
  processEventsUntil([] { return false; });
  EXPECT_EQ(requests, 0);
}

}  // namespace

// What no line break can split (a typeset formula wider than the line) is
// cut at the text's edge: nothing is drawn past it, onto the bubble's border
// and beyond. Long inline code beside it wraps within the width.
TEST_F(MarkdownViewTest, NothingInAParagraphIsDrawnPastItsWidth) {
  QString sum;
  // Builds x_{0}+x_{1}+ and so on up to x_{39}+, closed by "y" below: far wider than 300 pixels.
  for (int k = 0; k < 40; ++k) sum += "x_{" + QString::number(k) + "}+";
  show(
      "Rectangle { width: 600; height: 800; color: 'white'\n"
      "  RichMarkdown { x: 20; width: 300; text: reply; style: replyStyle } }",
      "Take `" + QString(60, 'a') + "/" + QString(60, 'b') + "` and $" + sum + "y$ together.");
  if (!QFileInfo::exists(QStringLiteral(ORVANE_TEST_MATHJAX_DIR "/mathjax-full/package.json")))
    GTEST_SKIP() << "MathJax is not installed; run scripts/install-deps";
  ASSERT_TRUE(processEventsUntil([&] {
    auto* paragraph = named("markdownParagraph");
    return paragraph && paragraph->property("text").toString().contains("image://orvane-math/i/");
  }));
  settle();
  const QImage shot = window->grabWindow();
  int inked = 0;
  // The paragraph covers x from 20 to 320. The count starts at 321, leaving one column for
  // smoothing at the edge, and takes in any pixel that is not pure white.
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 321; x < shot.width(); ++x)
      if (shot.pixelColor(x, y) != QColor(Qt::white)) ++inked;
  EXPECT_EQ(inked, 0) << "pixels drawn right of the paragraph";
  // The formula's picture itself is drawn (up to the edge).
  int inside = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 20; x < 320; ++x)
      if (shot.pixelColor(x, y) != QColor(Qt::white)) ++inside;
  // Guards the check above, which an empty window would pass too.
  EXPECT_GT(inside, 500);
}
