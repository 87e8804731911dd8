// The design system's QML pieces in offscreen windows: geometry and colours
// read from the items, in light, dark and high contrast, at other interface
// scales and with reduced motion.
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/design/DisplayFont.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using Orvane::AppearanceModel;
using OrvaneCore::AppearanceChoice;
using OrvaneCore::ThemePalette;

// The RGB code of a colour property.
unsigned designCode(const QObject* object, const char* property) {
  // The mask drops the alpha byte, so a see-through colour compares like a solid one; tests that
  // care about transparency read the alpha themselves. A property that does not exist reads as 0,
  // the code of black.
  return object->property(property).value<QColor>().rgb() & 0xFFFFFFu;
}

// A property that does not exist also reads as 0, so a name passed here has to match the QML
// exactly, above all where 0 is the expected value.
double designReal(const QObject* object, const char* property) { return object->property(property).toDouble(); }

// The strongest contrast against `against` of any pixel of `picture` in `box`.
double strongestContrast(const QImage& picture, QRect box, QColor against) {
  // 1 is the lowest contrast ratio there is, the one of a colour against itself, so an empty box
  // gives 1. QRect's bottom and right are the last pixels inside it, hence the inclusive loops.
  double best = 1;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      best = std::max(best, ViewsTest::contrastRatio(picture.pixelColor(x, y), against));
  return best;
}

// How many pixels of `picture` in `box` are within a small distance of `colour`.
int pixelsOf(const QImage& picture, QRect box, QColor colour) {
  // The distance is the sum of the three channel differences and must stay under 24. For the
  // accent (252, 207, 40), a pixel of (245, 200, 45) is 7 + 7 + 5 = 19 away and counts, while
  // blended edge pixels soon fall outside.
  int count = 0;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) <
          24)
        ++count;
    }
  return count;
}

// A font's size in the views' points.
double designFontSize(const QFont& font) { return font.pointSizeF() * 96.0 / 72.0; }

// Gives each test its own engine and window, while the appearance model is shared with the whole
// process. A test usually calls show, finds items by object name, changes the model or an item,
// and waits for the result with processEventsUntil where it is animated or laid out later.
class DesignViewTest : public ViewsTest::FreshHome {
 protected:
  DesignViewTest() {
    // The types and the import path must be in place before the first component is compiled, or
    // the imports in show would not resolve. The light look makes the starting colours independent
    // of the machine's setting.
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    setLook(AppearanceChoice::light, false);
  }
  ~DesignViewTest() override {
    // The window goes before the settings are put back, so the changes below do not restyle items
    // that are about to disappear.
    window.reset();
    // Textures of the closed window go with the objects deleted later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The model outlives the test, so what the tests change is put back to fixed values here:
    // motion, scale, accent and look. A test that changes another setting has to restore it as
    // well.
    model.setReduceMotion(false);
    model.setInterfaceScale(OrvaneCore::InterfaceScale::standard());
    model.setAccent(OrvaneCore::AccentChoice::yellow);
    setLook(AppearanceChoice::system, false);
  }

  // Both values are set before the look is applied, so the application's window palette is updated
  // for the pair and not for a mix of old and new.
  void setLook(AppearanceChoice choice, bool contrast) {
    model.setChoice(choice);
    model.setIncreaseContrast(contrast);
    model.applyToApp();
  }

  // A window of the given size holding `body`.
  void show(const QByteArray& body, int width = 500, int height = 400) {
    // The body goes inside a Window, so it can hold items as well as properties of the window
    // itself, which tests read back through window. The component may end with this function,
    // because the object it created lives on without it.
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views\nimport Orvane.Design\nWindow {\n  width: " + QByteArray::number(width) +
            "; height: " + QByteArray::number(height) + "; visible: true\n" + body + "\n}\n",
        QUrl("qrc:/test/DesignHost.qml"));
    // A second call replaces the window and deletes the old one, so item pointers taken before it
    // must not be used afterwards.
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    // A failed assertion leaves only this function, not the test that called it. The window is
    // then null and item returns null instead of crashing.
    ASSERT_TRUE(window) << component.errorString().toStdString();
    settle(50);
  }

  // Runs events for the full time given. It suits a first layout, or a check that something does
  // not happen; for a change that is expected, processEventsUntil can stop as soon as it is there.
  static void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // Returns null both without a window and for an unknown name, so a test should assert the
  // pointer before using it when the item might not exist.
  QQuickItem* item(const char* name) const { return window ? window->findChild<QQuickItem*>(name) : nullptr; }
  static QQuickItem* part(QObject* parent, const char* name) { return parent->findChild<QQuickItem*>(name); }
  // Looked up as a plain QObject and not as an item, since only its x and y properties are read.
  static QObject* offsetOf(QObject* button) { return button->findChild<QObject*>("buttonOffset"); }

  // Moves the pointer to the centre of `target` (hover handlers follow it).
  void hover(QQuickItem* target) {
    // The event goes straight to the window, in scene coordinates, so the test does not depend on
    // a real pointer. Moving to another item also ends the hover on the one before.
    const QPointF centre = target->mapToScene({target->width() / 2, target->height() / 2});
    QMouseEvent move(QEvent::MouseMove, centre, window->mapToGlobal(centre), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &move);
    settle(20);
  }

  AppearanceModel& model = AppearanceModel::shared();
  QQmlEngine engine;
  // Declared after the engine so that it is destroyed before it; objects made from QML must not
  // outlive their engine.
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(DesignViewTest, PaletteFollowsAppearanceContrastAndAccentWithoutNewItems) {
  show(R"(
    Rectangle { objectName: "accentSwatch"; width: 10; height: 10; color: BrutalPalette.accent }
    Rectangle { objectName: "inkSwatch"; width: 10; height: 10; color: BrutalPalette.ink }
    Rectangle { objectName: "fixedSwatch"; width: 10; height: 10; color: BrutalPalette.fixedInk }
    Rectangle { objectName: "backgroundSwatch"; width: 10; height: 10; color: BrutalPalette.background }
  )");
  // These pointers are taken once and read after each change of look. That is the point of the
  // test: the colours must change on the items that already exist.
  auto* accent = item("accentSwatch");
  auto* ink = item("inkSwatch");
  auto* fixed = item("fixedSwatch");
  ASSERT_TRUE(accent && ink && fixed);
  EXPECT_EQ(designCode(accent, "color"), 0xFCCF28u);
  EXPECT_EQ(designCode(ink, "color"), ThemePalette::standard.ink.light);

  model.setAccent(OrvaneCore::AccentChoice::teal);
  // Looking the item up again gives the same pointer, so the new accent reached it through its
  // binding and the scene was not rebuilt.
  EXPECT_EQ(item("accentSwatch"), accent);
  EXPECT_EQ(designCode(accent, "color"), 0x20A89Bu);

  // One look and the two codes expected in it. The last case returns to the look the test began
  // with, so going back to light without high contrast is checked too.
  struct LookCase {
    AppearanceChoice choice;
    bool contrast;
    unsigned ink;
    unsigned background;
  };
  for (const auto& c : {LookCase{AppearanceChoice::dark, false, ThemePalette::standard.ink.dark,
                                 ThemePalette::standard.background.dark},
                        LookCase{AppearanceChoice::dark, true, ThemePalette::highContrast.ink.dark,
                                 ThemePalette::highContrast.background.dark},
                        LookCase{AppearanceChoice::light, true, ThemePalette::highContrast.ink.light,
                                 ThemePalette::highContrast.background.light},
                        LookCase{AppearanceChoice::light, false, ThemePalette::standard.ink.light,
                                 ThemePalette::standard.background.light}}) {
    setLook(c.choice, c.contrast);
    EXPECT_EQ(designCode(ink, "color"), c.ink) << static_cast<int>(c.choice) << c.contrast;
    EXPECT_EQ(designCode(item("backgroundSwatch"), "color"), c.background);
    // The fixed ink is read in each look and keeps one code, unlike the ink beside it.
    EXPECT_EQ(designCode(fixed, "color"), 0x120F0Bu);
    // The window palette follows the same look.
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFFu, c.background);
  }
}

TEST_F(DesignViewTest, HeadingsFallBackToTheSystemFaceAndFontsRegisterOnce) {
  EXPECT_FALSE(OrvaneViews::registerFontFile(home() / "missing" / OrvaneViews::displayFontFile));
  show(R"(Text { objectName: "heading"; text: "Welcome"; font: Appearance.displayFont(24) })");
  // What follows checks the fallback, which can only be seen while the display face is absent. On
  // a machine that has it the test stops here with this message.
  ASSERT_FALSE(OrvaneViews::hasDisplayFace()) << "the display face is not installed on this machine";
  const QFont heading = item("heading")->property("font").value<QFont>();
  EXPECT_EQ(heading.family(), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  EXPECT_GE(heading.weight(), QFont::Bold);
  // Qt keeps font sizes at 72 to the inch and the views count 96, so 24 here is a Qt point size of
  // 18.
  EXPECT_DOUBLE_EQ(designFontSize(heading), 24);
  EXPECT_GT(item("heading")->implicitHeight(), 20);

  // A real font file: registered once; the second time changes nothing.
  const std::filesystem::path source = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  // The test needs this font on the machine and says so by failing here, before the copy would
  // throw.
  ASSERT_TRUE(std::filesystem::exists(source));
  // The copy lies in the test's own home folder, so its path has not been registered by the
  // application's start.
  const auto copy = home() / "fonts" / "Copy-Bold.ttf";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(source, copy);
  EXPECT_TRUE(OrvaneViews::registerFontFile(copy));
  const auto families = QFontDatabase::families();
  EXPECT_FALSE(OrvaneViews::registerFontFile(copy));
  // The same file spelled with a detour through the parent folder must be recognised, so
  // remembering the path text as it was given would not be enough.
  EXPECT_FALSE(OrvaneViews::registerFontFile(home() / "fonts" / ".." / "fonts" / "Copy-Bold.ttf"));
  EXPECT_EQ(QFontDatabase::families(), families);
}

TEST_F(DesignViewTest, SurfacesDrawTheirShadowOnlyWhenPositiveAndNeverGrow) {
  show(R"(
    Column {
      BrutalSurface { objectName: "flat"; width: 100; height: 40; shadow: 0 }
      BrutalSurface { objectName: "negative"; width: 100; height: 40; shadow: -2 }
      BrutalSurface { objectName: "raised"; width: 100; height: 40; shadow: 3; shape: "capsule"; fill: Qt.rgba(1, 0, 0, 0.5) }
      Item { objectName: "below"; width: 1; height: 1 }
    }
  )");
  // Zero and a negative depth both hide the shadow; a shadow at -2 would otherwise peek out at the
  // top left.
  EXPECT_FALSE(part(item("flat"), "surfaceShadow")->isVisible());
  EXPECT_FALSE(part(item("negative"), "surfaceShadow")->isVisible());
  auto* raised = item("raised");
  auto* shadow = part(raised, "surfaceShadow");
  ASSERT_TRUE(shadow->isVisible());
  // The shadow is the same 100 by 40 box moved by 3 both ways. It reaches past the surface's
  // bounds, which is why the layout is checked below.
  EXPECT_EQ(shadow->x(), 3);
  EXPECT_EQ(shadow->y(), 3);
  EXPECT_EQ(shadow->width(), 100);
  EXPECT_EQ(shadow->height(), 40);
  // A capsule's radius is half its height, 40 / 2 = 20.
  EXPECT_EQ(designReal(shadow, "radius"), 20) << "a capsule";
  auto* border = part(raised, "surfaceBorder");
  EXPECT_EQ(border->height(), 40) << "the border is drawn inside the outline";
  EXPECT_EQ(border->property("border").value<QObject*>()->property("width").toDouble(), 2);
  EXPECT_EQ(raised->height(), 40);
  // Three surfaces of 40 in a column without spacing end at 120. Had the raised one counted its
  // shadow, the item below would sit at 123.
  EXPECT_EQ(item("below")->y(), 120) << "neither shadow nor border takes layout room";
  // A translucent fill lies over the card colour.
  EXPECT_EQ(designCode(part(raised, "surfaceBase"), "color"), ThemePalette::standard.card.light);
  EXPECT_NEAR(part(raised, "surfaceFill")->property("color").value<QColor>().alphaF(), 0.5, 0.01);
}

TEST_F(DesignViewTest, ButtonsSinkWhenPressedLiftUnderThePointerAndKeepTheirMetrics) {
  show(R"(
    Column {
      spacing: 20
      x: 20; y: 20
      BrutalButton { objectName: "primary"; text: "Download" }
      BrutalButton { objectName: "small"; text: "Small"; controlSize: "small" }
      BrutalButton { objectName: "large"; text: "Large"; controlSize: "large" }
      BrutalButton { objectName: "disabled"; text: "Off"; enabled: false; down: true }
      BrutalButton { objectName: "long"; width: 90; text: "A title much too long to fit in ninety points" }
    }
  )");
  auto* primary = item("primary");
  auto* surface = part(primary, "buttonSurface");
  auto* offset = offsetOf(primary);
  ASSERT_TRUE(surface && offset);
  EXPECT_EQ(designReal(surface, "shadow"), 3);
  EXPECT_EQ(designReal(surface, "lineWidth"), 2);
  EXPECT_EQ(designReal(primary, "leftPadding"), 14);
  EXPECT_EQ(designReal(primary, "topPadding"), 6);
  EXPECT_EQ(designCode(part(surface, "surfaceFill"), "color"), 0xFCCF28u) << "primary: the accent";
  // Presses count inside the capsule only.
  EXPECT_TRUE(primary->contains({primary->width() / 2, primary->height() / 2}));
  // The rounded ends have a radius of half the height, so at x = height / 2 the straight top edge
  // begins and a point 1 below it is inside. The corner at (1, 1) lies outside the curve.
  EXPECT_TRUE(primary->contains({primary->height() / 2, 1}));
  EXPECT_FALSE(primary->contains({1, 1}));

  // The state is set directly instead of pressing with a pointer, which would bring in hovering
  // and its lift as well.
  primary->setProperty("down", true);
  // The offset moves by the shadow's depth, 3, while the shadow goes to 0, so the face lands where
  // the shadow was. The change is animated, hence the wait.
  EXPECT_TRUE(processEventsUntil([&] { return designReal(offset, "x") == 3 && designReal(offset, "y") == 3; }));
  EXPECT_EQ(designReal(surface, "shadow"), 0);
  primary->setProperty("down", false);
  // Waits until the button is back at rest, so the lift measured next starts from 0.
  EXPECT_TRUE(processEventsUntil([&] { return designReal(offset, "x") == 0; }));

  hover(primary);
  EXPECT_TRUE(processEventsUntil([&] { return designReal(offset, "x") == -1 && designReal(offset, "y") == -1; }));
  // The button rises by 1 and its shadow deepens from 3 to 4, so the shadow's far edge stays put:
  // -1 + 4 = 3.
  EXPECT_EQ(designReal(surface, "shadow"), 4);

  // The values are filled in by position: horizontal padding, vertical padding, shadow depth,
  // border width. The default size checked above would read 14, 6, 3, 2.
  struct MetricCase {
    const char* name;
    double horizontal, vertical, shadow, border;
  };
  for (const auto& c : {MetricCase{"small", 10, 3, 2, 1.5}, MetricCase{"large", 20, 10, 4, 2}}) {
    auto* button = item(c.name);
    EXPECT_EQ(designReal(button, "leftPadding"), c.horizontal) << c.name;
    EXPECT_EQ(designReal(button, "rightPadding"), c.horizontal) << c.name;
    EXPECT_EQ(designReal(button, "topPadding"), c.vertical) << c.name;
    EXPECT_EQ(designReal(part(button, "buttonSurface"), "shadow"), c.shadow) << c.name;
    EXPECT_EQ(designReal(part(button, "buttonSurface"), "lineWidth"), c.border) << c.name;
  }
  const QFont large = item("large")->property("font").value<QFont>();
  EXPECT_EQ(large.weight(), QFont::ExtraBold);
  EXPECT_DOUBLE_EQ(designFontSize(large), 13);
  const QFont regular = primary->property("font").value<QFont>();
  EXPECT_EQ(regular.weight(), QFont::Bold);
  EXPECT_DOUBLE_EQ(designFontSize(regular), 12);

  // This button was declared with down set to true, so it would already be sunk by 3 with no
  // shadow if being disabled did not take precedence.
  auto* disabled = item("disabled");
  EXPECT_EQ(designReal(disabled, "opacity"), 0.5);
  EXPECT_EQ(designReal(part(disabled, "buttonSurface"), "shadow"), 3) << "a disabled button does not sink";
  EXPECT_EQ(designReal(offsetOf(disabled), "x"), 0);
  hover(disabled);
  EXPECT_EQ(designReal(offsetOf(disabled), "x"), 0) << "nor lift";

  auto* longTitle = item("long")->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(longTitle, nullptr);
  // At 90 points wide the title has far too little room. It must stay on one line, since wrapping
  // would make the button taller than its neighbours.
  EXPECT_EQ(longTitle->property("lineCount").toInt(), 1);
}

TEST_F(DesignViewTest, GhostButtonsShowTheirBackgroundOnlyWhenHoveredAndEnabled) {
  show(R"(
    Column {
      spacing: 20
      x: 20; y: 20
      BrutalGhostButton { objectName: "ghost"; text: "Show all" }
      BrutalGhostButton { objectName: "ghostOff"; text: "Show none"; enabled: false }
    }
  )");
  auto* ghost = item("ghost");
  auto* label = ghost->property("contentItem").value<QQuickItem*>();
  EXPECT_EQ(designCode(label, "color"), ThemePalette::standard.mutedForeground.light);
  // The alpha is read by itself, because designCode ignores it and would report a colour even for
  // a background that cannot be seen.
  EXPECT_EQ(part(ghost, "ghostBackground")->property("color").value<QColor>().alpha(), 0);
  hover(ghost);
  // The label's colour may take a moment to change, so the test waits for it before it looks at
  // the background.
  EXPECT_TRUE(
      processEventsUntil([&] { return designCode(label, "color") == ThemePalette::standard.foreground.light; }));
  EXPECT_EQ(designCode(part(ghost, "ghostBackground"), "color"), ThemePalette::standard.muted.light);

  auto* off = item("ghostOff");
  // Hovering waits 20 ms inside hover, so a background that wrongly began to appear would have had
  // time to leave alpha 0.
  hover(off);
  EXPECT_EQ(designReal(off, "opacity"), 0.4);
  EXPECT_EQ(designCode(off->property("contentItem").value<QQuickItem*>(), "color"),
            ThemePalette::standard.mutedForeground.light);
  EXPECT_EQ(part(off, "ghostBackground")->property("color").value<QColor>().alpha(), 0);
}

TEST_F(DesignViewTest, WrappingRowPlacesItsChildrenByTheLineRules) {
  show(R"(
    WrappingRow {
      objectName: "row"
      width: 100
      spacing: 8
      Rectangle { objectName: "a"; implicitWidth: 40; implicitHeight: 20 }
      Rectangle { objectName: "b"; implicitWidth: 40; implicitHeight: 30 }
      Rectangle { objectName: "c"; implicitWidth: 40; implicitHeight: 20 }
      Rectangle { objectName: "wide"; implicitWidth: 150; implicitHeight: 10 }
    }
  )");
  auto* row = item("row");
  // The row places its children in a later pass of the event loop, so a height above 0 is the sign
  // that the positions can be read.
  EXPECT_TRUE(processEventsUntil([&] { return row->implicitHeight() > 0; }));
  EXPECT_EQ(item("a")->position(), QPointF(0, 0));
  EXPECT_EQ(item("b")->position(), QPointF(48, 0));
  // The first line holds a and b, 40 + 8 + 40 = 88, and is as high as b, 30. So c starts at 30 + 8
  // = 38 and the wide child at 38 + 20 + 8 = 66; its height of 10 brings the row to 76.
  EXPECT_EQ(item("c")->position(), QPointF(0, 38));
  EXPECT_EQ(item("wide")->position(), QPointF(0, 66));
  EXPECT_EQ(item("wide")->width(), 100) << "proposed the row's width";
  EXPECT_EQ(row->implicitHeight(), 76);
  // The implicit width is 294 although the row is only 100 wide: it tells a parent what one line
  // would need and does not depend on the current width.
  EXPECT_EQ(row->implicitWidth(), 40 + 8 + 40 + 8 + 40 + 8 + 150) << "one line when unconstrained";

  // 294 fits in 300, so the four children move to one line, and c lands at 40 + 8 + 40 + 8 = 96.
  // This also shows that a new width starts a new layout.
  row->setWidth(300);
  EXPECT_TRUE(processEventsUntil([&] { return item("c")->y() == 0; }));
  EXPECT_EQ(item("c")->x(), 96);

  // Children without an implicit size count with the size they were given.
  show(R"(
    WrappingRow {
      width: 100
      spacing: 8
      Rectangle { objectName: "given"; width: 60; height: 12 }
      Rectangle { objectName: "next"; width: 60; height: 12 }
    }
  )");
  // 60 + 8 + 60 = 128 does not fit in 100, so the second child goes to y 12 + 8 = 20. Counted with
  // implicit sizes of 0, both would have stayed on the first line.
  EXPECT_TRUE(processEventsUntil([&] { return item("next")->y() == 20; }));
  EXPECT_EQ(item("given")->position(), QPointF(0, 0));
  EXPECT_EQ(item("given")->width(), 60);
  EXPECT_EQ(item("next")->x(), 0);
}

TEST_F(DesignViewTest, ProgressBarDrawsItsDonePartAndReadsItsValue) {
  show(R"(BrutalProgressBar { objectName: "bar"; width: 300; barHeight: 10; value: 0.01 })");
  auto* bar = item("bar");
  auto* done = part(bar, "progressDone");
  // The done part lies 2 points inside the bar on each side, which leaves 296 by 6. One percent of
  // 296 is 2.96, so the width is raised to the inner height of 6 and the rounded ends keep their
  // shape.
  EXPECT_EQ(done->width(), 6) << "at least as wide as the bar is high";
  EXPECT_EQ(bar->height(), 10);

  struct ValueCase {
    QVariant value;
    double width;
    bool shown;
    const char* reads;
  };
  // With reduced motion a new value takes effect at once, so the loop can compare the width right
  // after setting it, without waiting.
  model.setReduceMotion(true);
  // The width is clamped but the spoken value is not: 1.5 fills the 296 points and reads 150
  // percent. 0.999 reads 99 percent, as the number is cut and not rounded, so 100 is not announced
  // early. Values that are not finite have no percentage to read.
  for (const auto& c : {ValueCase{0.0, 0, false, "0 percent"}, ValueCase{-0.5, 0, false, "-50 percent"},
                        ValueCase{1.5, 296, true, "150 percent"}, ValueCase{0.999, 296 * 0.999, true, "99 percent"},
                        ValueCase{0.5, 148, true, "50 percent"},
                        ValueCase{std::numeric_limits<double>::quiet_NaN(), 0, false, "In progress"},
                        ValueCase{std::numeric_limits<double>::infinity(), 296, true, "In progress"}}) {
    bar->setProperty("value", c.value);
    EXPECT_DOUBLE_EQ(done->width(), c.width) << c.value.toDouble() << ": reduced motion sets it at once";
    EXPECT_EQ(done->isVisible(), c.shown) << c.value.toDouble();
    EXPECT_EQ(bar->property("accessibleValue").toString().toStdString(), c.reads);
  }
  // An invalid variant reaches QML as undefined, which means progress of unknown length: the bar
  // is filled to its full 296 points at half opacity, to tell it from a finished one.
  bar->setProperty("value", QVariant());
  EXPECT_FALSE(bar->property("determinate").toBool());
  EXPECT_EQ(done->width(), 296);
  EXPECT_EQ(designReal(done, "opacity"), 0.5);
  EXPECT_EQ(bar->property("accessibleValue").toString(), "In progress");

  model.setReduceMotion(false);
  bar->setProperty("value", 0.25);
  // Read before any event is processed, so an animated width cannot have reached its goal of 296 ×
  // 0.25 = 74 yet. The next check lets the animation run to its end.
  EXPECT_NE(done->width(), 74) << "animated without reduced motion";
  EXPECT_TRUE(processEventsUntil([&] { return done->width() == 74; }));
}

TEST_F(DesignViewTest, EmptyStateCentresItsPiecesAndWrapsTheDetail) {
  show(R"(
    BrutalEmptyState {
      objectName: "empty"
      anchors.fill: parent
      symbol: "sparkles"
      title: "No models yet"
      detail: "Download a model from the catalogue or open a model file that is already on this computer, and it shows up here."
      BrutalButton { objectName: "emptyAction"; text: "Browse" }
    }
  )",
       800, 500);
  auto* detail = item("emptyStateDetail");
  ASSERT_TRUE(detail && detail->isVisible());
  // The window is 800 wide, so 380 is the text's own limit and not a lack of room; that limit is
  // what makes the detail wrap.
  EXPECT_EQ(detail->width(), 380);
  EXPECT_GT(detail->property("lineCount").toInt(), 1);
  const QPointF centre = detail->mapToScene({detail->width() / 2, 0});
  // The centre is measured in window coordinates: half of 800 is 400, with half a point allowed
  // for placing.
  EXPECT_NEAR(centre.x(), 400, 0.5);
  EXPECT_EQ(detail->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
  ASSERT_NE(item("emptyAction"), nullptr);
  EXPECT_TRUE(item("emptyAction")->isVisible());
  const QFont title = item("emptyStateTitle")->property("font").value<QFont>();
  EXPECT_DOUBLE_EQ(designFontSize(title), 24);
  // -0.48 is -0.02 of the 24-point size. The font stores spacing in steps of 1/64, so the value
  // read back can be off by up to one step.
  EXPECT_NEAR(title.letterSpacing(), -0.48, 1.0 / 64) << "kept in 64ths of a point";

  item("empty")->setProperty("detail", "");
  EXPECT_FALSE(detail->isVisible());
}

TEST_F(DesignViewTest, TilesIconButtonsAndStickers) {
  show(R"(
    Row {
      x: 10; y: 10
      spacing: 12
      IconTile { objectName: "tile"; symbol: "doc.text"; size: 40; fill: BrutalPalette.green }
      BrutalIconButton { objectName: "offPressed"; symbol: "arrow.up"; enabled: false; down: true; fill: BrutalPalette.green }
      BrutalIconButton { objectName: "onCard"; symbol: "paperclip"; fill: BrutalPalette.card }
      BrutalIconButton { objectName: "onGreen"; symbol: "arrow.up"; fill: BrutalPalette.green }
      Sticker { objectName: "small"; size: 30 }
      Sticker { objectName: "big"; size: 90; shape: "flower" }
    }
  )");
  auto* tile = item("tile");
  // The symbol takes 0.44 of the tile's side: 40 × 0.44 = 17.6.
  EXPECT_NEAR(part(tile, "tileSymbol")->width(), 17.6, 1e-9);
  EXPECT_EQ(designReal(part(tile, "tileSurface"), "cornerRadius"), 12);
  EXPECT_EQ(designReal(part(tile, "tileSurface"), "shadow"), 3);
  EXPECT_EQ(tile->rotation(), 0);
  EXPECT_TRUE(part(tile, "tileSymbol")->property("loaded").toBool()) << "the icon loads";

  // Disabled and held down at once. The shadow of 2 and the offset of 0 show that it does not
  // sink, and the muted fill shows that being disabled also overrides the green it was given.
  auto* off = item("offPressed");
  EXPECT_EQ(off->width(), 34);
  EXPECT_EQ(designReal(part(off, "buttonSurface"), "shadow"), 2);
  EXPECT_EQ(designReal(offsetOf(off), "x"), 0);
  EXPECT_EQ(designCode(part(off, "buttonSurface"), "fill"), ThemePalette::standard.muted.light);
  EXPECT_EQ(designCode(off, "labelColor"), ThemePalette::standard.mutedForeground.light);
  EXPECT_NEAR(designReal(off, "opacity"), 0.6, 1e-9);

  for (const bool dark : {false, true}) {
    setLook(dark ? AppearanceChoice::dark : AppearanceChoice::light, false);
    const auto& foreground = ThemePalette::standard.foreground;
    // The card changes with the appearance, so the label on it has to follow the foreground
    // colour. On green the label keeps one dark code in both appearances.
    EXPECT_EQ(designCode(item("onCard"), "labelColor"), dark ? foreground.dark : foreground.light);
    EXPECT_EQ(designCode(item("onGreen"), "labelColor"), 0x120F0Bu);
  }
  // The same widths that stickerLineWidth gives for 30 and 90 in the geometry tests, here read
  // from the drawn path.
  EXPECT_EQ(designReal(part(item("small"), "stickerPath"), "lineWidth"), 1.5);
  EXPECT_EQ(designReal(part(item("big"), "stickerPath"), "lineWidth"), 3);
}

TEST_F(DesignViewTest, BrandMarksSizesMotionAndAccessibility) {
  model.setReduceMotion(true);
  // The accessibility values are attached to the items, so the window repeats them as properties
  // of its own, which the test can read by name.
  show(R"(
    property string logoName: logo.Accessible.name
    property bool logoIgnored: logo.Accessible.ignored
    property bool mascotIgnored: still.Accessible.ignored
    Row {
      LogoMark { id: logo; objectName: "logo"; size: 64 }
      DotMascot { id: still; objectName: "still"; size: 14 }
    }
  )");
  auto* still = item("still");
  EXPECT_EQ(still->width(), 14);
  EXPECT_EQ(still->height(), 12);
  EXPECT_FALSE(still->property("hopping").toBool());
  // An offset of 0 right after loading would prove little, because a hop starts at 0 too. The
  // pause gives it time to show.
  settle(300);
  EXPECT_EQ(designReal(still, "offset"), 0) << "reduced motion: the mascot stands still";
  EXPECT_EQ(item("logo")->width(), 64);
  EXPECT_EQ(window->property("logoName").toString(), "Orvane");
  EXPECT_FALSE(window->property("logoIgnored").toBool());
  // The mascot is left out for screen readers as decoration, while the logo is announced by its
  // name.
  EXPECT_TRUE(window->property("mascotIgnored").toBool());

  model.setReduceMotion(false);
  show(R"(DotMascot { objectName: "hopper"; size: 70 })");
  auto* hopper = item("hopper");
  EXPECT_NEAR(designReal(hopper, "hopHeight"), 4.2, 1e-9);
  EXPECT_TRUE(hopper->property("hopping").toBool());
  // Negative is upwards, as y grows downwards. The first check waits for a hop to be under way;
  // the second holds it to the hop height of 4.2, with a little slack for rounding.
  EXPECT_TRUE(processEventsUntil([&] { return designReal(hopper, "offset") < -1; }));
  EXPECT_GE(designReal(hopper, "offset"), -4.2 - 1e-9);
}

TEST_F(DesignViewTest, BadgesKeepTheirSizeAndTheirColours) {
  show(R"(
    property string formatName: format.Accessible.name
    Column {
      spacing: 4
      Item {
        width: 40; height: 30
        FitBadge { objectName: "runsGreat"; label: "runsGreat" }
      }
      FitBadge { objectName: "runsOK"; label: "runsOK" }
      FitBadge { objectName: "tight"; label: "tight" }
      FitBadge { objectName: "tooBig"; label: "tooBig" }
      FormatBadge { id: format; objectName: "format"; title: "GGUF" }
    }
  )");
  // The label is both the value given to the badge and its object name, so one string finds the
  // item. The expected symbol, text and fill repeat the table of the geometry tests.
  struct BadgeCase {
    const char* label;
    const char* symbol;
    const char* text;
    unsigned fill;
  };
  for (const auto& c : {BadgeCase{"runsGreat", "checkmark.circle", "Runs great", 0x33E78C},
                        BadgeCase{"runsOK", "circle.lefthalf.filled", "Runs OK", 0xBDEB58},
                        BadgeCase{"tight", "exclamationmark.circle", "Tight", 0xFFA146},
                        BadgeCase{"tooBig", "xmark.circle", "Too big", 0xFF7C7C}}) {
    auto* badge = item(c.label);
    ASSERT_NE(badge, nullptr) << c.label;
    EXPECT_EQ(part(badge, "fitBadgeText")->property("text").toString(), c.text);
    EXPECT_EQ(part(badge, "fitBadgeSymbol")->property("symbol").toString(), c.symbol);
    EXPECT_EQ(designCode(badge, "fill"), c.fill);
    EXPECT_EQ(designReal(badge, "lineWidth"), 1.5);
    EXPECT_EQ(designReal(badge, "shadow"), 0);
  }
  auto* narrow = item("runsGreat");
  // The container around this badge is only 40 wide. A badge that followed its parent would
  // squeeze or cut its text, so its width must equal its implicit width, and so must the text's.
  EXPECT_GT(narrow->width(), 40) << "a fit badge keeps its full width in a narrow container";
  EXPECT_EQ(narrow->width(), narrow->implicitWidth());
  auto* text = part(narrow, "fitBadgeText");
  EXPECT_EQ(text->width(), text->implicitWidth());
  EXPECT_EQ(part(item("format"), "formatBadgeText")->property("text").toString(), "GGUF");
  EXPECT_EQ(window->property("formatName").toString(), "GGUF format");

  setLook(AppearanceChoice::dark, false);
  // The badge's fill and its dark text are the same in both appearances. The format badge has no
  // fill of its own to rely on, so its text and border follow the muted colour of the dark
  // palette.
  EXPECT_EQ(designCode(narrow, "fill"), 0x33E78Cu);
  EXPECT_EQ(designCode(text, "color"), 0x120F0Bu);
  EXPECT_EQ(designCode(part(item("format"), "formatBadgeText"), "color"), ThemePalette::standard.mutedForeground.dark);
  auto* border = part(item("format"), "formatBadgeBorder");
  EXPECT_EQ(border->property("border").value<QObject*>()->property("color").value<QColor>().rgb() & 0xFFFFFFu,
            ThemePalette::standard.mutedForeground.dark);
  EXPECT_NEAR(designReal(border, "opacity"), 0.6, 1e-9);
}

TEST_F(DesignViewTest, ChipTextFollowsTheTintAndTheScale) {
  show(R"(
    Column {
      spacing: 6
      Chip { objectName: "cardChip"; text: "Vision" }
      Chip { objectName: "greenChip"; text: "Tools"; tint: BrutalPalette.green }
      BrutalField { objectName: "field"; width: 200; placeholderText: "Search" }
    }
  )");
  // Only the chip on the card colour has a text colour that depends on the look. In high contrast
  // it goes to pure black or white, while the text on the green tint keeps one code throughout.
  struct ChipCase {
    AppearanceChoice choice;
    bool contrast;
    unsigned onCard;
  };
  for (const auto& c :
       {ChipCase{AppearanceChoice::light, false, ThemePalette::standard.foreground.light},
        ChipCase{AppearanceChoice::dark, false, ThemePalette::standard.foreground.dark},
        ChipCase{AppearanceChoice::light, true, 0x000000}, ChipCase{AppearanceChoice::dark, true, 0xFFFFFF}}) {
    setLook(c.choice, c.contrast);
    EXPECT_EQ(designCode(part(item("cardChip"), "chipText"), "color"), c.onCard)
        << static_cast<int>(c.choice) << c.contrast;
    EXPECT_EQ(designCode(part(item("greenChip"), "chipText"), "color"), 0x120F0Bu);
  }
  setLook(AppearanceChoice::light, false);

  auto* chipText = part(item("cardChip"), "chipText");
  auto* field = item("field");
  // The font is read anew on each call, because a stored copy would still hold the old size after
  // the scale changes.
  const auto chipFont = [&] { return chipText->property("font").value<QFont>(); };
  const auto fieldFont = [&] { return field->property("font").value<QFont>(); };
  EXPECT_DOUBLE_EQ(designFontSize(chipFont()), 10);
  EXPECT_EQ(chipFont().weight(), QFont::DemiBold);
  EXPECT_DOUBLE_EQ(designFontSize(fieldFont()), 12);
  EXPECT_EQ(fieldFont().weight(), QFont::Medium);
  // Taken before the scale changes. The new height depends on font metrics, so the test asks only
  // that it is larger, not for an exact number.
  const double chipHeight = item("cardChip")->height();

  model.setInterfaceScale(OrvaneCore::InterfaceScale{1.5});
  // The text grows with the scale, 10 × 1.5 = 15 and 12 × 1.5 = 18, while paddings, borders and
  // the corner radius below keep the values they have at scale 1.
  EXPECT_DOUBLE_EQ(designFontSize(chipFont()), 15);
  EXPECT_DOUBLE_EQ(designFontSize(fieldFont()), 18);
  EXPECT_TRUE(processEventsUntil([&] { return item("cardChip")->height() > chipHeight; }));
  EXPECT_EQ(chipText->parentItem()->x(), 7) << "paddings keep their points";
  EXPECT_EQ(designReal(item("cardChip"), "lineWidth"), 1.5);
  EXPECT_EQ(designReal(field, "leftPadding"), 10);
  EXPECT_EQ(designReal(field, "topPadding"), 6);
  EXPECT_EQ(designReal(part(field, "fieldSurface"), "lineWidth"), 1.5);
  EXPECT_EQ(designReal(part(field, "fieldSurface"), "cornerRadius"), 8);
}

// A window's base font is the body style at the interface scale.
TEST_F(DesignViewTest, WindowsTakeTheScaledBodyFontAsTheirBase) {
  QQmlComponent component(&engine);
  component.setData("import QtQuick.Controls\nApplicationWindow { width: 100; height: 100 }",
                    QUrl("qrc:/test/PlainWindow.qml"));
  std::unique_ptr<QObject> made(component.create());
  ASSERT_NE(made, nullptr) << component.errorString().toStdString();
  OrvaneViews::paintWindow(made.get());
  EXPECT_DOUBLE_EQ(designFontSize(made->property("font").value<QFont>()), 13);
  model.setInterfaceScale(OrvaneCore::InterfaceScale{1.2});
  // The window is painted again after the scale changes, so the base font is worked out from the
  // scale in force at that call.
  OrvaneViews::paintWindow(made.get());
  // 13 × 1.2 is 15.6, and the expected size is the nearest half point, 15.5.
  EXPECT_DOUBLE_EQ(designFontSize(made->property("font").value<QFont>()), 15.5);
}

// A picture of the window in its own pixels (one per point at scale 1).
QRect boxOf(QQuickItem* item) {
  // Rounds outwards to whole pixels, so an edge that falls between two pixels is still inside the
  // box.
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

TEST_F(DesignViewTest, SwitchesAreSeenOnAndOffInEveryAppearanceAndToggleByPointerAndKey) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    setLook(dark ? AppearanceChoice::dark : AppearanceChoice::light, false);
    show(R"(
      Rectangle {
        anchors.fill: parent
        color: BrutalPalette.background
        Column {
          x: 20; y: 20; spacing: 20
          BrutalSwitch { objectName: "off"; text: "Automatic" }
          BrutalSwitch { objectName: "on"; checked: true }
          BrutalSwitch { objectName: "disabled"; enabled: false }
        }
      }
    )");
    auto* off = item("off");
    auto* on = item("on");
    ASSERT_TRUE(off && on);
    const QColor page =
        QColor::fromRgb(dark ? ThemePalette::standard.background.dark : ThemePalette::standard.background.light);
    // The picture is taken after show has let the window settle, and each pass of the loop has a
    // window of its own, so it holds just the look under test.
    const QImage picture = window->grabWindow();
    const QRect offTrack = boxOf(part(off, "switchTrack"));
    const QRect onTrack = boxOf(part(on, "switchTrack"));
    // The off switch's outline stands out from the page (the guidelines ask
    // 3:1 of a control's boundary); before, a dark off switch was dark grey
    // on near black.
    EXPECT_GE(strongestContrast(picture, offTrack, page), 3.0);
    EXPECT_GE(strongestContrast(picture, onTrack, page), 3.0);
    // On is filled with the accent, off is not; the knob sits at the right
    // when on and at the left when off.
    const QColor accent = QColor::fromRgb(0xFCCF28);
    // A fifth of the track's area is asked for and not the whole of it, since the knob, the
    // outline and the rounded ends take their share.
    EXPECT_GT(pixelsOf(picture, onTrack, accent), onTrack.width() * onTrack.height() / 5);
    EXPECT_EQ(pixelsOf(picture, offTrack, accent), 0);
    auto* offKnob = part(off, "switchKnob");
    auto* onKnob = part(on, "switchKnob");
    EXPECT_LT(boxOf(offKnob).center().x(), offTrack.center().x());
    EXPECT_GT(boxOf(onKnob).center().x(), onTrack.center().x());
    // The label follows the track, in the foreground colour.
    auto* label = off->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    // The label's item may begin under the track; its text starts only after the left padding, so
    // the padding is added before the comparison.
    EXPECT_GE(boxOf(label).left() + designReal(label, "leftPadding"), offTrack.right());
    EXPECT_GT(off->implicitWidth(), offTrack.width() + 30);
    EXPECT_EQ(designReal(item("disabled"), "opacity"), 0.5);
    // Laid out in a row, a switch takes the room its track needs.
    EXPECT_TRUE(boxOf(on).contains(onTrack)) << on->width() << " " << on->implicitWidth();
  }

  // A click anywhere on it toggles it, and so does the space bar with focus.
  auto* off = item("off");
  QSignalSpy toggled(off, SIGNAL(toggled()));
  const QPoint centre = boxOf(off).center();
  QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
  EXPECT_EQ(toggled.count(), 1);
  EXPECT_TRUE(off->property("checked").toBool());
  // The switch is checked at once, but the knob slides over, so its position is waited for.
  EXPECT_TRUE(processEventsUntil([&] {
    return boxOf(part(off, "switchKnob")).center().x() > boxOf(part(off, "switchTrack")).center().x();
  })) << "the knob moved to the right";
  // Keys go to the item that has focus, so the switch needs it before the space bar can reach it.
  // The second toggle brings it back to off.
  off->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window.get(), Qt::Key_Space);
  EXPECT_EQ(toggled.count(), 2);
  EXPECT_FALSE(off->property("checked").toBool());
}

TEST_F(DesignViewTest, SlidersFillUpToTheirHandleAndMoveInStepsByPointerAndKey) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    setLook(dark ? AppearanceChoice::dark : AppearanceChoice::light, false);
    show(R"(
      Rectangle {
        anchors.fill: parent
        color: BrutalPalette.background
        BrutalSlider { objectName: "slider"; x: 20; y: 20; width: 300; from: 0; to: 2; stepSize: 0.05; value: 0.5 }
      }
    )");
    auto* slider = item("slider");
    ASSERT_NE(slider, nullptr);
    const QColor page =
        QColor::fromRgb(dark ? ThemePalette::standard.background.dark : ThemePalette::standard.background.light);
    const QImage picture = window->grabWindow();
    const QRect track = boxOf(part(slider, "sliderTrack"));
    const QRect handle = boxOf(part(slider, "sliderHandle"));
    EXPECT_GE(strongestContrast(picture, track, page), 3.0);
    EXPECT_GE(strongestContrast(picture, handle, page), 3.0);
    // A quarter of the way: the accent fills the track up to the handle and
    // not beyond it.
    EXPECT_NEAR(handle.center().x(), track.left() + track.width() / 4.0, 8);
    const QColor accent = QColor::fromRgb(0xFCCF28);
    const QRect before(track.left(), track.top(), handle.left() - track.left(), track.height());
    // QRect's right is the last pixel inside, hence the + 1. With a track from 20 to 319 and a
    // handle ending at 100, the rest starts at 101 and is 319 - 100 = 219 wide, which ends at 319.
    const QRect after(handle.right() + 1, track.top(), track.right() - handle.right(), track.height());
    // Twice the width means at least two full rows of accent pixels, enough to prove a filled
    // track without depending on its outline or rounded end.
    EXPECT_GT(pixelsOf(picture, before, accent), before.width() * 2);
    EXPECT_EQ(pixelsOf(picture, after, accent), 0);
  }

  // A press at three quarters of the track moves the handle there, in steps.
  auto* slider = item("slider");
  QSignalSpy moved(slider, SIGNAL(moved()));
  const QRect track = boxOf(part(slider, "sliderTrack"));
  // Three quarters of the range from 0 to 2 is 1.5. The tolerance below is two steps of 0.05,
  // because a pixel position does not match a value exactly.
  const QPoint target(track.left() + track.width() * 3 / 4, track.center().y());
  QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, target);
  QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, target);
  EXPECT_GE(moved.count(), 1);
  const double value = designReal(slider, "value");
  EXPECT_NEAR(value, 1.5, 0.1);
  // Divides by the step, rounds and multiplies back; a value between two steps would not return to
  // itself. For example 1.5 / 0.05 is 30 steps.
  EXPECT_NEAR(std::round(value / 0.05) * 0.05, value, 1e-9) << "a whole number of steps";
  slider->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window.get(), Qt::Key_Right);
  // One press of the right arrow adds one step to whatever value the pointer left, so the check
  // does not depend on where exactly the press landed.
  EXPECT_NEAR(designReal(slider, "value"), value + 0.05, 1e-9);
}

// Every switch and slider of the views is the design's own: none of the
// stock controls' blue, square-handled look is left in a screen.
TEST_F(DesignViewTest, EveryScreenUsesTheDesignsSwitchAndSlider) {
  // The character before the name must not be a letter, digit, underscore or dot, so BrutalSwitch
  // and BrutalSlider do not match. The brace limits the match to places where an item is created.
  const QRegularExpression stock(R"((^|[^\w.])(Switch|Slider)\s*\{)");
  QStringList offenders;
  int files = 0;
  // Reads the QML from the application's resources, so the files checked are the ones the program
  // runs and no source folder is needed.
  for (QDirIterator it(":/qt/qml/Orvane/Views", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ++files;
    const QString text = QString::fromUtf8(file.readAll());
    // Offending files are collected and not failed one by one, so a single message at the end
    // names them together.
    if (text.contains(stock)) offenders << file.fileName();
  }
  // Without this count an empty or renamed resource folder would find no offenders and the test
  // would pass.
  EXPECT_GT(files, 100) << "the views' QML is in the resources";
  EXPECT_TRUE(offenders.isEmpty()) << offenders.join(", ").toStdString();
}

TEST_F(DesignViewTest, TheGalleryShowsEveryPiece) {
  for (const bool dark : {false, true}) {
    // The same flag sets the appearance and the contrast, so the two passes are plain light and
    // high-contrast dark, and the background check below picks its palette accordingly.
    setLook(dark ? AppearanceChoice::dark : AppearanceChoice::light, dark);
    show(R"(DesignGallery { objectName: "gallery" })", 980, 1200);
    auto* gallery = item("gallery");
    ASSERT_NE(gallery, nullptr);
    // A piece that fails to load could leave the gallery nearly empty; a height above 600 shows
    // that its content was laid out.
    EXPECT_GT(gallery->implicitHeight(), 600);
    EXPECT_EQ(designCode(gallery, "color"),
              dark ? ThemePalette::highContrast.background.dark : ThemePalette::standard.background.light);
  }
}

}  // namespace
