// The bubble outline as numbers: radii by inset and tail side, the outline's
// place inside its frame, and insets that add up.
#include <gtest/gtest.h>

#include <Orvane/Views/design/BubbleShape.hpp>

namespace {

using OrvaneViews::BubbleShape;
using OrvaneViews::PathStep;
using OrvaneViews::Point;
using OrvaneViews::Rect;
using Radii = BubbleShape::Radii;

// The end points of the steps (the corners' curves end where the next edge starts).
std::vector<Point> endPoints(const std::vector<PathStep>& steps) {
  std::vector<Point> points;
  for (const auto& step : steps) {
    if (!step.points.empty()) points.push_back(step.points.back());
  }
  return points;
}

TEST(BubbleShapeGeometry, RadiiByInsetAndTailSide) {
  struct Case {
    double inset;
    bool tailOnRight;
    Radii radii;  // top left, top right, bottom right, bottom left
  };
  for (const auto& c : {Case{0, true, {16, 16, 6, 16}}, Case{0, false, {16, 16, 16, 6}}, Case{4, true, {12, 12, 2, 12}},
                        Case{6, false, {10, 10, 10, 0}}, Case{9, true, {7, 7, 0, 7}}, Case{16, true, {0, 0, 0, 0}},
                        Case{20, false, {0, 0, 0, 0}}}) {
    EXPECT_EQ((BubbleShape{c.tailOnRight, c.inset}).radii(), c.radii) << c.inset << " " << c.tailOnRight;
  }
}

TEST(BubbleShapeGeometry, OutlineLiesInsideTheFrameByTheInset) {
  const Rect frame{10, 20, 200, 100};
  const auto steps = BubbleShape{true, 4}.path(frame);
  ASSERT_EQ(steps.front().kind, PathStep::Kind::move);
  ASSERT_EQ(steps.back().kind, PathStep::Kind::close);
  // Edges 4 points in: top at y 24, right at x 206, bottom at 116, left at 14;
  // the tail corner (bottom right) has radius 2, the others 12.
  EXPECT_EQ(endPoints(steps),
            (std::vector<Point>{
                {26, 24}, {194, 24}, {206, 36}, {206, 114}, {204, 116}, {26, 116}, {14, 104}, {14, 36}, {26, 24}}));
  // A square corner is a plain line to the corner point.
  const auto square = BubbleShape{false, 16}.path(frame);
  for (const auto& step : square) EXPECT_NE(step.kind, PathStep::Kind::cubic);
  EXPECT_EQ(endPoints(square),
            (std::vector<Point>{
                {26, 36}, {194, 36}, {194, 36}, {194, 104}, {194, 104}, {26, 104}, {26, 104}, {26, 36}, {26, 36}}));
}

TEST(BubbleShapeGeometry, InsetsAddUp) {
  const Rect frame{0, 0, 120, 48};
  const auto twice = BubbleShape{true, 0}.insetBy(1).insetBy(2);
  EXPECT_EQ(twice, (BubbleShape{true, 3}));
  EXPECT_EQ(twice.path(frame), (BubbleShape{true, 3}).path(frame));
  // Radii never exceed half the shorter side of a small bubble.
  const auto small = endPoints(BubbleShape{false, 0}.path({0, 0, 40, 20}));
  EXPECT_EQ(small.front(), (Point{10, 0}));
  EXPECT_EQ(OrvaneViews::svgPathData({{PathStep::Kind::move, {{1, 2}}}, {PathStep::Kind::close, {}}}),
            "M 1.000 2.000 Z");
}

}  // namespace
