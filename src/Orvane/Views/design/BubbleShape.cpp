#include <Orvane/Views/design/BubbleShape.hpp>

#include <algorithm>
#include <cstdio>

namespace OrvaneViews {

namespace {

// The control distance of a quarter circle drawn as one cubic curve.
constexpr double kappa = 0.5522847498;

}  // namespace

BubbleShape::Radii BubbleShape::radii() const {
  const double large = std::max(0.0, largeRadius - inset);
  const double tail = std::max(0.0, tailRadius - inset);
  return {large, large, tailOnRight ? tail : large, tailOnRight ? large : tail};
}

Rect BubbleShape::outlineRect(Rect frame) const {
  return {frame.x + inset, frame.y + inset, std::max(0.0, frame.width - 2 * inset),
          std::max(0.0, frame.height - 2 * inset)};
}

std::vector<PathStep> BubbleShape::path(Rect frame) const {
  const Rect r = outlineRect(frame);
  const double limit = std::min(r.width, r.height) / 2;
  auto [tl, tr, br, bl] = radii();
  tl = std::min(tl, limit);
  tr = std::min(tr, limit);
  br = std::min(br, limit);
  bl = std::min(bl, limit);
  const double left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height;

  std::vector<PathStep> steps;
  const auto line = [&](Point to) { steps.push_back({PathStep::Kind::line, {to}}); };
  // A corner from `from` to `to` around the corner point `corner`.
  const auto corner = [&](double radius, Point from, Point cornerPoint, Point to) {
    if (radius <= 0) return line(cornerPoint);
    const Point c1{from.x + (cornerPoint.x - from.x) * kappa, from.y + (cornerPoint.y - from.y) * kappa};
    const Point c2{to.x + (cornerPoint.x - to.x) * kappa, to.y + (cornerPoint.y - to.y) * kappa};
    steps.push_back({PathStep::Kind::cubic, {c1, c2, to}});
  };
  steps.push_back({PathStep::Kind::move, {{left + tl, top}}});
  line({right - tr, top});
  corner(tr, {right - tr, top}, {right, top}, {right, top + tr});
  line({right, bottom - br});
  corner(br, {right, bottom - br}, {right, bottom}, {right - br, bottom});
  line({left + bl, bottom});
  corner(bl, {left + bl, bottom}, {left, bottom}, {left, bottom - bl});
  line({left, top + tl});
  corner(tl, {left, top + tl}, {left, top}, {left + tl, top});
  steps.push_back({PathStep::Kind::close, {}});
  return steps;
}

std::string svgPathData(const std::vector<PathStep>& steps) {
  std::string data;
  char number[32];
  const auto add = [&](Point p) {
    std::snprintf(number, sizeof number, " %.3f %.3f", p.x, p.y);
    data += number;
  };
  for (const auto& step : steps) {
    if (!data.empty()) data += ' ';
    switch (step.kind) {
      case PathStep::Kind::move: data += 'M'; break;
      case PathStep::Kind::line: data += 'L'; break;
      case PathStep::Kind::cubic: data += 'C'; break;
      case PathStep::Kind::close: data += 'Z'; break;
    }
    for (const auto& p : step.points) add(p);
  }
  return data;
}

}  // namespace OrvaneViews
