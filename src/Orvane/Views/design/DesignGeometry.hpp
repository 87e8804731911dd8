// The geometry of the drawn decorations, as plain numbers: sticker outlines
// on a 100 × 100 design grid, the logo on a 64 × 64 grid and the mascot's
// pixel rows. The painted items only draw what these give.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace OrvaneViews {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// One step of an outline: move, line, cubic curve (two controls, then the
// end point) or close.
struct PathStep {
  enum class Kind { move, line, cubic, close };
  Kind kind = Kind::move;
  std::vector<Point> points;
  bool operator==(const PathStep&) const = default;
};

enum class StickerShape { burst, sparkle, flower };

// The outline of a sticker in a rectangle: the shape of the smaller side,
// anchored at the top-left corner.
std::vector<PathStep> stickerPath(StickerShape shape, Rect rect);
// The outline's stroke width for a sticker of `size` points.
double stickerLineWidth(double size);

// The logo at a side of `size` points.
struct LogoGeometry {
  struct Stroke {
    Point from;
    Point to;
    double width = 0;
    double opacity = 1;
    bool operator==(const Stroke&) const = default;
  };
  Rect shadow;  // filled with ink
  Rect face;    // filled with the face colour, outlined with ink
  double cornerRadius = 0;
  double faceLineWidth = 0;
  std::vector<Stroke> strokes;  // ink, round caps
  Rect dot;                     // circle in this square, dot colour, outlined with ink
  double dotLineWidth = 0;
};
LogoGeometry logoGeometry(double size);

inline constexpr std::uint32_t logoInk = 0x171410;
inline constexpr std::uint32_t logoFace = 0xFFCF1F;
inline constexpr std::uint32_t logoDot = 0x2EE88C;

// The mascot: twelve rows of fourteen pixels.
inline constexpr std::array<std::string_view, 12> mascotRows{
    "....PPPPPP....", "...PPPPPPPP...", "..PPPPPPPPPP..", ".PPWKPPPPKWPP.", ".PPWKPPPPKWPP.", "PPPPPPPPPPPPPP",
    "PPPPPPPPPPPPPP", "..PPPPPPPPPP..", "...SSSSSSSS...", "....PPPPPP....", "...PP....PP...", "...PP....PP..."};

struct MascotPixel {
  Rect rect;
  std::uint32_t colour = 0;
  bool operator==(const MascotPixel&) const = default;
};
// The filled pixels of a mascot `width` points wide, each half a point larger
// than its cell so that no seam shows between neighbours.
std::vector<MascotPixel> mascotPixels(double width);
// The mascot's height for a width: square pixels.
inline double mascotHeight(double width) { return width * 12 / 14; }
// How far the mascot rises at the top of a hop.
inline double mascotHopHeight(double width) { return width * 0.06; }

}  // namespace OrvaneViews
