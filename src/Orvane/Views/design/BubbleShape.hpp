// The outline of a chat bubble: a rounded rectangle whose corners are large
// except the bottom corner on the speaker's side, which is small. Drawn
// `inset` points inside its frame, with radii shrinking by the inset and
// never below zero, so that a border drawn inside the edge follows the same
// rules. Plain numbers; the QML item draws the path.
#pragma once

#include <string>
#include <vector>

#include <Orvane/Views/design/DesignGeometry.hpp>

namespace OrvaneViews {

struct BubbleShape {
  static constexpr double largeRadius = 16;
  static constexpr double tailRadius = 6;

  bool tailOnRight = false;
  double inset = 0;

  struct Radii {
    double topLeft = 0;
    double topRight = 0;
    double bottomRight = 0;
    double bottomLeft = 0;
    bool operator==(const Radii&) const = default;
  };

  // A copy drawn `by` points further inside.
  BubbleShape insetBy(double by) const { return {tailOnRight, inset + by}; }
  Radii radii() const;
  // The frame shrunk by the inset on every side (never below zero size).
  Rect outlineRect(Rect frame) const;
  // The closed outline, clockwise from the top edge; a corner of radius 0 is
  // square, and radii larger than half a side are limited to it.
  std::vector<PathStep> path(Rect frame) const;

  bool operator==(const BubbleShape&) const = default;
};

// The steps as SVG path data ("M 16 0 L …"), as QtQuick Shapes draw it.
std::string svgPathData(const std::vector<PathStep>& steps);

}  // namespace OrvaneViews
