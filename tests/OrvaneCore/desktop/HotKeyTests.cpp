#include <OrvaneCore/desktop/HotKey.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

using M = HotKey::Modifiers;

TEST(HotKey, PresetsShowTheirTextsIdentifiersAndMasks) {
  struct Row {
    const char* display;
    const char* id;
    std::uint32_t carbon;
    std::int64_t raw;
  };
  const std::vector<Row> rows{
      {"\u2325Space", "option+49", 0x0800, 2},
      {"\u2303\u2325Space", "control+option+49", 0x1800, 3},
      {"\u2325\u21E7Space", "option+shift+49", 0x0A00, 6},
      {"\u2325\u2318K", "option+command+40", 0x0900, 10},
      {"\u2303\u2325\u2318J", "control+option+command+38", 0x1900, 11},
  };
  const auto& presets = HotKey::presets();
  ASSERT_EQ(presets.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(presets[i].displayText(), rows[i].display);
    EXPECT_EQ(presets[i].id(), rows[i].id);
    EXPECT_EQ(presets[i].carbonModifiers(), rows[i].carbon);
    EXPECT_EQ(presets[i].modifiers.rawValue, rows[i].raw);
    auto found = HotKey::preset(rows[i].id);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, presets[i]);
  }
  EXPECT_EQ(HotKey::defaultQuickAsk(), (HotKey{49, M::of({M::option}), "Space"}));
  EXPECT_EQ(HotKey::defaultQuickAsk().carbonModifiers(), 2048u);
}

TEST(HotKey, TextsFollowTheFixedModifierOrder) {
  const HotKey all{49, M::of({M::command, M::shift, M::option, M::control}), "Space"};
  EXPECT_EQ(all.modifiers.rawValue, 15);
  EXPECT_EQ(all.displayText(), "\u2303\u2325\u21E7\u2318Space");
  EXPECT_EQ(all.id(), "control+option+shift+command+49");
  EXPECT_EQ(all.carbonModifiers(), 0x1B00u);

  const HotKey none{49, M(), "Space"};
  EXPECT_EQ(none.displayText(), "Space");
  EXPECT_EQ(none.id(), "49");
  EXPECT_EQ(none.carbonModifiers(), 0u);

  // Bits outside the four members stay in the value but show nowhere.
  const HotKey extra{40, M(2 | 64), "K"};
  EXPECT_EQ(extra.displayText(), "\u2325K");
  EXPECT_EQ(extra.id(), "option+40");
  EXPECT_EQ(extra.carbonModifiers(), 0x0800u);
  EXPECT_NE(extra, (HotKey{40, M(2), "K"}));
}

TEST(HotKey, UnknownIdentifiersFindNoPreset) {
  for (const char* id : {"command+49", "", "option+49 ", "Option+49", "49+option", "shift+option+49"})
    EXPECT_FALSE(HotKey::preset(id)) << id;
}

TEST(HotKey, IdentifierIgnoresTheKeyNameButEqualityDoesNot) {
  const HotKey a{49, M::of({M::option}), "Space"};
  const HotKey b{49, M::of({M::option}), "Spacebar"};
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);
  std::unordered_set<HotKey> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<HotKey>{}(a), std::hash<HotKey>{}(HotKey{49, M(2), "Space"}));
}

TEST(HotKey, ModifierSetOperations) {
  const auto a = M::of({M::control, M::option});
  const auto b = M::of({M::option, M::command});
  EXPECT_EQ(a.unionWith(b).rawValue, 11);
  EXPECT_EQ(a.intersection(b).rawValue, 2);
  EXPECT_EQ(a.subtracting(b).rawValue, 1);
  EXPECT_TRUE(a.contains(M::control));
  EXPECT_FALSE(a.contains(M::command));
  EXPECT_TRUE(M().isEmpty());
}

}  // namespace
}  // namespace OrvaneCore
