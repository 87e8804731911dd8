/*
 * Turns fixed design coordinates into outlines, strokes and pixels at the size asked for. Each
 * function derives one scale factor from that size and multiplies the design numbers by it, so
 * nothing is stored between calls and the same input gives the same result. Sticker outlines come
 * out as a list of steps to be replayed in order; the logo and the mascot come out as rectangles
 * and lines.
 */
#include <Orvane/Views/design/DesignGeometry.hpp>

#include <algorithm>

namespace OrvaneViews {

namespace {

using StepKind = PathStep::Kind;

// Design points of one cubic: two controls, then the end.
struct Cubic {
  // The end point is the first field, so {{96, 50}, {54, 32}, {68, 46}} ends at (96, 50). The
  // cubic helper in stickerPath puts the controls back in front, as PathStep wants them.
  Point to, control1, control2;
};

}  // namespace

std::vector<PathStep> stickerPath(StickerShape shape, Rect rect) {
  // The size of one design unit. A 200 by 50 rectangle gives 0.5, so the shape fills a 50 by 50
  // square at its left end; a negative side gives 0, and every point falls on the rectangle's
  // origin.
  const double u = std::max(0.0, std::min(rect.width, rect.height)) / 100;
  const auto at = [&](Point p) { return Point{rect.x + p.x * u, rect.y + p.y * u}; };
  const auto cubic = [&](Cubic c) { return PathStep{StepKind::cubic, {at(c.control1), at(c.control2), at(c.to)}}; };
  std::vector<PathStep> path;
  switch (shape) {
    case StickerShape::burst: {
      // Eight tips 47 units from the centre (50, 50) alternate with eight notches about 25.85
      // units from it.
      static constexpr std::array<Point, 16> points{{{50, 3},
                                                     {59.89, 26.12},
                                                     {83.23, 16.77},
                                                     {73.88, 40.11},
                                                     {97, 50},
                                                     {73.88, 59.89},
                                                     {83.23, 83.23},
                                                     {59.89, 73.88},
                                                     {50, 97},
                                                     {40.11, 73.88},
                                                     {16.77, 83.23},
                                                     {26.12, 59.89},
                                                     {3, 50},
                                                     {26.12, 40.11},
                                                     {16.77, 16.77},
                                                     {40.11, 26.12}}};
      path.push_back({StepKind::move, {at(points[0])}});
      for (std::size_t i = 1; i < points.size(); ++i) path.push_back({StepKind::line, {at(points[i])}});
      path.push_back({StepKind::close, {}});
      break;
    }
    // Four curves join the tips at top, right, bottom and left; their controls lie near the
    // centre, which pulls the sides inwards.
    case StickerShape::sparkle:
      path.push_back({StepKind::move, {at({50, 4})}});
      path.push_back(cubic({{96, 50}, {54, 32}, {68, 46}}));
      path.push_back(cubic({{50, 96}, {68, 54}, {54, 68}}));
      path.push_back(cubic({{4, 50}, {46, 68}, {32, 54}}));
      path.push_back(cubic({{50, 4}, {32, 46}, {46, 32}}));
      path.push_back({StepKind::close, {}});
      break;
    case StickerShape::flower: {
      // Each petal starts and ends at the centre, and is the one before it given a quarter turn
      // about (50, 50): (80, 10) becomes (90, 80), then (20, 90), then (10, 20). A change to one
      // petal must be turned into the other three.
      static constexpr std::array<std::array<Cubic, 3>, 4> petals{{
          {{{{80, 10}, {50, 20}, {62, 6}}, {{82, 40}, {92, 14}, {94, 30}}, {{50, 50}, {74, 46}, {62, 50}}}},
          {{{{90, 80}, {80, 50}, {94, 62}}, {{60, 82}, {86, 92}, {70, 94}}, {{50, 50}, {54, 74}, {50, 62}}}},
          {{{{20, 90}, {50, 80}, {38, 94}}, {{18, 60}, {8, 86}, {6, 70}}, {{50, 50}, {26, 54}, {38, 50}}}},
          {{{{10, 20}, {20, 50}, {6, 38}}, {{40, 18}, {14, 8}, {30, 6}}, {{50, 50}, {46, 26}, {50, 38}}}},
      }};
      for (const auto& petal : petals) {
        // A move for each petal makes it a closed subpath of its own.
        path.push_back({StepKind::move, {at({50, 50})}});
        for (const auto& c : petal) path.push_back(cubic(c));
        path.push_back({StepKind::close, {}});
      }
      path.push_back({StepKind::close, {}});
      break;
    }
  }
  return path;
}

// Up to a size of 45 the width stays at 1.5; a size of 60 gives 2.
double stickerLineWidth(double size) { return std::max(size / 30, 1.5); }

// Every length scales with size / 64, line widths included: at 32 points the corner radius is 7
// and the face's outline 2. The shadow is the face's square shifted by 4 units right and down.
LogoGeometry logoGeometry(double size) {
  const double s = size / 64;
  const auto rect = [s](double x, double y, double w, double h) { return Rect{x * s, y * s, w * s, h * s}; };
  // Strokes are horizontal, so one y serves both ends.
  const auto stroke = [s](double x1, double x2, double y, double width, double opacity) {
    return LogoGeometry::Stroke{{x1 * s, y * s}, {x2 * s, y * s}, width * s, opacity};
  };
  LogoGeometry logo;
  logo.shadow = rect(6, 6, 54, 54);
  logo.face = rect(2, 2, 54, 54);
  logo.cornerRadius = 14 * s;
  logo.faceLineWidth = 4 * s;
  logo.strokes = {stroke(13, 22, 37, 5, 1), stroke(26, 35, 37, 5, 1), stroke(39, 43, 37, 5, 1),
                  stroke(13, 32, 25, 4, 0.7)};
  logo.dot = rect(36.5, 18.5, 11, 11);
  logo.dotLineWidth = 3 * s;
  return logo;
}

std::vector<MascotPixel> mascotPixels(double width) {
  // The 14 is the length of a row in mascotRows and must change with it. A width of 140 gives
  // cells of 10, so the first filled pixel, row 0 and column 4, starts at (40, 0) and is 10.5
  // wide.
  const double cell = width / 14;
  std::vector<MascotPixel> pixels;
  for (std::size_t r = 0; r < mascotRows.size(); ++r) {
    for (std::size_t c = 0; c < mascotRows[r].size(); ++c) {
      std::uint32_t colour = 0;
      switch (mascotRows[r][c]) {
        case 'P': colour = 0xF13D7E; break;
        case 'S': colour = 0xC2275C; break;
        case 'W': colour = 0xFFFDF8; break;
        case 'K': colour = 0x171410; break;
        // This continues the column loop, not the switch: a dot, or any other letter, leaves no
        // pixel.
        default: continue;
      }
      pixels.push_back(
          {{static_cast<double>(c) * cell, static_cast<double>(r) * cell, cell + 0.5, cell + 0.5}, colour});
    }
  }
  return pixels;
}

}  // namespace OrvaneViews
