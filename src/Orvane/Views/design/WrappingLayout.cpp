/*
 * Breaks child sizes into lines with rows, on which both size and place build, so measuring and
 * placing agree for the same width. It keeps no state but the spacing, used between children and
 * between lines alike.
 */
#include <Orvane/Views/design/WrappingLayout.hpp>

#include <algorithm>
#include <limits>

namespace OrvaneViews {

std::vector<WrappingLayout::Row> WrappingLayout::rows(const std::vector<Size>& children,
                                                      std::optional<double> maxWidth) const {
  const double limit = maxWidth.value_or(std::numeric_limits<double>::infinity());
  std::vector<Row> result;
  Row current;
  double y = 0;
  for (std::size_t index = 0; index < children.size(); ++index) {
    const auto [w, h] = children[index];
    // With spacing 10 and limit 100, widths 40 and 50 share a line (40 + 10 + 50 = 100) and a
    // following 30 starts the next. The test for items keeps an overwide first child from leaving
    // an empty line.
    if (!current.items.empty() && current.width + spacing + w > limit) {
      current.y = y;
      y += current.height + spacing;
      result.push_back(std::move(current));
      // Replaces the moved-from row entirely.
      current = Row{{index}, w, h, 0};
      continue;
    }
    current.width = current.items.empty() ? w : current.width + spacing + w;
    current.height = std::max(current.height, h);
    current.items.push_back(index);
  }
  if (!current.items.empty()) {
    current.y = y;
    result.push_back(std::move(current));
  }
  return result;
}

WrappingLayout::Size WrappingLayout::size(const std::vector<Size>& children,
                                          std::optional<double> proposedWidth) const {
  const auto lines = rows(children, proposedWidth);
  // back() below needs at least one line.
  if (lines.empty()) return {};
  Size result;
  for (const auto& line : lines) result.width = std::max(result.width, line.width);
  result.height = lines.back().y + lines.back().height;
  return result;
}

std::vector<WrappingLayout::Placement> WrappingLayout::place(const std::vector<Size>& children,
                                                             double boundsWidth) const {
  std::vector<Placement> result(children.size());
  for (const auto& line : rows(children, boundsWidth)) {
    double x = 0;
    for (const std::size_t index : line.items) {
      // Only the placement is narrowed; the row's own width keeps the child's full width.
      const double width = std::min(children[index].width, boundsWidth);
      // Stored by child index, so placements follow the children's order.
      result[index] = {x, line.y, width, children[index].height};
      x += width + spacing;
    }
  }
  return result;
}

}  // namespace OrvaneViews
