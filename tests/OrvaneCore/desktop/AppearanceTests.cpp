#include <OrvaneCore/desktop/Appearance.hpp>
#include <OrvaneCore/desktop/ThemePalette.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace OrvaneCore {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Appearance, ChoicesHaveTitlesAndSystemNames) {
  EXPECT_EQ(allAppearanceChoices()[0], AppearanceChoice::system);
  EXPECT_FALSE(appearanceName(AppearanceChoice::system));
  EXPECT_EQ(appearanceName(AppearanceChoice::dark), "NSAppearanceNameDarkAqua");
  EXPECT_EQ(title(AppearanceChoice::system), "Match the computer");
  EXPECT_EQ(fromRawValue<AppearanceChoice>("light"), AppearanceChoice::light);
  EXPECT_FALSE(fromRawValue<AppearanceChoice>("Light"));
}

TEST(Appearance, StoredAccentIgnoresCaseAndFallsBackToYellow) {
  EXPECT_EQ(accentChoice("BLUE"), AccentChoice::blue);
  EXPECT_EQ(accentChoice("Graphite"), AccentChoice::graphite);
  EXPECT_EQ(accentChoice("purple"), AccentChoice::yellow);
  EXPECT_EQ(accentChoice(""), AccentChoice::yellow);
  EXPECT_EQ(accentChoice(std::nullopt), AccentChoice::yellow);
  EXPECT_EQ(colour(AccentChoice::teal), 0x20A89Bu);
  EXPECT_EQ(mixed(AccentChoice::blue, 0x000000, 0.5), 0x305480u);
}

TEST(Appearance, TextSizeSnapsToTheNearestStepLowerOnTies) {
  const std::vector<std::pair<double, double>> cases{
      {0, 15}, {-3, 15}, {inf, 15}, {nan, 15}, {100, 28}, {19, 18}, {13.5, 13}, {1, 12}, {21.2, 22}, {15, 15},
  };
  for (auto [in, out] : cases) EXPECT_EQ(TextSize::snapping(in).points, out) << in;
  EXPECT_EQ(TextSize::standard().points, 15);
}

TEST(Appearance, TextSizeStepsAndDerivedSizes) {
  EXPECT_EQ(TextSize{28}.larger().points, 28);
  EXPECT_EQ(TextSize{12}.smaller().points, 12);
  EXPECT_EQ(TextSize{18}.larger().points, 20);
  EXPECT_EQ(TextSize{20}.smaller().points, 18);
  EXPECT_EQ(TextSize{15.5}.larger().points, 16);
  EXPECT_EQ(TextSize{15.5}.smaller().points, 15);
  EXPECT_EQ(TextSize{40}.smaller().points, 28);
  EXPECT_TRUE(TextSize{28}.isLargest());
  EXPECT_TRUE(TextSize{12}.isSmallest());
  EXPECT_TRUE(TextSize::standard().isStandard());

  EXPECT_EQ(TextSize{12}.secondary(), 11);
  EXPECT_EQ(TextSize{12}.caption(), 10);
  EXPECT_EQ(TextSize{16}.secondary(), 14);
  EXPECT_EQ(TextSize{16}.caption(), 13);
  EXPECT_EQ(TextSize{28}.heading(), 30);
  EXPECT_DOUBLE_EQ(TextSize{18}.relativeScale(), 1.2);
  EXPECT_EQ(TextSize{15}.displayText(), "15 pt");
  EXPECT_EQ(TextSize{15.9}.displayText(), "15 pt");
  EXPECT_EQ(TextSize{1e30}.displayText(), "1000000000000000019884624838656 pt");
}

TEST(Appearance, InterfaceScaleSnappingStepsAndLengths) {
  const std::vector<std::pair<double, double>> cases{
      {1.05, 1.0}, {1.3, 1.35}, {0, 1.0}, {-1, 1.0}, {nan, 1.0}, {inf, 1.0}, {9, 1.5}, {0.1, 0.9},
  };
  for (auto [in, out] : cases) EXPECT_EQ(InterfaceScale::snapping(in).factor, out) << in;

  EXPECT_EQ(InterfaceScale{1.2}.larger().factor, 1.35);
  EXPECT_EQ(InterfaceScale{1.5}.larger().factor, 1.5);
  EXPECT_EQ(InterfaceScale{0.9}.smaller().factor, 0.9);
  EXPECT_EQ(InterfaceScale{1.05}.larger().factor, 1.1);
  EXPECT_EQ(InterfaceScale{1.05}.smaller().factor, 1.0);
  EXPECT_TRUE(InterfaceScale{1.5}.isLargest());
  EXPECT_TRUE(InterfaceScale{0.9}.isSmallest());
  EXPECT_TRUE(InterfaceScale::standard().isStandard());

  EXPECT_EQ(InterfaceScale{1.35}.scaled(13), 17.5);
  EXPECT_EQ(InterfaceScale{1.5}.scaled(5), 7.5);
  EXPECT_EQ(InterfaceScale{1.1}.scaled(10), 11);
  EXPECT_EQ(InterfaceScale{1.35}.scaled(-13), -17.5);
  EXPECT_EQ(InterfaceScale{1.35}.displayText(), "135%");
  EXPECT_EQ(InterfaceScale{0.9}.displayText(), "90%");
}

TEST(Appearance, SizesHashLikeTheyCompare) {
  EXPECT_EQ(std::hash<TextSize>{}(TextSize{0.0}), std::hash<TextSize>{}(TextSize{-0.0}));
  EXPECT_EQ(std::hash<InterfaceScale>{}(InterfaceScale{0.0}), std::hash<InterfaceScale>{}(InterfaceScale{-0.0}));
  std::unordered_set<TextSize> sizes{TextSize{15}, TextSize::standard(), TextSize{16}};
  EXPECT_EQ(sizes.size(), 2u);
}

TEST(Contrast, LuminanceRatioAndMix) {
  EXPECT_DOUBLE_EQ(Contrast::relativeLuminance(0xFFFFFF), 1.0);
  EXPECT_DOUBLE_EQ(Contrast::relativeLuminance(0x000000), 0.0);
  // A channel at 10/255 lies below the sRGB threshold: linear part only.
  EXPECT_DOUBLE_EQ(Contrast::relativeLuminance(0x0A0000), 0.2126 * (10.0 / 255) / 12.92);
  EXPECT_NEAR(Contrast::relativeLuminance(0x808080), 0.2158605, 1e-6);

  EXPECT_DOUBLE_EQ(Contrast::ratio(0x000000, 0xFFFFFF), 21);
  EXPECT_DOUBLE_EQ(Contrast::ratio(0xFFFFFF, 0x000000), 21);
  EXPECT_DOUBLE_EQ(Contrast::ratio(0x1251CC, 0x1251CC), 1);
  EXPECT_NEAR(Contrast::ratio(0x777777, 0xFFFFFF), 4.478, 1e-3);

  struct Mix {
    double amount;
    RGBColour expected;
  };
  const RGBColour a = 0xFF8001, b = 0x0010FF;
  for (auto [amount, expected] :
       std::vector<Mix>{{1, a}, {0, b}, {1.5, a}, {-2, b}, {nan, b}, {0.5, 0x804880}, {0.25, 0x402CC0}}) {
    EXPECT_EQ(Contrast::mix(a, b, amount), expected) << amount;
  }
}

TEST(ThemePalette, TextOnEverySurfaceMeetsTheContrastTargets) {
  // Text at least 4.5:1 in the standard palette and 7:1 in the high-contrast
  // one; the weakest pair in both is success text on the light muted surface.
  EXPECT_NEAR(ThemePalette::standard.minimumContrast(), 4.5515, 1e-4);
  EXPECT_NEAR(ThemePalette::highContrast.minimumContrast(), 7.1902, 1e-4);
  EXPECT_DOUBLE_EQ(ThemePalette::standard.minimumContrast(),
                   Contrast::ratio(ThemePalette::standard.success.light, ThemePalette::standard.muted.light));
  EXPECT_EQ(&ThemePalette::palette(true), &ThemePalette::highContrast);
  EXPECT_EQ(&ThemePalette::palette(false), &ThemePalette::standard);
}

TEST(ThemePalette, MinimumContrastPairsLightWithLightAndDarkWithDark) {
  // A dark-mode text equal to a dark surface is caught.
  ThemePalette p = ThemePalette::standard;
  p.warning.dark = p.card.dark;
  EXPECT_DOUBLE_EQ(p.minimumContrast(), 1);

  // Ink is no text tone: matching it to a surface changes nothing.
  p = ThemePalette::standard;
  p.ink = p.background;
  EXPECT_DOUBLE_EQ(p.minimumContrast(), ThemePalette::standard.minimumContrast());

  // Light text against a dark surface is never compared.
  p = ThemePalette::standard;
  p.link.light = p.background.dark;
  EXPECT_NEAR(p.minimumContrast(), 4.5515, 1e-4);
}

TEST(ThemePalette, EqualityAndHashingCoverBothModes) {
  ThemePalette p = ThemePalette::standard;
  EXPECT_EQ(p, ThemePalette::standard);
  EXPECT_EQ(std::hash<ThemePalette>{}(p), std::hash<ThemePalette>{}(ThemePalette::standard));
  p.danger.dark ^= 1;
  EXPECT_NE(p, ThemePalette::standard);
  EXPECT_NE(std::hash<ThemePalette>{}(p), std::hash<ThemePalette>{}(ThemePalette::standard));
  using Tone = ThemePalette::Tone;
  EXPECT_NE(std::hash<Tone>{}(Tone{1, 2}), std::hash<Tone>{}(Tone{2, 1}));
  EXPECT_EQ(ThemePalette::namedColours.front().first, "primary");
  EXPECT_EQ(ThemePalette::namedColours.back().second, 0xD5D0C8u);
}

}  // namespace
}  // namespace OrvaneCore
