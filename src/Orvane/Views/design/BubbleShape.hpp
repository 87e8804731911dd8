// The corners of a chat bubble: large except the bottom corner on the
// speaker's side, which is small; a radius larger than half the bubble's
// shorter side is limited to it. Plain numbers; the QML item draws them.
#pragma once

namespace OrvaneViews {

struct BubbleShape {
  static constexpr double largeRadius = 16;
  static constexpr double tailRadius = 6;

  bool tailOnRight = false;

  struct Radii {
    double topLeft = 0;
    double topRight = 0;
    double bottomRight = 0;
    double bottomLeft = 0;
    bool operator==(const Radii&) const = default;
  };

  // The radii of a bubble of this size (none below zero).
  Radii radii(double width, double height) const;

  bool operator==(const BubbleShape&) const = default;
};

}  // namespace OrvaneViews
