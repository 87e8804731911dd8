/*
 * Holds an image as a shared raster of premultiplied linear RGBA floats, placed on a plane by a
 * scale, an offset and an extent that says which part is visible. Cropping, moving and scaling
 * change only that placement, while colour mapping, resampling and compositing build a new raster.
 * Reading goes back from plane to raster: raster pixel j has its centre at (j + 0.5) * scale +
 * offset. Points outside the extent read as transparent black. Resampling works in two passes,
 * along x and then along y, with weights prepared for each output position.
 */
#include <LMVision/VisionImage.hpp>

#include <LMVision/ColorCurves.hpp>
#include <LMVision/VLMError.hpp>

#include <arrays/kernels/Interpolation.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace LMVision {

namespace {

constexpr std::size_t rowGrain = 8;

// Rasters this side of 2^28 pixels (4 GiB of float RGBA): larger ones are
// refused before anything is allocated.
constexpr double maxRasterPixels = 268435456.0;

// Rounds up so that a partly covered last pixel still gets a column or row: 223.2 gives 224. The
// range is tested before the cast because converting NaN or a huge double to an integer is
// undefined.
std::int64_t rasterSide(double value, const char* what) {
  if (!std::isfinite(value) || value < 0 || value > maxRasterPixels)
    throw VLMError::imageProcessingFailure(std::string("the ") + what + " " + std::to_string(value) +
                                           " is not a usable size");
  return static_cast<std::int64_t>(std::ceil(value));
}

// Multiplies as doubles, so the product cannot overflow 64 bits. 16384 x 16384 is exactly the
// limit and passes.
void checkRaster(std::int64_t width, std::int64_t height) {
  if (static_cast<double>(width) * static_cast<double>(height) > maxRasterPixels)
    throw VLMError::imageProcessingFailure("a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                                           " pixels is too large");
}

double sinc(double x) {
  // The limit at zero, where the formula below would divide 0 by 0.
  if (x == 0) return 1;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

// A sinc windowed by a sinc three times as wide, zero from distance 3 outwards. Some weights are
// negative.
double lanczos3(double x) {
  x = std::fabs(x);
  return x < 3 ? sinc(x) * sinc(x / 3) : 0;
}

// The taps of one output position along one axis: the first source index
// and the normalised weights that follow it.
struct Taps {
  // Empty weights mean that nothing contributes, and the output position stays transparent.
  std::int64_t first = 0;
  std::vector<float> weights;
};

// Output positions 0 … count-1 (pixel centres at i + 0.5) of an axis scaled by
// `factor` from a plane whose raster pixel j has its centre at
// (j + 0.5) * scale + offset; only raster pixels lo … hi may contribute.
std::vector<Taps> axisTaps(std::int64_t count, double factor, double scale, double offset, std::int64_t lo,
                           std::int64_t hi, ResamplingMethod method) {
  // Filter radius in raster pixels before any widening.
  const double base = method == ResamplingMethod::lanczos ? 3.0 : 2.0;
  // Output pixels per raster pixel, counting both the requested factor and the scale the image
  // already carries.
  const double pixelsPerSource = factor * scale;
  // Shrinking widens the filter by the shrink factor, so that every source
  // pixel counts (antialiasing).
  const double stretch = std::min(1.0, pixelsPerSource);
  // Halving with Lanczos gives stretch 0.5 and support 6, so up to 13 raster pixels are read.
  // Enlarging keeps the radius at 3.
  const double support = base / stretch;
  std::vector<Taps> taps(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    // The output pixel's centre taken back to a raster index. At factor 0.5, scale 1 and offset 0,
    // output 0 lands on 0.5, midway between raster pixels 0 and 1.
    const double centre = ((i + 0.5) / factor - offset) / scale - 0.5;
    const std::int64_t first = std::max(lo, static_cast<std::int64_t>(std::ceil(centre - support)));
    const std::int64_t last = std::min(hi, static_cast<std::int64_t>(std::floor(centre + support)));
    Taps& t = taps[static_cast<std::size_t>(i)];
    t.first = first;
    double sum = 0;
    for (std::int64_t j = first; j <= last; ++j) {
      // Distance in filter units: multiplying by stretch fits the widened support back into the
      // filter's own radius.
      const double d = (static_cast<double>(j) - centre) * stretch;
      const double w = method == ResamplingMethod::lanczos ? lanczos3(d) : arrays::kernels::cubicConvolutionWeight(d);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Also catches an empty range, where first is past last. Dividing by such a sum would give
    // infinite or meaningless weights.
    if (std::fabs(sum) < 1e-12) {
      t.weights.clear();
      continue;
    }
    // Weights sum to 1, so a flat area keeps its value, also at the borders where taps beyond lo
    // or hi were cut off.
    for (float& w : t.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

// The raster pixels whose centres lie inside [from, to) of the plane.
std::pair<std::int64_t, std::int64_t> validRange(double from, double to, double scale, double offset,
                                                 std::int64_t size) {
  // Solves the centre formula for j. A centre exactly on `from` counts and one on `to` does not:
  // for 2.5 to 4.5 at scale 1 and offset 0, the range is 2 to 3.
  const double lo = std::ceil((from - offset) / scale - 0.5);
  const double hi = std::ceil((to - offset) / scale - 0.5) - 1;
  // Clamped before the cast. The limits let lo reach size and hi reach -1, so an empty range comes
  // out as lo > hi, which resampled() tests.
  return {static_cast<std::int64_t>(std::clamp(lo, 0.0, static_cast<double>(size))),
          static_cast<std::int64_t>(std::clamp(hi, -1.0, static_cast<double>(size - 1)))};
}

}  // namespace

// Takes over `rgba`, which must hold width * height * 4 premultiplied linear floats, row by row
// from the origin. Scale and offset keep their defaults.
VisionImage VisionImage::fromWorkingPixels(std::int64_t width, std::int64_t height, std::vector<float> rgba) {
  VisionImage image;
  auto raster = std::make_shared<Raster>();
  raster->width = width;
  raster->height = height;
  raster->rgba = std::move(rgba);
  image.raster_ = std::move(raster);
  image.extent_ = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  return image;
}

// Decodes sRGB bytes to linear light through a table and multiplies by alpha, the form that
// filtering and blending here rely on.
VisionImage VisionImage::fromRGBA8(const LMCommon::RGBAPixelBuffer& bitmap) {
  checkRaster(bitmap.width, bitmap.height);
  const auto& decode = sRGBDecodingTable();
  const std::size_t pixels = static_cast<std::size_t>(bitmap.width * bitmap.height);
  std::vector<float> rgba(pixels * 4);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* in = bitmap.pixels.data() + p * 4;
    float* out = rgba.data() + p * 4;
    // Alpha is already linear, so it is only divided by 255 and does not pass through the decoding
    // table.
    const float alpha = in[3] / 255.0f;
    for (int c = 0; c < 3; ++c) out[c] = decode[in[c]] * alpha;
    out[3] = alpha;
  }
  return fromWorkingPixels(bitmap.width, bitmap.height, std::move(rgba));
}

VisionImage VisionImage::fromUserInput(const LMCommon::UserInputImage& image) { return fromRGBA8(image.asCIImage()); }

// Intersects the extent with `rect` and leaves the raster shared and untouched. Without overlap
// the width or height becomes 0 instead of negative.
VisionImage VisionImage::cropped(const ImageRect& rect) const {
  VisionImage out = *this;
  const double x0 = std::max(extent_.x, rect.x), y0 = std::max(extent_.y, rect.y);
  const double x1 = std::min(extent_.maxX(), rect.maxX()), y1 = std::min(extent_.maxY(), rect.maxY());
  out.extent_ = {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
  return out;
}

// Offset and extent must move together; otherwise the visible window would slide over the pixels.
VisionImage VisionImage::translated(double dx, double dy) const {
  VisionImage out = *this;
  out.offsetX_ += dx;
  out.offsetY_ += dy;
  out.extent_.x += dx;
  out.extent_.y += dy;
  return out;
}

// Scales about the plane's origin, so the offset scales too: content at 10 moves to 20 under a
// factor of 2. No pixels are computed until the image is read.
VisionImage VisionImage::scaled(double sx, double sy) const {
  VisionImage out = *this;
  out.scaleX_ *= sx;
  out.scaleY_ *= sy;
  out.offsetX_ *= sx;
  out.offsetY_ *= sy;
  out.extent_ = {extent_.x * sx, extent_.y * sy, extent_.width * sx, extent_.height * sy};
  return out;
}

// Works on a copy because other images may share the raster. `f` sees colours with alpha divided
// out, and may be called from several threads at once, so it must not change shared state.
VisionImage VisionImage::mappingColours(const std::function<void(float* rgb)>& f) const {
  if (!raster_) return *this;
  auto raster = std::make_shared<Raster>(*raster_);
  const std::size_t pixels = static_cast<std::size_t>(raster->width * raster->height);
  float* data = raster->rgba.data();
  arrays::kernels::parallelFor(pixels, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      float* px = data + p * 4;
      const float alpha = px[3];
      // Fully transparent pixels have no colour to recover, and dividing by alpha would fail.
      if (alpha <= 0) continue;
      float rgb[3] = {px[0] / alpha, px[1] / alpha, px[2] / alpha};
      f(rgb);
      for (int c = 0; c < 3; ++c) px[c] = rgb[c] * alpha;
    }
  });
  VisionImage out = *this;
  out.raster_ = std::move(raster);
  return out;
}

// Scales by fx and fy with a separable filter and crops the result. The new raster runs from the
// origin to the crop's far corner, so a crop at x 10 of width 50 needs 60 columns, the first 10
// lying outside the final extent.
VisionImage VisionImage::resampled(double fx, double fy, ResamplingMethod method, const ImageRect& crop) const {
  const std::int64_t outWidth = rasterSide(crop.maxX(), "width");
  const std::int64_t outHeight = rasterSide(crop.maxY(), "height");
  checkRaster(outWidth, outHeight);
  if (!std::isfinite(fx) || !std::isfinite(fy) || fx <= 0 || fy <= 0)
    throw VLMError::imageProcessingFailure("the scale " + std::to_string(fx) + " x " + std::to_string(fy) +
                                           " cannot be applied");
  // Starts as transparent black, which is what remains wherever no raster pixel contributes.
  std::vector<float> out(static_cast<std::size_t>(outWidth * outHeight * 4), 0.0f);
  if (raster_ && outWidth > 0 && outHeight > 0) {
    const Raster& source = *raster_;
    // Limits the filter to pixels inside the extent, so content cropped away earlier does not
    // bleed into the edges.
    const auto [colLo, colHi] = validRange(extent_.x, extent_.maxX(), scaleX_, offsetX_, source.width);
    const auto [rowLo, rowHi] = validRange(extent_.y, extent_.maxY(), scaleY_, offsetY_, source.height);
    if (colLo <= colHi && rowLo <= rowHi) {
      const auto columns = axisTaps(outWidth, fx, scaleX_, offsetX_, colLo, colHi, method);
      const auto rows = axisTaps(outHeight, fy, scaleY_, offsetY_, rowLo, rowHi, method);
      // Source rows that any output row reads.
      std::int64_t needLo = rowHi + 1, needHi = rowLo - 1;
      for (const auto& t : rows)
        if (!t.weights.empty()) {
          needLo = std::min(needLo, t.first);
          needHi = std::max(needHi, t.first + static_cast<std::int64_t>(t.weights.size()) - 1);
        }
      // The starting bounds are inverted, so this is false when every row's weights are empty.
      // Otherwise the first pass filters only the band that is read.
      if (needLo <= needHi) {
        // Pass one: each needed source row filtered along x.
        const std::int64_t needed = needHi - needLo + 1;
        std::vector<float> horizontal(static_cast<std::size_t>(needed * outWidth * 4), 0.0f);
        arrays::kernels::parallelFor(static_cast<std::size_t>(needed), rowGrain, [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            const float* in = source.rgba.data() + (needLo + static_cast<std::int64_t>(r)) * source.width * 4;
            float* dst = horizontal.data() + static_cast<std::int64_t>(r) * outWidth * 4;
            for (std::int64_t i = 0; i < outWidth; ++i) {
              const Taps& t = columns[static_cast<std::size_t>(i)];
              float acc[4] = {0, 0, 0, 0};
              const float* px = in + t.first * 4;
              for (float w : t.weights) {
                // Alpha is filtered with the same weights as the premultiplied colours, so
                // transparent pixels add no tint. Results are not clamped and may pass slightly
                // below 0 or above 1.
                for (int c = 0; c < 4; ++c) acc[c] += w * px[c];
                px += 4;
              }
              for (int c = 0; c < 4; ++c) dst[i * 4 + c] = acc[c];
            }
          }
        });
        // Pass two: each output row filtered along y.
        arrays::kernels::parallelFor(static_cast<std::size_t>(outHeight), rowGrain, [&](std::size_t b, std::size_t e) {
          for (std::size_t y = b; y < e; ++y) {
            const Taps& t = rows[y];
            float* dst = out.data() + static_cast<std::int64_t>(y) * outWidth * 4;
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
              const float w = t.weights[k];
              // Row 0 of `horizontal` is source row needLo, hence the subtraction.
              const float* src = horizontal.data() + (t.first - needLo + static_cast<std::int64_t>(k)) * outWidth * 4;
              for (std::int64_t v = 0; v < outWidth * 4; ++v) dst[v] += w * src[v];
            }
          }
        });
      }
    }
  }
  VisionImage result = fromWorkingPixels(outWidth, outHeight, std::move(out));
  // The scaled extent, cropped.
  result.extent_ = {extent_.x * fx, extent_.y * fy, extent_.width * fx, extent_.height * fy};
  return result.cropped(crop);
}

// Renders `rect` over a background that must be premultiplied linear like the raster.
// Premultiplied red 0.25 at alpha 0.25 over white gives 0.25 + 1 * 0.75 = 1. Outside the image's
// extent the background shows unchanged.
VisionImage VisionImage::compositedOver(const std::array<float, 4>& background, const ImageRect& rect) const {
  const std::int64_t width = rasterSide(rect.width, "width");
  const std::int64_t height = rasterSide(rect.height, "height");
  checkRaster(width, height);
  std::vector<float> out(static_cast<std::size_t>(width * height * 4));
  arrays::kernels::parallelFor(static_cast<std::size_t>(height), rowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y)
      for (std::int64_t x = 0; x < width; ++x) {
        float src[4];
        // Samples at pixel centres, which lets an unscaled image at a whole-pixel distance come
        // through without blur.
        sample(rect.x + x + 0.5, rect.y + static_cast<double>(y) + 0.5, src);
        float* dst = out.data() + (static_cast<std::int64_t>(y) * width + x) * 4;
        for (int c = 0; c < 4; ++c) dst[c] = src[c] + background[c] * (1 - src[3]);
      }
  });
  VisionImage result = fromWorkingPixels(width, height, std::move(out));
  // Raster pixel 0 now starts at the corner of `rect`. The extent keeps the exact size, though the
  // raster was rounded up.
  result.offsetX_ = rect.x;
  result.offsetY_ = rect.y;
  result.extent_ = rect;
  return result;
}

// True when output pixels starting at this origin fall exactly on raster pixels: scale 1 and a
// whole-number distance. An offset of 0.5 from the origin fails.
bool VisionImage::pixelAligned(double originX, double originY) const {
  return scaleX_ == 1 && scaleY_ == 1 && std::floor(originX - offsetX_) == originX - offsetX_ &&
         std::floor(originY - offsetY_) == originY - offsetY_;
}

// Bilinear reading at a plane position. The extent decides only whether the point is visible;
// neighbours come from the whole raster, so near a crop edge a cropped-away pixel can still mix
// in, unlike in resampled().
void VisionImage::sample(double x, double y, float* rgba) const {
  for (int c = 0; c < 4; ++c) rgba[c] = 0;
  if (!raster_ || raster_->width == 0 || raster_->height == 0) return;
  // Left and top edges belong to the image, right and bottom do not, so abutting extents never
  // both claim a point.
  if (x < extent_.x || x >= extent_.maxX() || y < extent_.y || y >= extent_.maxY()) return;
  const Raster& r = *raster_;
  // Clamping repeats the border pixel in the outer half pixel. At scale 1 and offset 0, x = 0.25
  // reads pixel 0 alone and x = 1 reads pixels 0 and 1 equally.
  const double rx = std::clamp((x - offsetX_) / scaleX_ - 0.5, 0.0, static_cast<double>(r.width - 1));
  const double ry = std::clamp((y - offsetY_) / scaleY_ - 0.5, 0.0, static_cast<double>(r.height - 1));
  const std::int64_t x0 = static_cast<std::int64_t>(rx), y0 = static_cast<std::int64_t>(ry);
  // On the last column or row the neighbour is the pixel itself, which keeps the reads inside the
  // raster.
  const std::int64_t x1 = std::min(x0 + 1, r.width - 1), y1 = std::min(y0 + 1, r.height - 1);
  const float tx = static_cast<float>(rx - x0), ty = static_cast<float>(ry - y0);
  const float* p00 = r.rgba.data() + (y0 * r.width + x0) * 4;
  const float* p10 = r.rgba.data() + (y0 * r.width + x1) * 4;
  const float* p01 = r.rgba.data() + (y1 * r.width + x0) * 4;
  const float* p11 = r.rgba.data() + (y1 * r.width + x1) * 4;
  for (int c = 0; c < 4; ++c)
    rgba[c] = (p00[c] * (1 - tx) + p10[c] * tx) * (1 - ty) + (p01[c] * (1 - tx) + p11[c] * tx) * ty;
}

std::array<float, 4> VisionImage::valueAt(double x, double y) const {
  std::array<float, 4> value{};
  sample(x, y, value.data());
  return value;
}

// Writes three planes, one per colour, into `planes`, which must have room for 3 * width * height
// floats. Alpha is dropped without dividing it out, so transparent areas look as if laid over
// black.
void VisionImage::renderRGBPlanes(const ImageRect& bounds, std::int64_t width, std::int64_t height,
                                  float* planes) const {
  const std::int64_t plane = width * height;
  // Without a raster this is false, and sample() then supplies zeros.
  const bool aligned = raster_ && pixelAligned(bounds.x, bounds.y);
  arrays::kernels::parallelFor(static_cast<std::size_t>(height), rowGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t row = b; row < e; ++row) {
      const std::int64_t j = static_cast<std::int64_t>(row);
      const double y = bounds.y + static_cast<double>(j) + 0.5;
      for (std::int64_t i = 0; i < width; ++i) {
        const double x = bounds.x + static_cast<double>(i) + 0.5;
        float value[4] = {0, 0, 0, 0};
        if (aligned) {
          // One raster pixel per output pixel: a copy.
          const std::int64_t rx = static_cast<std::int64_t>(std::floor(x - offsetX_));
          const std::int64_t ry = static_cast<std::int64_t>(std::floor(y - offsetY_));
          // The extent can be smaller than the raster after a crop, and the bounds can reach past
          // both, so both are checked.
          if (x >= extent_.x && x < extent_.maxX() && y >= extent_.y && y < extent_.maxY() && rx >= 0 &&
              rx < raster_->width && ry >= 0 && ry < raster_->height) {
            const float* p = raster_->rgba.data() + (ry * raster_->width + rx) * 4;
            for (int c = 0; c < 3; ++c) value[c] = p[c];
          }
        } else {
          sample(x, y, value);
        }
        // For a 4 x 2 output, green at column 1, row 1 goes to 1 * 8 + 1 * 4 + 1 = 13. Each row
        // has its own slots, so parallel chunks do not collide.
        for (int c = 0; c < 3; ++c) planes[c * plane + j * width + i] = value[c];
      }
    }
  });
}

}  // namespace LMVision
