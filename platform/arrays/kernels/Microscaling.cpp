/*
 * Encodes floats as small element codes with one shared scale code per group, and decodes both
 * kinds of code. Quantizing takes each group's largest magnitude, derives a scale from it, divides
 * the elements by that scale, encodes them and packs the row's codes together. Decoding for other
 * callers goes through lookup tables filled once from the scalar decoders, so table and function
 * give the same values.
 */
#include <arrays/kernels/Microscaling.hpp>

#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace arrays::kernels {
namespace {

// Indexed by the low three bits of a code; bit 3 is the sign.
constexpr float kE2m1Magnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

struct Tables {
  std::array<float, 16> e2m1{};
  std::array<float, 256> e4m3{};
  std::array<float, 256> e8m0{};
  Tables() {
    for (unsigned c = 0; c < 16; ++c) e2m1[c] = e2m1ToFloat(static_cast<std::uint8_t>(c));
    for (unsigned c = 0; c < 256; ++c) e4m3[c] = e4m3ToFloat(static_cast<std::uint8_t>(c));
    for (unsigned c = 0; c < 256; ++c) e8m0[c] = e8m0ToFloat(static_cast<std::uint8_t>(c));
  }
};

// Built on the first call; initialisation of a local static is thread-safe, and pointers into the
// tables stay valid until program exit.
const Tables& tables() {
  static const Tables t;
  return t;
}

// The exponent of the largest binade of the element code.
int elementMaxExponent(QuantFormat format) { return format == QuantFormat::mxfp8 ? 8 : 2; }

}  // namespace

float e2m1ToFloat(std::uint8_t code) {
  const float m = kE2m1Magnitudes[code & 7];
  return (code & 8) ? -m : m;
}

// The format has no NaN, so NaN becomes 0. Magnitudes above 5, infinity included, saturate to 6,
// and the sign survives rounding to zero: -0.1 gives code 8.
std::uint8_t floatToE2m1(float v) {
  if (std::isnan(v)) return 0;
  const float a = std::fabs(v);
  // Midpoints between neighbouring codes; a tie goes to the code with an
  // even mantissa (0, 1, 2, 4 take 0.25, 1.25, 2.5, 5; 1, 2, 4, 6 win
  // 0.75, 1.75, 3.5 from above).
  std::uint8_t c;
  if (a <= 0.25f)
    c = 0;
  else if (a < 0.75f)
    c = 1;
  else if (a <= 1.25f)
    c = 2;
  else if (a < 1.75f)
    c = 3;
  else if (a <= 2.5f)
    c = 4;
  else if (a < 3.5f)
    c = 5;
  else if (a <= 5.0f)
    c = 6;
  else
    c = 7;
  return static_cast<std::uint8_t>(c | (std::signbit(v) ? 8 : 0));
}

// One sign bit, four exponent bits with bias 7 and three mantissa bits. Code 0x3C has e = 7 and m
// = 4, which is 1.5. Exponent 0 holds the subnormals, and only mantissa 7 at exponent 15 is NaN,
// leaving 448 (0x7E) as the largest value.
float e4m3ToFloat(std::uint8_t code) {
  const int e = (code >> 3) & 0xF;
  const int m = code & 7;
  float a;
  if (e == 15 && m == 7)
    a = std::numeric_limits<float>::quiet_NaN();
  else if (e == 0)
    a = std::ldexp(static_cast<float>(m), -9);
  else
    a = std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
  return (code & 0x80) ? -a : a;
}

std::uint8_t floatToE4m3(float v) {
  const std::uint8_t sign = std::signbit(v) ? 0x80 : 0;
  if (std::isnan(v)) return 0x7F;
  const float a = std::fabs(v);
  // Overflow and infinity saturate to 448 with their sign, since the format has no infinity.
  if (a >= 448.0f) return sign | 0x7E;
  int e = 0;
  const float m = std::frexp(a, &e);  // a = m · 2^e, m in [0.5, 1)
  // Zero needs its own test because frexp returns exponent 0 for it, which would pass for a normal
  // number. As a subnormal example, 2^-7 gives q = 4.
  if (a == 0.0f || e - 1 < -6) {
    // Subnormal range: multiples of 2^-9; rounding up to 8 gives the
    // smallest normal, whose code is 8 as well.
    const int q = static_cast<int>(std::nearbyint(std::ldexp(a, 9)));
    return static_cast<std::uint8_t>(sign | q);
  }
  int exponent = e - 1;  // a = (1 + f) · 2^exponent
  int mantissa = static_cast<int>(std::nearbyint((2.0f * m - 1.0f) * 8.0f));
  // Rounding up to 8 carries into the exponent: 1.96 has f = 0.96, 7.68 rounds to 8, and the
  // result is code 64, which is 2.0. nearbyint sends ties to even in the default rounding mode.
  if (mantissa == 8) {
    mantissa = 0;
    ++exponent;
  }
  const int code = std::min((exponent + 7) << 3 | mantissa, 0x7E);
  return static_cast<std::uint8_t>(sign | code);
}

// A pure power of two without sign or zero: code 127 is 1, and code 0 is 2^-127.
float e8m0ToFloat(std::uint8_t code) {
  if (code == 0xFF) return std::numeric_limits<float>::quiet_NaN();
  return std::ldexp(1.0f, static_cast<int>(code) - 127);
}

float microscaleToFloat(QuantFormat format, std::uint8_t code, float globalScale) {
  if (format == QuantFormat::nvfp4) return tables().e4m3[code] * globalScale;
  return tables().e8m0[code];
}

// The nvfp4 entries leave out the global scale, which microscaleToFloat multiplies in.
const float* microscaleTable(QuantFormat format) {
  return format == QuantFormat::nvfp4 ? tables().e4m3.data() : tables().e8m0.data();
}

int microscalingBits(QuantFormat format) { return format == QuantFormat::mxfp8 ? 8 : 4; }

const float* microscalingCodeTable(QuantFormat format) {
  return format == QuantFormat::mxfp8 ? tables().e4m3.data() : tables().e2m1.data();
}

// Rows of `in` are dense, cols values apart. The row's code buffer holds cols entries, so groups *
// g must not exceed cols.
void quantizeMicroscaled(const void* in, ScalarType inType, std::size_t rows, std::size_t cols, QuantLayout layout,
                         std::uint32_t* packed, std::uint8_t* scales, float globalScale) {
  const QuantFormat format = layout.format;
  const std::size_t g = static_cast<std::size_t>(layout.groupSize);
  const std::size_t groups = groupsPerRow(cols, layout.groupSize);
  const std::size_t words = packedWords(cols, layout.bits);
  const bool eightBit = format == QuantFormat::mxfp8;
  parallelFor(rows, 16, [&](std::size_t r0, std::size_t r1) {
    std::vector<float> values(g);
    std::vector<std::uint8_t> codes(cols);
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t j = 0; j < groups; ++j) {
        const std::size_t base = r * cols + j * g;
        float amax = 0.0f;
        bool finite = true;
        for (std::size_t i = 0; i < g; ++i) {
          values[i] = loadScalar(in, inType, base + i);
          // std::max keeps amax when the new value is NaN, so the flag is what records a NaN.
          finite = finite && std::isfinite(values[i]);
          amax = std::max(amax, std::fabs(values[i]));
        }
        std::uint8_t scaleCode;
        float scale;
        if (format == QuantFormat::nvfp4) {
          // 6 is the largest element magnitude, so the scale maps amax close to it. With amax = 12
          // and globalScale = 1 the scale is 2, and 12 is stored as 6.
          scaleCode = floatToE4m3(amax / 6.0f / globalScale);
          // Decoded back from the rounded code, so the elements are divided by the scale a reader
          // will see.
          scale = e4m3ToFloat(scaleCode) * globalScale;
        } else if (!finite) {
          // One non-finite value makes the scale of the whole group NaN, so every element of it
          // decodes to NaN.
          scaleCode = 0xFF;
          scale = std::numeric_limits<float>::quiet_NaN();
        } else {
          int exponent = -127;
          if (amax > 0.0f) {
            int e = 0;
            std::frexp(amax, &e);  // amax in [2^(e-1), 2^e)
            // Puts amax in the top binade of the element format. In a 4-bit group amax = 10 gives
            // e = 4, exponent 1 and scale 2; 10 becomes 5, a tie that is stored as 4. An all-zero
            // group keeps -127, which is scale code 0.
            exponent = std::clamp(e - 1 - elementMaxExponent(format), -127, 127);
          }
          scaleCode = static_cast<std::uint8_t>(exponent + 127);
          scale = std::ldexp(1.0f, exponent);
        }
        // A zero scale (an all-zero nvfp4 block) stores zeros.
        const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
        for (std::size_t i = 0; i < g; ++i) {
          // Multiplying by the inverse would lose the values under a NaN scale, so they are
          // encoded unscaled.
          const float v = std::isnan(scale) ? values[i] : values[i] * inverse;
          codes[j * g + i] = eightBit ? floatToE4m3(v) : floatToE2m1(v);
        }
        scales[r * groups + j] = scaleCode;
      }
      packInts(codes.data(), layout.bits, cols, packed + r * words);
    }
  });
}

}  // namespace arrays::kernels
