// The bubble's corners as numbers: by the tail's side, and limited by the
// bubble's size.
#include <gtest/gtest.h>

#include <Orvane/Views/design/BubbleShape.hpp>

namespace {

using OrvaneViews::BubbleShape;
using Radii = BubbleShape::Radii;

TEST(BubbleShapeGeometry, RadiiByTailSideAndSize) {
  struct Case {
    bool tailOnRight;
    double width;
    double height;
    Radii radii;  // top left, top right, bottom right, bottom left
  };
  for (const auto& c : {Case{true, 200, 100, {16, 16, 6, 16}}, Case{false, 200, 100, {16, 16, 16, 6}},
                        // A small bubble: no radius beyond half its shorter side.
                        Case{false, 40, 20, {10, 10, 10, 6}}, Case{true, 9, 30, {4.5, 4.5, 4.5, 4.5}},
                        Case{true, 0, 30, {0, 0, 0, 0}}, Case{false, -4, 30, {0, 0, 0, 0}}}) {
    EXPECT_EQ((BubbleShape{c.tailOnRight}).radii(c.width, c.height), c.radii)
        << c.tailOnRight << " " << c.width << "x" << c.height;
  }
}

}  // namespace
