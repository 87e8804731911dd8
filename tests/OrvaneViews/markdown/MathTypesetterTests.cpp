/*
 * Runs formulas through a MathTypesetter and a helper process, and checks what is kept, what is
 * refused and how failures end. The asynchronous callback is turned into a plain return value by
 * running the event loop until it has fired. The tests differ mainly in their options: the real
 * helper, a shell wrapper that hangs once, or a program path that does not exist.
 */
#include <Orvane/Views/markdown/MathTypesetter.hpp>

#include <QElapsedTimer>
#include <QFileInfo>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneViews::MathTypesetter;

// Formulas typeset by the real MathJax helper (installed into the build
// folder by scripts/install-deps).
class MathTypesetterTest : public ViewsTest::FreshHome {
 protected:
  static MathTypesetter::Options realHelper() {
    MathTypesetter::Options options;
    options.modulesFolder = QStringLiteral(ORVANE_TEST_MATHJAX_DIR);
    return options;
  }

  // The result of one formula, waited for.
  static std::optional<QByteArray> typesetNow(MathTypesetter& typesetter, const QString& latex, bool display,
                                              double size) {
    // A separate flag is needed because an empty result is a valid answer: it means the formula
    // could not be typeset, not that the callback is still due.
    bool done = false;
    std::optional<QByteArray> result;
    typesetter.typeset(latex, display, size, [&](std::optional<QByteArray> svg) {
      result = std::move(svg);
      done = true;
    });
    EXPECT_TRUE(processEventsUntil([&] { return done; })) << latex.toStdString();
    return result;
  }

  void SetUp() override {
    if (!QFileInfo::exists(QStringLiteral(ORVANE_TEST_MATHJAX_DIR "/mathjax-full/package.json")))
      GTEST_SKIP() << "MathJax is not installed; run scripts/install-deps";
  }
};

TEST_F(MathTypesetterTest, EachStyleAndSizeIsTypesetOnceAndDrawnInAnyColour) {
  MathTypesetter typesetter(realHelper());
  const auto inline15 = typesetNow(typesetter, "x^2", false, 15);
  ASSERT_TRUE(inline15);
  EXPECT_TRUE(inline15->startsWith("<svg")) << inline15->left(80).toStdString();
  ASSERT_TRUE(typesetNow(typesetter, "x^2", true, 17));
  // One entry for inline at 15 and one for display at 17.
  EXPECT_EQ(typesetter.cachedCount(), 2);
  // The key is the style letter, the size with one decimal, a bar and then the source, so 15
  // becomes "15.0".
  EXPECT_EQ(MathTypesetter::cacheKey(false, 15, "x^2"), "i15.0|x^2");
  EXPECT_EQ(MathTypesetter::cacheKey(true, 17.5, "x"), "d17.5|x");
  // The same key as the first request, so the count of typeset formulas stays at 2.
  EXPECT_EQ(typesetNow(typesetter, "x^2", false, 15), inline15);
  EXPECT_EQ(typesetter.typesetCount(), 2);

  // A switch of appearance draws the kept SVG in the other colour.
  const QColor dark(0xF2, 0xEE, 0xE3), light(0x12, 0x0F, 0x0B);
  for (const auto& colour : {dark, light}) {
    // One pixel of exactly the asked colour is enough; smoothed edges may blend with the
    // background.
    const QImage image = OrvaneViews::drawnMath(*inline15, colour);
    ASSERT_FALSE(image.isNull());
    bool found = false;
    for (int y = 0; y < image.height() && !found; ++y)
      for (int x = 0; x < image.width() && !found; ++x) found = image.pixelColor(x, y) == colour;
    EXPECT_TRUE(found) << colour.name().toStdString();
  }
  EXPECT_EQ(typesetter.typesetCount(), 2);
}

TEST_F(MathTypesetterTest, ErrorsAndLongSourcesGiveNothing) {
  MathTypesetter typesetter(realHelper());
  EXPECT_FALSE(typesetNow(typesetter, "\\frac{a", true, 15));
  EXPECT_FALSE(typesetNow(typesetter, "\\notacommand x", false, 15));
  // A run of 4001 letters is valid LaTeX, so the length alone makes this one fail.
  EXPECT_FALSE(typesetNow(typesetter, QString(4001, 'x'), false, 15));
  // The source stands in: monospaced, between dollar signs.
  const QImage source = OrvaneViews::mathSourceImage("a\nb", true, 15, Qt::black);
  EXPECT_GT(source.width(), 10);
  EXPECT_GT(source.height(), 5);
}

TEST_F(MathTypesetterTest, AHangingHelperIsStoppedAfterTwoSecondsAndTheNextFormulaStillTypesets) {
  // The first start hangs without answering; the next one is the real helper.
  const QString marker = QString::fromStdString((home() / "started-once").string());
  MathTypesetter::Options options = realHelper();
  options.program = QStringLiteral("/bin/sh");
  // With "sh -c", the first argument after the script is $0, here the marker path, and the next is
  // $1, the helper script. The first start finds no marker, creates it and sleeps; later starts
  // find it and become node.
  options.arguments = {QStringLiteral("-c"),
                       QStringLiteral("if [ -e \"$0\" ]; then exec node -e \"$1\"; fi; : > \"$0\"; exec sleep 60"),
                       marker, MathTypesetter::helperScript()};
  MathTypesetter typesetter(options);
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(typesetNow(typesetter, "a", false, 15));
  // The limit is a coarse timer, which may fire up to a twentieth early.
  EXPECT_GE(timer.elapsed(), 1800);
  // Far below the 60 seconds of sleep, so passing means the helper was not waited out.
  EXPECT_LT(timer.elapsed(), 4500);
  EXPECT_TRUE(typesetNow(typesetter, "b", false, 15));
}

TEST_F(MathTypesetterTest, WithoutNodeEveryFormulaShowsItsSourceAndOneLineIsLogged) {
  MathTypesetter::Options options = realHelper();
  options.program = QStringLiteral("/nonexistent/node");
  QStringList logged;
  options.log = [&](const QString& line) { logged << line; };
  MathTypesetter typesetter(options);
  for (const char* latex : {"a", "b", "c"}) EXPECT_FALSE(typesetNow(typesetter, latex, false, 15));
  // Three formulas fail, yet the missing program is reported once.
  EXPECT_EQ(logged.size(), 1) << logged.join('|').toStdString();
  EXPECT_EQ(typesetter.typesetCount(), 0);
}

}  // namespace
