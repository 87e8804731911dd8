/*
 * Picks two radii from BubbleShape for the current size: with the tail on the right, bottomRight
 * is the tail's corner and bottomLeft stands for the large ones.
 */
#include <Orvane/Views/design/BubbleOutline.hpp>

#include <Orvane/Views/design/BubbleShape.hpp>

namespace OrvaneViews {

double BubbleOutline::largeRadius() const {
  const auto radii = BubbleShape{tailOnRight_}.radii(width_, height_);
  return tailOnRight_ ? radii.bottomLeft : radii.bottomRight;
}

double BubbleOutline::tailRadius() const {
  const auto radii = BubbleShape{tailOnRight_}.radii(width_, height_);
  return tailOnRight_ ? radii.bottomRight : radii.bottomLeft;
}

}  // namespace OrvaneViews

#include "moc_BubbleOutline.cpp"
