// The arithmetic of the workspace views, kept out of them so it can be
// checked as numbers: how a split divides its length among its children and
// what a divider drag does to their weights, where a dropped tab goes in a
// pane, and the rectangle that shows it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <Orvane/workspace/WorkspaceLayout.hpp>

namespace Orvane::WorkspaceGeometry {

inline constexpr double horizontalMinimum = 240;  // a child's width
inline constexpr double verticalMinimum = 160;    // a child's height
inline constexpr double dividerThickness = 1;
inline constexpr double dividerGrabWidth = 7;
inline constexpr double edgeBand = 0.3;

double minimumLength(WorkspaceAxis axis);

// The stored weights when there is one per child, else equal weights.
std::vector<double> effectiveWeights(const std::vector<double>& weights, std::size_t children);

// One length per weight: each child gets the minimum (lowered to an equal
// share when the length cannot hold n minimums) plus its share of the rest.
// Weights that are not positive finite numbers count as 0 (all 0: equal
// shares); a total that is not finite counts as 0. The lengths and the
// dividers between them add up to the total.
std::vector<double> childSizes(const std::vector<double>& weights, double total, double divider, double minimum);

// The weights after a divider drag by `translation` (the whole drag, measured
// from `start`, the weights when it began) across boundary `boundary` of a
// split `length` long: the two neighbours of the boundary trade length, each
// kept at the minimum or more. Every other child keeps its length. An
// undefined translation or a boundary outside the children gives `start`.
std::vector<double> draggedWeights(const std::vector<double>& start, std::size_t boundary, double translation,
                                   double length, double minimum);

// Where a tab dropped at (x, y) in a pane's content of the size (w, h) goes:
// the nearest edge when nearer than the band (as a fraction of the size; ties
// to leading, trailing, top, bottom in that order), else the centre; a size
// that is not positive puts everything in the centre.
WorkspaceDropEdge dropZone(double x, double y, double width, double height, double band = edgeBand);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The highlight of a drop zone, inside the content inset by 4 points.
Rect dropHighlight(WorkspaceDropEdge zone, double width, double height);

}  // namespace Orvane::WorkspaceGeometry
