#include <Orvane/Views/design/BubbleOutline.hpp>

#include <Orvane/Views/design/BubbleShape.hpp>

namespace OrvaneViews {

QString BubbleOutline::path() const {
  const BubbleShape shape{tailOnRight_, inset_};
  return QString::fromStdString(svgPathData(shape.path({0, 0, width_, height_})));
}

}  // namespace OrvaneViews

#include "moc_BubbleOutline.cpp"
