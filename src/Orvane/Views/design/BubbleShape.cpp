/*
 * Caps the four corner radii by the bubble's size, so that two corners never overlap along a side.
 */
#include <Orvane/Views/design/BubbleShape.hpp>

#include <algorithm>

namespace OrvaneViews {

BubbleShape::Radii BubbleShape::radii(double width, double height) const {
  // A 20 by 100 bubble has a limit of 10: its large corners become 10 and the tail stays 6.
  const double limit = std::max(0.0, std::min(width, height) / 2);
  const double large = std::min(largeRadius, limit);
  const double tail = std::min(tailRadius, limit);
  return {large, large, tailOnRight ? tail : large, tailOnRight ? large : tail};
}

}  // namespace OrvaneViews
