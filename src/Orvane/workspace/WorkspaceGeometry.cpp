/*
 * Turns weights, points and pane sizes into lengths, drop edges and rectangles. childSizes sets
 * the rule a split follows: a minimum for each child, then a weighted part of what is left.
 * draggedWeights runs it on the starting weights, shifts length across one boundary and converts
 * the result back into weights that childSizes reads the same way. dropZone picks the zone that
 * dropHighlight frames, and nothing is kept between calls.
 */
#include <Orvane/workspace/WorkspaceGeometry.hpp>

#include <algorithm>
#include <cmath>

namespace Orvane::WorkspaceGeometry {

double minimumLength(WorkspaceAxis axis) {
  return axis == WorkspaceAxis::horizontal ? horizontalMinimum : verticalMinimum;
}

std::vector<double> effectiveWeights(const std::vector<double>& weights, std::size_t children) {
  if (weights.size() == children) return weights;
  return std::vector<double>(children, 1.0);
}

std::vector<double> childSizes(const std::vector<double>& weights, double total, double divider, double minimum) {
  const std::size_t n = weights.size();
  if (n == 0) return {};
  auto counted = [](double w) { return std::isfinite(w) && w > 0 ? w : 0.0; };
  double sum = 0;
  for (double w : weights) sum += counted(w);
  const double length = std::isfinite(total) ? total : 0.0;
  const double available = std::max(0.0, length - divider * static_cast<double>(n - 1));
  // Weights 1 and 3 with a total of 1000, a divider of 1 and a minimum of 240 leave 999 available
  // and a rest of 519, so the sizes are 369.75 and 629.25.
  const double effectiveMinimum = std::min(std::max(minimum, 0.0), available / static_cast<double>(n));
  const double rest = available - effectiveMinimum * static_cast<double>(n);
  std::vector<double> sizes;
  sizes.reserve(n);
  for (double w : weights) {
    const double share = sum > 0 ? counted(w) / sum : 1.0 / static_cast<double>(n);
    sizes.push_back(effectiveMinimum + rest * share);
  }
  return sizes;
}

std::vector<double> draggedWeights(const std::vector<double>& start, std::size_t boundary, double translation,
                                   double length, double minimum) {
  const auto sizes = childSizes(start, length, dividerThickness, minimum);
  const std::size_t n = sizes.size();
  if (boundary + 1 >= n || !std::isfinite(translation)) return start;
  const double e = std::min(std::max(0.0, length - static_cast<double>(n - 1)) / static_cast<double>(n), minimum);
  const double pair = sizes[boundary] + sizes[boundary + 1];
  // Both bounds use e, so neither neighbour drops below it; the second takes what remains of the
  // pair.
  const double first = std::min(std::max(e, pair - e), std::max(e, sizes[boundary] + translation));
  auto lengths = sizes;
  lengths[boundary] = first;
  lengths[boundary + 1] = pair - first;
  std::vector<double> weights;
  weights.reserve(n);
  // childSizes adds the minimum back, so a weight here is the length beyond it. Dragging 369.75
  // and 629.25 by 100 gives 229.75 and 289.25, which again sum to 519.
  for (double l : lengths) weights.push_back(l - e);
  return weights;
}

WorkspaceDropEdge dropZone(double x, double y, double width, double height, double band) {
  // Negated comparisons send a NaN size to the centre too.
  if (!(width > 0) || !(height > 0)) return WorkspaceDropEdge::center;
  const std::pair<WorkspaceDropEdge, double> candidates[] = {
      {WorkspaceDropEdge::leading, x / width},
      {WorkspaceDropEdge::trailing, 1 - x / width},
      {WorkspaceDropEdge::top, y / height},
      {WorkspaceDropEdge::bottom, 1 - y / height},
  };
  // Distances are fractions, not points: at (40, 30) in 400 by 200, leading (0.1) beats top
  // (0.15).
  auto best = candidates[0];
  for (const auto& candidate : candidates)
    if (candidate.second < best.second) best = candidate;
  return best.second < band ? best.first : WorkspaceDropEdge::center;
}

Rect dropHighlight(WorkspaceDropEdge zone, double width, double height) {
  const double w = std::max(0.0, width - 8), h = std::max(0.0, height - 8);
  Rect r{4, 4, w, h};
  switch (zone) {
    case WorkspaceDropEdge::leading: r.width = w / 2; break;
    case WorkspaceDropEdge::trailing:
      r.x += w / 2;
      r.width = w / 2;
      break;
    case WorkspaceDropEdge::top: r.height = h / 2; break;
    case WorkspaceDropEdge::bottom:
      r.y += h / 2;
      r.height = h / 2;
      break;
    case WorkspaceDropEdge::center: break;
  }
  return r;
}

}  // namespace Orvane::WorkspaceGeometry
