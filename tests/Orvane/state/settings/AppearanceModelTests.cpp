// The shared appearance model: scaling and half-point rounding, snapping of
// stored values, the interface-font rules, notification against the copies,
// high contrast, reduced motion and the stored strings.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>

#include "SettingsFixture.hpp"

namespace {

using Orvane::AppearanceModel;
using Style = AppearanceModel::TextStyle;
using Weight = AppearanceModel::FontWeight;
using Design = AppearanceModel::FontDesign;
using OrvaneCore::InterfaceScale;
using OrvaneCore::TextSize;

// Puts the shared model back to its first values after each test.
class AppearanceModelTest : public ::testing::Test {
 protected:
  // The model is one object for the whole process, so a value left behind would leak into the next
  // test. The application goes first: its hooks may hold references to locals of a test body that
  // has already returned, and once it is emptied the setters below cannot call them.
  ~AppearanceModelTest() override {
    auto& model = AppearanceModel::shared();
    model.setApplication({});
    model.setInterfaceScale(InterfaceScale::standard());
    model.setIncreaseContrast(false);
    model.setReduceMotion(false);
    model.setAccent(OrvaneCore::AccentChoice::yellow);
    model.setChoice(OrvaneCore::AppearanceChoice::system);
  }
  AppearanceModel& model = AppearanceModel::shared();
};

// The static scaled() multiplies by the factor last handed to setInterfaceScale and rounds to the
// nearest half point. Halves are exact in binary, so plain equality is enough here.
TEST_F(AppearanceModelTest, ScaledRoundsToHalfPointsAtTheSnappedScale) {
  struct Case {
    double factor, length, expected;
  };
  // Worked rows: 24 × 1.35 = 32.4 gives 32.5, and 13 × 1.1 = 14.3 gives 14.5. Zero stays zero, and
  // a negative length keeps its sign.
  for (const auto& c : {Case{1.0, 13, 13}, Case{1.0, 13.3, 13.5}, Case{1.35, 24, 32.5}, Case{1.1, 13, 14.5},
                        Case{1.5, 0, 0}, Case{0.9, -10, -9}, Case{1.2, 1.25, 1.5}}) {
    model.setInterfaceScale(InterfaceScale{c.factor});
    EXPECT_EQ(AppearanceModel::scaled(c.length), c.expected) << c.length << " at " << c.factor;
  }
  // A stray value in the copy never gives a factor outside the steps.
  for (double stray : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity(), 1.04, 7.0}) {
    // The factor is put in directly, without snapping, so scaled() itself has to cope with it.
    model.setInterfaceScale(InterfaceScale{stray});
    // No rounding is needed on this side: the strays snap to 1.0 or 1.5, which makes 20 or 30.
    const double expected = InterfaceScale::snapping(stray).factor * 20;
    EXPECT_EQ(AppearanceModel::scaled(20), expected) << stray;
  }
  EXPECT_EQ(InterfaceScale::snapping(1.04).factor, 1.0);
  EXPECT_EQ(InterfaceScale::snapping(7).factor, 1.5);
}

TEST_F(AppearanceModelTest, StoredScalesAndSizesSnapWithTiesToTheSmallerStep) {
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative and non-finite values fall back to the standard step instead of the nearest
  // end. Infinity therefore gives 15 points, while the finite 100 below is held to the largest
  // size, 28.
  for (double bad : {0.0, -1.0, std::nan(""), inf, -inf}) {
    EXPECT_EQ(InterfaceScale::snapping(bad).factor, 1.0) << bad;
    EXPECT_EQ(TextSize::snapping(bad).points, 15) << bad;
  }
  EXPECT_EQ(TextSize::snapping(12.5).points, 12);
  EXPECT_EQ(TextSize::snapping(19).points, 18);
  EXPECT_EQ(TextSize::snapping(26).points, 24);
  EXPECT_EQ(TextSize::snapping(100).points, 28);
  // 1.425 lies midway between 1.35 and 1.5 and takes the smaller. A small positive factor such as
  // 0.1 is still a usable number, so it goes to the lowest step, 0.9, and not to 1.0.
  EXPECT_EQ(InterfaceScale::snapping(1.425).factor, 1.35);
  EXPECT_EQ(InterfaceScale::snapping(0.1).factor, 0.9);

  // The same fallback has to apply to numbers read from the settings file, which a user can edit
  // by hand.
  settingstest::SettingsFile file;
  auto store = file.store({{"orvane.appearance.interfaceScale", sys::SettingValue(-3.0)},
                           {"orvane.appearance.textSize", sys::SettingValue(0.0)}});
  Orvane::AppSettings settings(*store);
  EXPECT_EQ(settings.interfaceScale().factor, 1.0);
  EXPECT_EQ(settings.textSize().points, 15);
}

// An empty design or weight means that the caller left it out and the style decides. Monospaced
// keeps the style's size but not its weight, as caption2's medium shows against caption's regular.
// Serif and rounded use 13 points whatever the style, and a weight that is passed in wins in each
// row.
TEST_F(AppearanceModelTest, InterfaceFontsFollowTheStyleTable) {
  struct Case {
    Style style;
    std::optional<Design> design;
    std::optional<Weight> weight;
    AppearanceModel::InterfaceFont expected;
  };
  // These sizes are unscaled, so they hold only while the scale is the standard 1.0.
  const std::vector<Case> cases{
      {Style::headline, {}, {}, {13, Weight::bold, Design::standard}},
      {Style::caption2, {}, {}, {10, Weight::medium, Design::standard}},
      {Style::caption, Design::monospaced, {}, {10, Weight::regular, Design::monospaced}},
      {Style::title, {}, Weight::heavy, {22, Weight::heavy, Design::standard}},
      {Style::largeTitle, {}, {}, {26, Weight::regular, Design::standard}},
      {Style::callout, {}, Weight::bold, {12, Weight::bold, Design::standard}},
      {Style::caption2, Design::monospaced, Weight::semibold, {10, Weight::semibold, Design::monospaced}},
      // Another design takes the body size and drops the style's weight.
      {Style::headline, Design::serif, {}, {13, Weight::regular, Design::serif}},
      {Style::title2, Design::rounded, Weight::black, {13, Weight::black, Design::rounded}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppearanceModel::interfaceFont(c.style, c.design, c.weight), c.expected)
        << static_cast<int>(c.style) << " " << c.expected.pointSize;
  }
  // Font sizes go through the same half-point rounding: 29.7 is 0.2 above 29.5 but 0.3 below 30,
  // so it goes down.
  model.setInterfaceScale(InterfaceScale{1.35});
  EXPECT_EQ(AppearanceModel::interfaceFont(Style::body).pointSize, 17.5);  // 13 × 1.35 = 17.55
  EXPECT_EQ(AppearanceModel::scaledPointSize(Style::title), 29.5);         // 22 × 1.35 = 29.7
}

TEST_F(AppearanceModelTest, EqualWritesNotifyOnceButAlwaysReachTheCopies) {
  std::vector<std::string> heard;
  // The name is copied into a string because the view need not outlive the callback. The list is
  // declared before the token, so it is still there when the token is destroyed.
  auto token = model.registrar().observe([&](std::string_view p) { heard.emplace_back(p); });
  model.setAccent(OrvaneCore::AccentChoice::teal);
  model.setAccent(OrvaneCore::AccentChoice::teal);
  // Two equal writes leave one entry: the second changes nothing and observers are not told again.
  EXPECT_EQ(heard, std::vector<std::string>{"accent"});
  EXPECT_EQ(AppearanceModel::sharedAccent(), OrvaneCore::AccentChoice::teal);
  EXPECT_EQ(AppearanceModel::sharedAccentRGB(), 0x20A89Bu);

  heard.clear();
  model.setInterfaceScale(InterfaceScale{1.2});
  model.setInterfaceScale(InterfaceScale{1.2});
  model.setIncreaseContrast(true);
  model.setIncreaseContrast(true);
  EXPECT_EQ(heard, (std::vector<std::string>{"interfaceScale", "increaseContrast"}));
  EXPECT_EQ(AppearanceModel::sharedInterfaceScale(), 1.2);
  EXPECT_TRUE(AppearanceModel::sharedIncreaseContrast());

  // A view that computes a scaled length on the main thread is registered as
  // reading the scale.
  const auto reads = Orvane::ObservationTracking::track([] { AppearanceModel::scaled(10); });
  // A read is identified by the registrar's address and the property name, the same name that
  // observers hear. Renaming the property in one place only would break this match.
  EXPECT_TRUE(reads.contains({&model.registrar(), "interfaceScale"}));
}

TEST_F(AppearanceModelTest, RaisedContrastHoldsInEveryAppearance) {
  const std::vector<std::optional<std::string_view>> appearances{
      std::nullopt,
      OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::light),
      OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::dark),
      AppearanceModel::highContrastLight,
      AppearanceModel::highContrastDark,
      "NSAppearanceNameVibrantDark"};
  for (const auto& appearance : appearances) {
    // The previous pass left the setting on, so it has to be cleared before the desktop's part can
    // be seen alone.
    model.setIncreaseContrast(false);
    // An empty optional compares unequal to both names, so having no appearance counts as ordinary
    // contrast.
    const bool desktopHighContrast =
        appearance == AppearanceModel::highContrastLight || appearance == AppearanceModel::highContrastDark;
    EXPECT_EQ(AppearanceModel::isHighContrast(appearance), desktopHighContrast) << appearance.value_or("none");
    model.setIncreaseContrast(true);
    EXPECT_TRUE(AppearanceModel::isHighContrast(appearance)) << appearance.value_or("none");
  }
}

TEST_F(AppearanceModelTest, MotionIsReducedByTheSettingOrByTheDesktop) {
  bool desktop = false;
  AppearanceModel::Application application;
  // The hook captures the flag by reference. The loop changes the flag after setReduceMotion, so
  // the right answer depends on the hook being called at the time of the question, not on a value
  // kept from earlier.
  application.systemReducesMotion = [&] { return desktop; };
  model.setApplication(application);
  struct Case {
    bool setting, desktop, reduced;
  };
  for (const auto& c :
       {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}, Case{true, true, true}}) {
    model.setReduceMotion(c.setting);
    desktop = c.desktop;
    EXPECT_EQ(AppearanceModel::reducesMotion(), c.reduced) << c.setting << c.desktop;
  }
  model.setApplication({});
  model.setReduceMotion(false);
  EXPECT_FALSE(AppearanceModel::reducesMotion()) << "no desktop hook: the setting alone";
}

TEST_F(AppearanceModelTest, StoredAccentAndChoiceStrings) {
  struct Case {
    const char* accent;
    OrvaneCore::AccentChoice expected;
  };
  // Accents match without regard to case, and an unknown or empty name becomes yellow. The
  // appearance string is stricter: "DARK" is not recognised and leaves the system choice.
  for (const auto& c :
       {Case{"Teal", OrvaneCore::AccentChoice::teal}, Case{"GRAPHITE", OrvaneCore::AccentChoice::graphite},
        Case{"pink", OrvaneCore::AccentChoice::pink}, Case{"purple", OrvaneCore::AccentChoice::yellow},
        Case{"", OrvaneCore::AccentChoice::yellow}}) {
    settingstest::SettingsFile file;
    auto store = file.store({{"orvane.appearance.accent", sys::SettingValue(std::string(c.accent))},
                             {"orvane.appearance", sys::SettingValue(std::string("DARK"))}});
    Orvane::AppSettings settings(*store);
    EXPECT_EQ(settings.accent(), c.expected) << c.accent;
    EXPECT_EQ(settings.appearance(), OrvaneCore::AppearanceChoice::system) << "only the exact \"dark\" is dark";
  }
}

TEST_F(AppearanceModelTest, RefreshRecoloursOnceWhenTheApplicationCan) {
  int recoloured = 0;
  std::vector<std::optional<std::string>> applied;
  AppearanceModel::Application application;
  // The view is turned into an owned string, so the list stays valid after the call.
  application.setAppearance = [&](std::optional<std::string_view> name) { applied.emplace_back(name); };
  application.recolour = [&] { ++recoloured; };
  model.setApplication(application);
  model.refresh();
  // The count starts before setApplication, so this also shows that installing the hooks does not
  // recolour by itself.
  EXPECT_EQ(recoloured, 1);
  EXPECT_TRUE(applied.empty()) << "no flip of the appearance";
}

}  // namespace
