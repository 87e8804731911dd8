// One line of text found in a picture, as the layout step receives it.
#pragma once

#include <algorithm>
#include <string>

namespace ChatKit {

// A rectangle normalised to the picture (0 to 1 on both axes), origin at the
// lower left, so a larger y is higher on the page.
struct TextBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // The same rectangle with negative sizes flipped to positive.
  TextBox standardized() const {
    TextBox b = *this;
    if (b.width < 0) {
      b.x += b.width;
      b.width = -b.width;
    }
    if (b.height < 0) {
      b.y += b.height;
      b.height = -b.height;
    }
    return b;
  }
  double minX() const { return standardized().x; }
  double maxX() const { return standardized().x + standardized().width; }
  double midX() const { return (minX() + maxX()) / 2; }
  double minY() const { return standardized().y; }
  double maxY() const { return standardized().y + standardized().height; }
  double midY() const { return (minY() + maxY()) / 2; }
  double boxHeight() const { return standardized().height; }
  TextBox united(const TextBox& other) const {
    const double x0 = std::min(minX(), other.minX()), y0 = std::min(minY(), other.minY());
    return TextBox{x0, y0, std::max(maxX(), other.maxX()) - x0, std::max(maxY(), other.maxY()) - y0};
  }
};

struct RecognizedLine {
  std::string text;  // as recognised, not trimmed
  TextBox box;
  double confidence = 0;  // 0 to 1

  bool operator==(const RecognizedLine& other) const {
    const TextBox a = box.standardized(), b = other.box.standardized();
    return text == other.text && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           confidence == other.confidence;
  }
};

}  // namespace ChatKit
