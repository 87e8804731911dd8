// The line breaking of a wrapping row: children left to right, a new line
// when the next child does not fit (a sum equal to the width still fits), a
// child wider than the width alone on its line. Plain numbers, no items.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace OrvaneViews {

struct WrappingLayout {
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Row {
    std::vector<std::size_t> items;
    double width = 0;
    double height = 0;
    double y = 0;
    bool operator==(const Row&) const = default;
  };
  struct Placement {
    double x = 0;
    double y = 0;
    double width = 0;  // the proposed width: the child's, at most the bounds'
    double height = 0;
    bool operator==(const Placement&) const = default;
  };

  double spacing = 0;

  // No maximum width puts every child on one line.
  std::vector<Row> rows(const std::vector<Size>& children, std::optional<double> maxWidth) const;
  Size size(const std::vector<Size>& children, std::optional<double> proposedWidth) const;
  // One placement per child, relative to the top-left corner of the bounds.
  std::vector<Placement> place(const std::vector<Size>& children, double boundsWidth) const;
};

}  // namespace OrvaneViews
