// The plain double-precision layers the independent reference passes share:
// linear layers, norms, SiLU and the logistic sigmoid, written out loop by loop so that nothing in
// them comes from the code under test.
#pragma once

#include <cmath>
#include <vector>

namespace LMTextTesting::reference {

using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;  // rows

// x W^T (+ b).
inline Vector linear(const Vector& x, const Matrix& w, const Vector* bias = nullptr) {
  Vector out(w.size());
  for (std::size_t o = 0; o < w.size(); ++o) {
    double sum = bias ? (*bias)[o] : 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * w[o][i];
    out[o] = sum;
  }
  return out;
}

// x W^T (+ b) for every row of x.
inline Matrix linear(const Matrix& x, const Matrix& w, const Vector* bias = nullptr) {
  Matrix out;
  out.reserve(x.size());
  for (const Vector& row : x) out.push_back(linear(row, w, bias));
  return out;
}

inline Vector rmsNorm(const Vector& x, const Vector& w, double eps) {
  double squares = 0;
  for (double v : x) squares += v * v;
  const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
  Vector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale * w[i];
  return out;
}

inline Vector layerNorm(const Vector& x, const Vector& w, const Vector& b, double eps) {
  double mean = 0, variance = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) variance += (v - mean) * (v - mean);
  variance /= static_cast<double>(x.size());
  Vector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - mean) / std::sqrt(variance + eps) * w[i] + b[i];
  return out;
}

inline double silu(double v) { return v / (1.0 + std::exp(-v)); }
inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace LMTextTesting::reference
