/*
 * Checks the arithmetic behind split panes and tab drops on plain numbers. Weights become child
 * lengths, a divider drag becomes new weights, and a pointer position becomes a drop zone with its
 * highlight. The drag cases feed draggedWeights back into childSizes, so both must agree on the
 * divider thickness of 1 and on the minimum.
 */
#include <Orvane/workspace/WorkspaceGeometry.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Orvane;
namespace Geometry = Orvane::WorkspaceGeometry;

namespace {

// The count is asserted first because the loop indexes want by got's length. The tolerance absorbs
// rounding in sizes such as 680 / 3.
void geoExpectLengths(const std::vector<double>& got, const std::vector<double>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << name << " [" << i << "]";
}

}  // namespace

TEST(WorkspaceGeometry, ChildSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Dividers come off first, then each child gets the minimum and the rest is shared by weight.
  // For 360 and 160: 1001 - 1 = 1000, less 2 * 240 leaves 520, giving 240 + 360 and 240 + 160.
  // Three children in 500 have 498 to share, so the minimum drops to 166.
  struct Case {
    const char* name;
    std::vector<double> weights;
    double total;
    double minimum;
    std::vector<double> sizes;
  } cases[] = {
      {"two equal at 1001", {1, 1}, 1001, 240, {500, 500}},
      {"weights 360 and 160 after a drag", {360, 160}, 1001, 240, {600, 400}},
      {"three children in 500: the minimum lowered", {1, 1, 1}, 500, 240, {166, 166, 166}},
      {"vertical 2 and 1", {2, 1}, 1001, 160, {160 + 680.0 * 2 / 3, 160 + 680.0 / 3}},
      {"0 and -1 share equally", {0, -1}, 1001, 240, {500, 500}},
      {"NaN and infinity count as 0", {nan, inf, 1}, 1002, 240, {240, 240, 520}},
      {"a total that is not finite", {1, 1}, inf, 240, {0, 0}},
      {"no children", {}, 500, 240, {}},
      {"too short for the dividers", {1, 1, 1}, 1, 240, {0, 0, 0}},
  };
  for (const auto& c : cases) geoExpectLengths(Geometry::childSizes(c.weights, c.total, 1, c.minimum), c.sizes, c.name);
  // Three children after two were dragged fall back to equal shares.
  EXPECT_EQ(Geometry::effectiveWeights({360, 160}, 3), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(Geometry::effectiveWeights({360, 160}, 2), (std::vector<double>{360, 160}));
}

TEST(WorkspaceGeometry, DividerDrags) {
  const std::vector<double> equal{1, 1};
  // The new weights are the lengths above the minimum. A drag of +100 turns 500 and 500 into 600
  // and 400, so the weights are 360 and 160. At +400 the second child stops at 240 and its weight
  // is 0.
  struct Case {
    const char* name;
    double translation;
    std::vector<double> weights;
    std::vector<double> sizes;
  } cases[] = {
      {"+100", 100, {360, 160}, {600, 400}},
      {"+400 stops at the minimum", 400, {520, 0}, {760, 240}},
      {"-1000 stops at the minimum", -1000, {0, 520}, {240, 760}},
      {"NaN keeps the start", std::numeric_limits<double>::quiet_NaN(), {1, 1}, {500, 500}},
  };
  for (const auto& c : cases) {
    const auto weights = Geometry::draggedWeights(equal, 0, c.translation, 1001, 240);
    geoExpectLengths(weights, c.weights, c.name);
    geoExpectLengths(Geometry::childSizes(weights, 1001, 1, 240), c.sizes, c.name);
  }
  EXPECT_EQ(Geometry::draggedWeights(equal, 1, 50, 1001, 240), equal);  // no boundary after the last child
  // Other children keep their lengths.
  const auto three = Geometry::draggedWeights({1, 1, 1}, 1, 50, 1202, 240);
  // 1202 less two dividers gives 400 each. Moving the second boundary by 50 changes only the two
  // children beside it.
  geoExpectLengths(Geometry::childSizes(three, 1202, 1, 240), {400, 450, 350}, "three");
}

TEST(WorkspaceGeometry, DropZones) {
  // In an area 400 wide the leading band ends before x = 120, so 119 is leading and 120 is center.
  // In the corners the horizontal edge wins: (0, 0) is leading, not top.
  struct Case {
    double x, y;
    WorkspaceDropEdge zone;
  } cases[] = {
      {10, 150, WorkspaceDropEdge::leading},   {390, 150, WorkspaceDropEdge::trailing},
      {200, 20, WorkspaceDropEdge::top},       {200, 290, WorkspaceDropEdge::bottom},
      {200, 150, WorkspaceDropEdge::center},   {119, 150, WorkspaceDropEdge::leading},
      {120, 150, WorkspaceDropEdge::center},   {0, 0, WorkspaceDropEdge::leading},
      {400, 300, WorkspaceDropEdge::trailing},
  };
  for (const auto& c : cases) EXPECT_EQ(Geometry::dropZone(c.x, c.y, 400, 300), c.zone) << c.x << "," << c.y;
  // An area without width or height gives center, so no edge is chosen from a zero extent.
  EXPECT_EQ(Geometry::dropZone(1, 1, 0, 0), WorkspaceDropEdge::center);
  EXPECT_EQ(Geometry::dropZone(1, 1, 400, 0), WorkspaceDropEdge::center);

  // The highlight is inset by 4 on each side, leaving 400 by 300 of 408 by 308. The trailing half
  // therefore starts at 4 + 200 = 204, and the bottom half at 4 + 150 = 154.
  EXPECT_EQ(Geometry::dropHighlight(WorkspaceDropEdge::trailing, 408, 308), (Geometry::Rect{204, 4, 200, 300}));
  EXPECT_EQ(Geometry::dropHighlight(WorkspaceDropEdge::bottom, 408, 308), (Geometry::Rect{4, 154, 400, 150}));
  EXPECT_EQ(Geometry::dropHighlight(WorkspaceDropEdge::center, 408, 308), (Geometry::Rect{4, 4, 400, 300}));
}
