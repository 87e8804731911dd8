// Helpers of the embedding tests: tiny random-weight model folders written by
// the test, a tokenizer that nobody reads, and a plain-loop forward-pass
// toolkit on host vectors that shares no code with the model classes.
#pragma once

#include <LMEmbedders/EmbedderModelContainer.hpp>
#include <LMEmbedders/EmbedderModelFactory.hpp>

#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include "support/TempDirectory.hpp"

#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace EmbedderTesting {

// Starts the task on the global executor and blocks in get() until it ends, which lets a plain
// test body use coroutine results. The refusal tests rely on an error thrown inside the task
// coming out of this call.
template <class T>
T run(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

class ScratchFolder : public TestSupport::TempDirectory {
 public:
  // Writes `text` to the relative path `name`, creating folders on the way.
  void write(const std::string& name, const std::string& text) const {
    // An ofstream does not create folders, so a nested name such as "sub/config.json" needs its
    // parent made first. For a bare file name the parent is the scratch folder itself and nothing
    // has to be created.
    std::filesystem::create_directories((path() / name).parent_path());
    // Binary mode writes the bytes as given, without newline translation. The temporary stream is
    // destroyed at the end of the statement, so the file is closed before write() returns and a
    // loader can open it straight away.
    std::ofstream(path() / name, std::ios::binary) << text;
  }
};

// The using declarations matter: an override hides every base overload of the same name, so
// without them the other encode, decode and applyChatTemplate forms could not be called on this
// type.
class NullTokenizer : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;
  std::vector<LMCommon::TokenID> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return {}; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }
};

class NullTokenizerLoader : public LMCommon::TokenizerLoader {
 public:
  // Ignores the folder path, so a model folder loaded through it needs no tokenizer files.
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> load(std::filesystem::path) const override {
    co_return std::make_shared<NullTokenizer>();
  }
};

// A host tensor: shape and float values in row-major order.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  float at(std::int64_t i) const { return values[static_cast<std::size_t>(i)]; }
  // Expects a two-axis shape and does no bounds check. With shape {2, 3}, at(1, 2) reads values[1
  // * 3 + 2], the sixth value.
  float at(std::int64_t i, std::int64_t j) const { return values[static_cast<std::size_t>(i * shape[1] + j)]; }
};

// Random tensors by checkpoint name, kept for the reference pass and
// written as the folder's model.safetensors.
class Checkpoint {
 public:
  // The same seed gives the same tensors as long as the add() calls keep their order and shapes.
  // One generator serves them all, so an extra tensor in the middle changes the values of those
  // added after it.
  explicit Checkpoint(unsigned seed) : random_(seed) {}

  // Draws from centre - spread up to centre + spread. The returned reference stays valid through
  // later add() calls, because map nodes do not move, but adding the same name again overwrites
  // the tensor it refers to.
  const Tensor& add(const std::string& name, std::vector<std::int64_t> shape, float spread = 0.5f,
                    float centre = 0.0f) {
    // Starting at 1 makes an empty shape a scalar with one value; {2, 16} gives 32. The product
    // has to be taken before the shape is moved into the tensor below.
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::uniform_real_distribution<float> draw(centre - spread, centre + spread);
    Tensor t{std::move(shape), {}};
    for (std::int64_t i = 0; i < count; ++i) t.values.push_back(draw(random_));
    return tensors_[name] = std::move(t);
  }
  // Throws std::out_of_range for a name that was not added, so a misspelt weight stops the
  // reference pass instead of yielding an empty tensor.
  const Tensor& operator[](const std::string& name) const { return tensors_.at(name); }
  bool has(const std::string& name) const { return tensors_.count(name) > 0; }
  // Names come back in sorted order, not in the order they were added.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& [name, t] : tensors_) all.push_back(name);
    return all;
  }

  // The floats written here are the ones the reference pass reads through operator[]. Call it
  // after the last add(), since tensors added later are not in the file.
  void write(const std::filesystem::path& file) const {
    std::map<std::string, arrays::Array> arrays;
    for (const auto& [name, t] : tensors_) arrays.emplace(name, arrays::Array(t.values, t.shape));
    arrays::saveSafetensors(file, arrays, {{"format", "mlx"}});
  }

 private:
  std::mt19937 random_;
  std::map<std::string, Tensor> tensors_;
};

// One sequence of vectors [L][D].
using Rows = std::vector<std::vector<float>>;

// The weight is laid out [out, in], so w.shape[0] sets the length of the result and x needs at
// least w.shape[1] features. Sums run in double and are rounded to float once per output. A null b
// means no bias.
inline std::vector<float> linear(const std::vector<float>& x, const Tensor& w, const Tensor* b = nullptr) {
  const std::int64_t out = w.shape[0], in = w.shape[1];
  std::vector<float> y(static_cast<std::size_t>(out));
  for (std::int64_t o = 0; o < out; ++o) {
    double s = b ? b->at(o) : 0.0;
    for (std::int64_t i = 0; i < in; ++i) s += static_cast<double>(x[static_cast<std::size_t>(i)]) * w.at(o, i);
    y[static_cast<std::size_t>(o)] = static_cast<float>(s);
  }
  return y;
}

// Applies the same weights to each position on its own; nothing mixes between rows.
inline Rows linear(const Rows& x, const Tensor& w, const Tensor* b = nullptr) {
  Rows y;
  for (const auto& row : x) y.push_back(linear(row, w, b));
  return y;
}

// Uses the population variance (divided by n, not n - 1) and adds eps inside the square root. With
// unit weight, zero bias and a tiny eps, {1, 3} has mean 2 and variance 1 and becomes about {-1,
// 1}.
inline std::vector<float> layerNorm(const std::vector<float>& x, const Tensor& w, const Tensor& b, float eps) {
  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (float v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    y[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + eps) * w.values[i] + b.values[i]);
  return y;
}

// x / rms(x) * (offset + w).
inline std::vector<float> rmsNorm(const std::vector<float>& x, const Tensor& w, float eps, float offset = 0.0f) {
  double ss = 0;
  for (float v : x) ss += static_cast<double>(v) * v;
  // eps is added to the mean square before the root, which keeps a zero vector from dividing by
  // zero when eps is positive. For {3, 4} the mean square is 12.5, so r is about 0.283. An offset
  // of 1 makes w a difference from unit scale.
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] * r * (offset + w.values[i]));
  return y;
}

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float geluExact(float v) { return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f))); }
// The tanh approximation gives slightly different values from geluExact, so a reference pass has
// to pick the form its model uses.
inline float geluTanh(float v) { return 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * v * v))); }

// Takes a by value and returns the changed copy, leaving the caller's vector alone. b must be at
// least as long as a.
inline std::vector<float> add(std::vector<float> a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// Rotates the first `dims` features of a head vector at `position`.
inline std::vector<float> rope(std::vector<float> x, int dims, bool interleaved, float base, float position) {
  const int half = dims / 2;
  for (int i = 0; i < half; ++i) {
    // The angle shrinks as i grows. With dims 4, base 10000 and position 1, pair 0 turns by 1
    // radian and pair 1 by 0.01.
    const double angle = position * std::pow(static_cast<double>(base), -2.0 * i / dims);
    // Chooses which two features form a pair. With dims 4 the interleaved layout pairs (0,1) and
    // (2,3), the other one (0,2) and (1,3). The wrong layout still gives vectors of the same
    // length but different attention scores.
    const int a = interleaved ? 2 * i : i, b = interleaved ? 2 * i + 1 : i + half;
    // Both features are read before either is written, since each output needs both old values.
    // Features from dims onwards pass through unchanged.
    const double xa = x[static_cast<std::size_t>(a)], xb = x[static_cast<std::size_t>(b)];
    x[static_cast<std::size_t>(a)] = static_cast<float>(xa * std::cos(angle) - xb * std::sin(angle));
    x[static_cast<std::size_t>(b)] = static_cast<float>(xa * std::sin(angle) + xb * std::cos(angle));
  }
  return x;
}

// Per-head vectors of a projected sequence: heads[h][l] = x[l][h*D .. h*D+D).
inline std::vector<Rows> splitHeads(const Rows& x, std::int64_t heads) {
  // Needs at least one row, and a row width that is a multiple of heads. With 16 features and 2
  // heads, head 1 takes features 8 to 15.
  const std::size_t width = x[0].size() / static_cast<std::size_t>(heads);
  std::vector<Rows> out(static_cast<std::size_t>(heads));
  for (std::size_t h = 0; h < out.size(); ++h)
    for (const auto& row : x) out[h].emplace_back(row.begin() + h * width, row.begin() + (h + 1) * width);
  return out;
}

// Attention of each query head over its key/value head (grouped heads);
// `admits(q, k)` decides visibility. Returns the joined heads [L][H*D].
inline Rows attend(const std::vector<Rows>& q, const std::vector<Rows>& k, const std::vector<Rows>& v, float scale,
                   const std::function<bool(std::size_t, std::size_t)>& admits) {
  // Each key/value head serves `group` neighbouring query heads: with 8 query heads and 2 key
  // heads, group is 4 and query heads 0 to 3 share key head 0. The key head count must divide the
  // query head count, or h / group runs past the end of k. D comes from the values, so it may
  // differ from the query width.
  const std::size_t heads = q.size(), group = heads / k.size(), L = q[0].size(), D = v[0][0].size();
  Rows out(L, std::vector<float>(heads * D, 0.0f));
  for (std::size_t h = 0; h < heads; ++h) {
    const Rows& keys = k[h / group];
    const Rows& values = v[h / group];
    for (std::size_t i = 0; i < L; ++i) {
      // Minus infinity marks a key that is hidden from this query until a score replaces it.
      std::vector<double> scores(keys.size(), -INFINITY);
      double top = -INFINITY;
      for (std::size_t j = 0; j < keys.size(); ++j) {
        if (!admits(i, j)) continue;
        double s = 0;
        for (std::size_t d = 0; d < q[h][i].size(); ++d) s += static_cast<double>(q[h][i][d]) * keys[j][d];
        scores[j] = s * scale;
        top = std::max(top, scores[j]);
      }
      double total = 0;
      // Subtracting the top score makes the largest exponential 1, so large scores cannot
      // overflow. Scores 2, 2 and one hidden key become 1, 1 and 0 with total 2, hence weights
      // 0.5, 0.5 and 0. `admits` has to accept at least one key per query, or total stays 0 and
      // the division gives NaN.
      for (auto& s : scores) total += (s = std::isinf(s) ? 0.0 : std::exp(s - top));
      for (std::size_t j = 0; j < keys.size(); ++j)
        for (std::size_t d = 0; d < D; ++d) out[i][h * D + d] += static_cast<float>(scores[j] / total * values[j][d]);
    }
  }
  return out;
}

inline std::vector<float> l2normalize(std::vector<float> x, double eps) {
  double ss = 0;
  for (float v : x) ss += static_cast<double>(v) * v;
  // The norm is floored at eps, so with a positive eps a zero vector stays zero instead of turning
  // into NaN. {3, 4} has norm 5 and becomes {0.6, 0.8}.
  const double n = std::max(std::sqrt(ss), eps);
  for (auto& v : x) v = static_cast<float>(v / n);
  return x;
}

// Row `row` of a [B, L, D] or [B, D] array as host rows.
inline Rows sequenceOf(const arrays::Array& a, std::int64_t row) {
  // The cast comes first so that outputs of other dtypes, such as half precision, can be read as
  // floats. The whole batch is copied to the host and one sequence is cut from it.
  const auto values = a.astype(arrays::Dtype::Float32).toVector<float>();
  const std::int64_t L = a.dim(1), D = a.dim(2);
  Rows out;
  for (std::int64_t l = 0; l < L; ++l) {
    // Flat row-major offset: with L 4 and D 16, position 2 of row 1 starts at (1 * 4 + 2) * 16 =
    // 96.
    auto begin = values.begin() + (row * L + l) * D;
    out.emplace_back(begin, begin + D);
  }
  return out;
}

// Counterpart of sequenceOf for pooled output of shape [B, D], where axis 1 is the feature width.
inline std::vector<float> vectorOf(const arrays::Array& a, std::int64_t row) {
  const auto values = a.astype(arrays::Dtype::Float32).toVector<float>();
  const std::int64_t D = a.dim(1);
  return {values.begin() + row * D, values.begin() + (row + 1) * D};
}

// The tolerance is absolute for expected values up to 1 in size and relative above that: 1e-4
// allows 0.005 at an expected 50. A failed ASSERT leaves this helper but not the calling test,
// which carries on.
inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                       const std::string& what) {
  // Must precede the loop, which indexes both vectors by the length of actual.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i]))) << what << " feature " << i;
}

// Needs at least one row, and rows of equal length, because the second dimension is taken from
// rows[0].
inline arrays::Array intArray(const std::vector<std::vector<int>>& rows) {
  std::vector<std::int32_t> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return arrays::Array(flat, {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows[0].size())});
}

// Loads the folder with the given factory (the shared one by default).
inline std::shared_ptr<LMEmbedders::EmbedderModelContainer> loadFolder(const std::filesystem::path& folder) {
  return run(
      LMEmbedders::EmbedderModelFactory::shared()->loadContainer(folder, std::make_shared<NullTokenizerLoader>()));
}

}  // namespace EmbedderTesting

namespace EmbedderTesting {

// Random values for every parameter of a freshly built model (its
// placeholders give the shapes), installed or written as model.safetensors.
inline std::map<std::string, arrays::Array> randomParameters(const arrays::nn::Module& model, unsigned seed = 5) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(-0.5f, 0.5f);
  std::map<std::string, arrays::Array> weights;
  // Values are drawn in the order flattenedParameters() yields them, so a given seed repeats its
  // weights for a model with the same parameters in the same order.
  for (const auto& [name, placeholder] : model.flattenedParameters()) {
    std::vector<float> values(static_cast<std::size_t>(placeholder.size()));
    for (auto& v : values) v = draw(random);
    weights.emplace(name, arrays::Array(values, placeholder.shape()));
  }
  return weights;
}

// Installs the weights in the model in memory, with no folder or file involved.
inline void fillRandom(arrays::nn::Module& model, unsigned seed = 5) { model.update(randomParameters(model, seed)); }

}  // namespace EmbedderTesting
