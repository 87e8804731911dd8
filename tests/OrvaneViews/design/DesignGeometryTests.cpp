// The design system's numbers without a window: wrapping-row lines, sticker
// outlines, the brand marks' geometry, the fit-badge table, palette
// resolution per appearance, and the symbol table against what views use.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QSvgRenderer>

#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/agents/StarterAgents.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/design/BadgeStyles.hpp>
#include <Orvane/Views/design/DesignGeometry.hpp>
#include <Orvane/Views/design/PaletteColours.hpp>
#include <Orvane/Views/design/SymbolIcons.hpp>
#include <Orvane/Views/design/WrappingLayout.hpp>

#include "SymbolNamesInSources.hpp"

namespace {

using OrvaneViews::WrappingLayout;
using WrapSize = WrappingLayout::Size;

// Gives the listed widths one shared height, 20 unless the caller says otherwise, so line
// positions can be worked out by hand: with a spacing of 8 the second line starts at 20 + 8 = 28.
std::vector<WrapSize> wrapChildren(std::initializer_list<double> widths, double height = 20) {
  std::vector<WrapSize> sizes;
  for (double w : widths) sizes.push_back({w, height});
  return sizes;
}

TEST(WrappingLayoutRules, LinesBreakWhenTheNextChildDoesNotFit) {
  const WrappingLayout eight{8};
  // 40 + 8 + 40 = 88 fits in 100; a third 40 does not.
  const auto rows = eight.rows(wrapChildren({40, 40, 40}), 100);
  // Stops the test here on a wrong count, since the next lines index both rows.
  ASSERT_EQ(rows.size(), 2u);
  // A row lists the indices of its children, then its width, height and y. The width counts the
  // spacing between children but none after the last: 40 + 8 + 40 = 88.
  EXPECT_EQ(rows[0], (WrappingLayout::Row{{0, 1}, 88, 20, 0}));
  EXPECT_EQ(rows[1], (WrappingLayout::Row{{2}, 40, 20, 28}));
  // The overall size is the widest line by the sum of the heights and the spacing between lines:
  // 88 by 20 + 8 + 20 = 48.
  EXPECT_EQ(eight.size(wrapChildren({40, 40, 40}), 100), (WrapSize{88, 48}));

  // Equality fits.
  const WrappingLayout none{0};
  EXPECT_EQ(none.rows(wrapChildren({50, 50}), 100).size(), 1u);
  // 50 + 50.5 = 100.5 is only half a point too wide and still breaks, so the comparison has no
  // tolerance.
  EXPECT_EQ(none.rows(wrapChildren({50, 50.5}), 100).size(), 2u);

  // The tallest child sets a line's height; lines follow at height + spacing.
  const auto mixed = eight.rows({{30, 10}, {30, 25}, {90, 5}}, 100);
  // 30 + 8 + 30 = 68 fits in 100, but adding 8 + 90 makes 166, so the third child starts the
  // second line at 25 + 8 = 33.
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].height, 25);
  EXPECT_EQ(mixed[1].y, 33);
}

TEST(WrappingLayoutRules, WideChildrenMissingWidthsAndEmptyRows) {
  const WrappingLayout eight{8};
  // A child wider than the bounds gets its own line, placed at the left edge
  // and proposed the bounds' width.
  const auto placed = eight.place(wrapChildren({30, 150, 30}), 100);
  ASSERT_EQ(placed.size(), 3u);
  // 30 + 8 + 150 is past 100, so the wide child leaves the first line, and the last child cannot
  // join it either. With 20-point lines and a spacing of 8, the three land at y 0, 28 and 56.
  EXPECT_EQ(placed[0], (WrappingLayout::Placement{0, 0, 30, 20}));
  EXPECT_EQ(placed[1], (WrappingLayout::Placement{0, 28, 100, 20}));
  EXPECT_EQ(placed[2], (WrappingLayout::Placement{0, 56, 30, 20}));
  const auto alone = eight.place(wrapChildren({150}), 100);
  EXPECT_EQ(alone[0], (WrappingLayout::Placement{0, 0, 100, 20}));

  // No proposed width: one line of all children.
  EXPECT_EQ(eight.size(wrapChildren({40, 40, 40}), std::nullopt), (WrapSize{136, 20}));
  // Nothing to place: 0 by 0.
  EXPECT_EQ(eight.size({}, 100), (WrapSize{0, 0}));
  // With no children the missing width makes no difference: there is no line, so neither a line
  // height nor a spacing is counted.
  EXPECT_EQ(eight.size({}, std::nullopt), (WrapSize{0, 0}));
  // Width 0: a line per child, as wide as the widest child.
  const auto narrow = eight.rows(wrapChildren({10, 30, 20}), 0);
  EXPECT_EQ(narrow.size(), 3u);
  // Three lines of 20 and two gaps of 8 make 76. The width is that of the widest child, 30,
  // although the proposed width was 0.
  EXPECT_EQ(eight.size(wrapChildren({10, 30, 20}), 0), (WrapSize{30, 76}));
  // The second child of a line starts after the first and the spacing.
  const auto line = eight.place(wrapChildren({40, 40}), 100);
  EXPECT_EQ(line[1].x, 48);
}

// Checks the outlines from their path steps, without drawing them: first the scaling rule that
// holds for the three shapes, then a few exact points of each one, then the width of the outline.
TEST(StickerGeometry, ShapesScaleFromTheTopLeftOfTheSmallerSide) {
  using OrvaneViews::PathStep;
  using OrvaneViews::StickerShape;
  for (const auto shape : {StickerShape::burst, StickerShape::sparkle, StickerShape::flower}) {
    // Zero width or height: every point on the top-left corner.
    for (const auto rect : {OrvaneViews::Rect{5, 7, 0, 50}, OrvaneViews::Rect{5, 7, 80, 0}}) {
      // The smaller side sets the scale, so one zero side is enough to collapse the shape, even
      // when the other side is 50 or 80. The points must still land on the rect's own corner, not
      // on 0, 0.
      for (const auto& step : OrvaneViews::stickerPath(shape, rect))
        for (const auto& point : step.points) EXPECT_EQ(point, (OrvaneViews::Point{5, 7}));
    }
    // 200 × 100: a 100-point shape at the left edge.
    double maxX = 0, maxY = 0;
    // The maximum is taken over the points of each step, not just the one where a step ends, so
    // points that only bend a curve must stay inside the 100-point square too.
    for (const auto& step : OrvaneViews::stickerPath(shape, {0, 0, 200, 100}))
      for (const auto& point : step.points) {
        maxX = std::max(maxX, point.x);
        maxY = std::max(maxY, point.y);
      }
    EXPECT_LE(maxX, 100) << static_cast<int>(shape);
    EXPECT_LE(maxY, 100) << static_cast<int>(shape);
    // The lower bound keeps the two upper ones from passing on a path that is empty or far too
    // small. The message prints the shape's number, because the loop runs the same checks for
    // three shapes.
    EXPECT_GE(maxX, 90) << static_cast<int>(shape);
  }
  const auto burst = OrvaneViews::stickerPath(StickerShape::burst, {0, 0, 200, 100});
  ASSERT_EQ(burst.size(), 17u);  // move, 15 lines, close
  // The burst is centred on (50, 50) and its tips lie 47 points out. Step 0 is the top tip at 50 -
  // 47 = 3; step 4 of the 16 corners is a quarter turn on, at 50 + 47 = 97.
  EXPECT_EQ(burst.front().points[0], (OrvaneViews::Point{50, 3}));
  EXPECT_EQ(burst[4].points[0], (OrvaneViews::Point{97, 50}));
  EXPECT_EQ(burst.back().kind, PathStep::Kind::close);

  const auto sparkle = OrvaneViews::stickerPath(StickerShape::sparkle, {10, 10, 50, 50});
  ASSERT_EQ(sparkle.size(), 6u);
  // Points include the rect's origin: (37, 26) is 27 right of and 16 below the corner (10, 10). A
  // rect that starts at 0, 0 would not show a forgotten offset.
  EXPECT_EQ(sparkle[1].points, (std::vector<OrvaneViews::Point>{{37, 26}, {44, 33}, {58, 35}}));

  const auto flower = OrvaneViews::stickerPath(StickerShape::flower, {0, 0, 100, 100});
  // Four moves mean that each petal is an outline of its own; the first one takes steps 0 to 3,
  // which is why step 3 is read below.
  EXPECT_EQ(
      std::count_if(flower.begin(), flower.end(), [](const PathStep& s) { return s.kind == PathStep::Kind::move; }), 4);
  EXPECT_EQ(flower[3].points.back(), (OrvaneViews::Point{50, 50}));  // each petal ends at the centre

  EXPECT_EQ(OrvaneViews::stickerLineWidth(30), 1.5);
  EXPECT_EQ(OrvaneViews::stickerLineWidth(90), 3);
  // Size 0 still gets 1.5, the same as size 30, so the width does not shrink to nothing along with
  // the sticker.
  EXPECT_EQ(OrvaneViews::stickerLineWidth(0), 1.5);
}

TEST(BrandMarkGeometry, LogoAndMascotAtTheirSizes) {
  const auto logo = OrvaneViews::logoGeometry(64);
  // Only the far edge of the shadow is fixed here, as the sum of position and width: 60 of 64
  // points. The face ends at 2 + 54 = 56, so the shadow shows 4 points beyond it.
  EXPECT_EQ(logo.shadow.x + logo.shadow.width, 60);
  EXPECT_EQ(logo.shadow.y + logo.shadow.height, 60);
  EXPECT_EQ(logo.face, (OrvaneViews::Rect{2, 2, 54, 54}));
  EXPECT_EQ(logo.cornerRadius, 14);
  EXPECT_EQ(logo.faceLineWidth, 4);
  ASSERT_EQ(logo.strokes.size(), 4u);
  EXPECT_EQ(logo.strokes[3].opacity, 0.7);
  EXPECT_EQ(logo.dot, (OrvaneViews::Rect{36.5, 18.5, 11, 11}));
  const auto half = OrvaneViews::logoGeometry(32);
  // Half the size halves the geometry, insets included: 2 becomes 1 and 54 becomes 27, with no
  // rounding to whole points.
  EXPECT_EQ(half.face, (OrvaneViews::Rect{1, 1, 27, 27}));
  EXPECT_EQ(half.dotLineWidth, 1.5);

  // Width 14: 1-point cells drawn 1.5 points wide, a 14 × 12 frame.
  const auto pixels = OrvaneViews::mascotPixels(14);
  ASSERT_FALSE(pixels.empty());
  // The first painted cell is column 4 of the top row. Cells step by 1 point but are drawn 1.5
  // wide, so neighbours overlap by half a point.
  EXPECT_EQ(pixels.front(), (OrvaneViews::MascotPixel{{4, 0, 1.5, 1.5}, 0xF13D7E}));
  EXPECT_EQ(OrvaneViews::mascotHeight(14), 12);
  // Counts the cells of the drawing that are not a dot. Comparing with this count rather than a
  // fixed number lets the drawing change without touching the test, while a skipped or doubled
  // cell still fails.
  std::size_t painted = 0;
  for (const auto row : OrvaneViews::mascotRows)
    painted += static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](char c) { return c != '.'; }));
  EXPECT_EQ(pixels.size(), painted);
  // The hop is 0.06 of the width, 70 × 0.06 = 4.2, compared with a tolerance because the product
  // is not exact in floating point.
  EXPECT_NEAR(OrvaneViews::mascotHopHeight(70), 4.2, 1e-12);
}

TEST(FitBadgeTable, EachVerdictHasItsOwnRow) {
  using FitKit::FitLabel;
  using OrvaneViews::FitBadgeStyle;
  // A style holds the symbol, the text and the fill. The badge test with a window expects the same
  // values from the QML item, so a change to the table has to be made in both tests.
  EXPECT_EQ(OrvaneViews::fitBadgeStyle(FitLabel::runsGreat),
            (FitBadgeStyle{"checkmark.circle", "Runs great", 0x33E78C}));
  EXPECT_EQ(OrvaneViews::fitBadgeStyle(FitLabel::runsOK),
            (FitBadgeStyle{"circle.lefthalf.filled", "Runs OK", 0xBDEB58}));
  EXPECT_EQ(OrvaneViews::fitBadgeStyle(FitLabel::tight), (FitBadgeStyle{"exclamationmark.circle", "Tight", 0xFFA146}));
  EXPECT_EQ(OrvaneViews::fitBadgeStyle(FitLabel::tooBig), (FitBadgeStyle{"xmark.circle", "Too big", 0xFF7C7C}));
}

class PaletteResolution : public ::testing::Test {
 protected:
  // The model is shared by the whole process, so the contrast switch is turned off here, where it
  // runs even after a failed check. Left on, it would change the colours later tests resolve.
  ~PaletteResolution() override { Orvane::AppearanceModel::shared().setIncreaseContrast(false); }
};

TEST_F(PaletteResolution, RolesFollowAppearanceAndContrast) {
  using OrvaneViews::PaletteRole;
  using OrvaneViews::resolveRole;
  const auto standard = OrvaneCore::ThemePalette::standard;
  const auto high = OrvaneCore::ThemePalette::highContrast;
  const auto dark = OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::dark);
  const auto light = OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::light);
  auto& model = Orvane::AppearanceModel::shared();

  model.setIncreaseContrast(false);
  EXPECT_EQ(resolveRole(PaletteRole::ink, dark), standard.ink.dark);
  EXPECT_EQ(resolveRole(PaletteRole::ink, light), standard.ink.light);
  // An appearance that is itself high contrast takes the high-contrast codes although the switch
  // is off; the switch is a second way to the same codes, tried further down.
  EXPECT_EQ(resolveRole(PaletteRole::ink, Orvane::AppearanceModel::highContrastDark), high.ink.dark);
  // An appearance that matches neither light nor dark takes light codes.
  for (const std::optional<std::string_view> other :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"NSAppearanceNameVibrantDark"}}) {
    // The two cases are no name at all and a name that is dark in words but is not one of the
    // names matched. Both must give a usable colour, so neither may fail or return an empty code.
    EXPECT_EQ(resolveRole(PaletteRole::background, other), standard.background.light);
    EXPECT_EQ(resolveRole(PaletteRole::danger, other), standard.danger.light);
    EXPECT_EQ(OrvaneViews::resolveSyntax(OrvaneViews::SyntaxRole::keyword, other), 0xA3148Fu);
  }
  EXPECT_EQ(OrvaneViews::resolveSyntax(OrvaneViews::SyntaxRole::attribute, dark), 0xFCCF28u);

  model.setIncreaseContrast(true);
  EXPECT_EQ(resolveRole(PaletteRole::ink, dark), high.ink.dark);
  EXPECT_EQ(resolveRole(PaletteRole::ink, light), high.ink.light);
  EXPECT_EQ(resolveRole(PaletteRole::foreground, dark), 0xFFFFFFu);
  EXPECT_EQ(OrvaneViews::resolveSyntax(OrvaneViews::SyntaxRole::keyword, dark), 0xFF9DEAu) << "no high-contrast pair";
}

// The scanner finds the names a source hands to a symbol, and only those.
TEST(SymbolTable, TheNamesInUseAreReadFromQmlAndCppSources) {
  // Both branches of a condition count, even when they are split over two lines. The compared
  // value "models", the function argument "caption2", the name in the comment and the plain texts
  // must be left out.
  const auto qml = ViewsTest::symbolNamesInQml(R"(
    Symbol { symbol: root.open ? "chevron.down"
                     : "chevron.right"; size: Appearance.pointSize("caption2") }
    Symbol { symbol: row.key === "models" ? "bubble.left" : "gearshape" }   // "in.comment"
    property var tips: [{ icon: "eye", text: "not.this" }]
    Text { text: "plain.text" }
  )",
                                               "Sample.qml");
  // Covers the ways C++ hands over a name: a table column found by its place in the struct, the
  // returns of a symbol function, an assignment by key or member, and a key and value pair.
  // Titles, other keys and compared strings must not count.
  const auto cpp = ViewsTest::symbolNamesInCpp(R"(
    struct Row { Section section; std::string_view title; std::string_view symbol; };
    constexpr Row rows[] = {{Section::models, "Models", "cpu"}, {Section::chat, "chat.title", "bubble.left"}};
    std::string_view toolSymbolName(Tool tool) {
      switch (tool) { case Tool::list: return "folder"; }
      return "questionmark";
    }
    void fill(QVariantMap& m, Chip& chip, bool pinned) {
      m["symbol"] = pinned ? QStringLiteral("pin.fill") : QStringLiteral("brain");
      chip.icon = "doc.on.doc";
      rows.push_back({{"kind", "not.a.symbol"}, {"symbol", "photo"}, {"value", "nor.this"}});
      if (chip.icon == "compared.only") return;
    }
  )",
                                               "Sample.cpp");
  // Drops the file that goes with each name and keeps the order of iteration, which the lists
  // below expect to be alphabetical with no name twice.
  const auto keys = [](const auto& names) {
    std::vector<std::string> out;
    for (const auto& [name, file] : names) out.push_back(name);
    return out;
  };
  EXPECT_EQ(keys(qml), (std::vector<std::string>{"bubble.left", "chevron.down", "chevron.right", "eye", "gearshape"}));
  EXPECT_EQ(keys(cpp), (std::vector<std::string>{"brain", "bubble.left", "cpu", "doc.on.doc", "folder", "photo",
                                                 "pin.fill", "questionmark"}));
}

// Every symbol the QML and C++ sources of the program use (and every fit
// badge's) maps to an icon file that loads; a name a view starts to use
// without a mapping fails here.
TEST(SymbolTable, EverySymbolInUseMapsToAnIconThatLoads) {
  const std::filesystem::path source = ORVANE_SOURCE_DIR;
  auto used = ViewsTest::symbolNamesInSources({source / "src/Orvane", source / "src/OrvaneCore"});
  // A wrong source folder would leave few or no names, and the loop below would then pass without
  // checking anything. The test stops here instead.
  ASSERT_GT(used.size(), 100u) << "the sources were not read from " << source;
  // The second value stands where a source file would, so the trace of a failure reads "fit
  // badges" for a name that no scanned source spells out.
  for (const auto label : FitKit::allFitLabels) used.emplace(OrvaneViews::fitBadgeStyle(label).symbol, "fit badges");
  // The chips of an agent's abilities (made by the agent kit), with every
  // ability and either folder row.
  std::vector<AgentKit::StarterAgents::Access> chips;
  for (const bool readOnly : {false, true}) {
    AgentKit::AgentOptions options;
    options.abilities = std::set<AgentKit::AgentAbility>(std::begin(AgentKit::AgentAbilities::allCases),
                                                         std::end(AgentKit::AgentAbilities::allCases));
    options.folderReadOnly = readOnly;
    for (auto& chip : AgentKit::StarterAgents::access(options)) chips.push_back(std::move(chip));
  }
  EXPECT_GT(chips.size(), 12u);
  for (const auto& chip : chips) used.emplace(std::string(chip.symbol), "agent ability chips");
  for (const auto& [name, file] : used) {
    SCOPED_TRACE(name + " (" + file.string() + ")");
    // A missing mapping and a missing file are reported apart, and the loop goes on after either,
    // so one run lists the names that need work.
    if (!OrvaneViews::symbolIcon(name)) {
      ADD_FAILURE() << "no mapping";
      continue;
    }
    const auto icon = OrvaneViews::symbolFile(name);
    if (icon.empty()) {
      ADD_FAILURE() << "the icon is not installed";
      continue;
    }
    QSvgRenderer renderer(QString::fromStdString(icon));
    // A file that exists can still be broken; the renderer is valid only when it could load the
    // SVG.
    EXPECT_TRUE(renderer.isValid());
  }
  // An unknown name gives an empty result from both functions and no substitute icon. The checks
  // in the loop depend on this, since they detect a missing symbol by emptiness.
  EXPECT_FALSE(OrvaneViews::symbolIcon("no.such.symbol").has_value());
  EXPECT_TRUE(OrvaneViews::symbolFile("no.such.symbol").empty());
}

}  // namespace
