// The picture type of the vision side: premultiplied float RGBA pixels in the
// working space (linear light) placed on a plane, with an extent rectangle in
// doubles. Geometry (crop, translation, scale) changes only the placement
// and the extent, exactly; pixel work happens when the picture is resampled,
// composited or rendered. Coordinates run right and down from the top-left
// corner, one unit a pixel.
#pragma once

#include <LMCommon/input/UserInputMedia.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace LMVision {

struct ImageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const ImageRect&, const ImageRect&) = default;
};

using ImageSize = LMCommon::MediaSize;

// Colour components in sRGB, 0 to 1, with straight alpha.
struct RGBAColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

enum class ResamplingMethod { bicubic, lanczos };

class VisionImage {
 public:
  VisionImage() = default;

  // width × height pixels of premultiplied RGBA working values, rows top to
  // bottom; the extent is (0, 0, width, height).
  static VisionImage fromWorkingPixels(std::int64_t width, std::int64_t height, std::vector<float> rgba);
  // A decoded 8-bit sRGB bitmap with straight alpha, brought into the working
  // space: the sRGB curve removed, alpha premultiplied.
  static VisionImage fromRGBA8(const LMCommon::RGBAPixelBuffer& bitmap);
  // The image of a user input (decoding a file when it names one); throws
  // UserInputError as UserInputImage::asCIImage does.
  static VisionImage fromUserInput(const LMCommon::UserInputImage& image);

  const ImageRect& extent() const { return extent_; }

  // The extent becomes its intersection with `rect`.
  VisionImage cropped(const ImageRect& rect) const;
  VisionImage translated(double dx, double dy) const;
  // Scales the plane about the origin; the extent scales exactly.
  VisionImage scaled(double sx, double sy) const;

  // Applies `f` to the straight (unpremultiplied) colour of every pixel; alpha
  // is kept. Transparent pixels stay transparent.
  VisionImage mappingColours(const std::function<void(float* rgb)>& f) const;

  // The image scaled by (fx, fy) about the origin with the filter of
  // `method` (support widened by the shrink factor when shrinking), cropped
  // to `crop`, which must start at the origin. Folds any pending geometry in.
  VisionImage resampled(double fx, double fy, ResamplingMethod method, const ImageRect& crop) const;

  // This image over a solid background of premultiplied working values
  // covering `rect`, which starts at the origin and has whole-number sides.
  VisionImage compositedOver(const std::array<float, 4>& background, const ImageRect& rect) const;

  // Writes the pixels of `bounds`, one unit a pixel, onto a width × height
  // grid: `planes` receives red, green and blue as three planes of
  // width × height floats. Pixels outside the extent are 0.
  void renderRGBPlanes(const ImageRect& bounds, std::int64_t width, std::int64_t height, float* planes) const;

  // The premultiplied working value at a plane point, as renders see it.
  std::array<float, 4> valueAt(double x, double y) const;

 private:
  struct Raster {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<float> rgba;
  };

  // The value at a plane point: bilinear over the raster, held at its edges;
  // 0 outside the extent.
  void sample(double x, double y, float* rgba) const;
  bool pixelAligned(double originX, double originY) const;

  std::shared_ptr<const Raster> raster_;
  // A raster pixel's corner (i, j) sits at (i * scaleX + offsetX, j * scaleY + offsetY).
  double scaleX_ = 1;
  double scaleY_ = 1;
  double offsetX_ = 0;
  double offsetY_ = 0;
  ImageRect extent_;
};

}  // namespace LMVision
