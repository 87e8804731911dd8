/*
 * Times 4-bit matrix products and the thread pool's hand-off, and prints the products as shares of
 * the machine's read bandwidth and int8 peak. Both printing functions first pin the calling thread
 * and size the pool, so the products and the limits run on the same cores. Random matrices are
 * quantised once and, unless cached, repeated up to at least 256 MiB, so that a sweep over them
 * has to go to memory. Times are the best of several turns, hand-off figures are medians. The
 * pinning stays in force after the functions return.
 */
#include "ProductFigures.hpp"

#include "MachineLimits.hpp"

#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/QuantMatmul.hpp>
#include <arrays/kernels/Quantize.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace limits {
namespace {

using namespace arrays::kernels;
using Clock = std::chrono::steady_clock;

// Owns the storage that m points into. Moving a Weights keeps the vectors' heap blocks, so m stays
// valid; copying one leaves the copy's m pointing at the source's vectors until its pointers are
// set again, as both users below do.
struct Weights {
  std::vector<std::uint32_t> packed;
  std::vector<std::uint16_t> scales, biases;  // bfloat16
  std::vector<std::uint16_t> arranged;        // scales and biases as decoding reads them
  QuantizedMatrix m;
  // Counts the weights and scales as stored, at 4.5 bits per weight: 896 x 896 gives 401408 +
  // 25088 + 25088 = 451584 bytes. The arranged scales are left out, so decoding with either form
  // is held against the same number of bytes.
  std::size_t bytes() const { return packed.size() * 4 + scales.size() * 2 + biases.size() * 2; }
};

// Quantises normally distributed values and points m at the result. cols must be a multiple of 64,
// the group size, as the scale count is a plain division; the shapes used here have 896 or 4864
// columns, 14 or 76 groups a row. m.blockScales is not set here: a caller that wants the arranged
// scales sets it.
Weights makeWeights(std::size_t rows, std::size_t cols, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 0.02f);
  std::vector<float> values(rows * cols);
  for (auto& v : values) v = dist(rng);
  const QuantLayout layout{4, 64, QuantFormat::affine};
  Weights w;
  w.packed.resize(rows * packedWords(cols, 4));
  w.scales.resize(rows * cols / 64);
  w.biases.resize(w.scales.size());
  quantizeAffine(values.data(), ScalarType::Float32, rows, cols, layout, w.packed.data(), w.scales.data(),
                 w.biases.data(), ScalarType::BFloat16);
  w.m.packed = w.packed.data();
  w.m.scales = w.scales.data();
  w.m.biases = w.biases.data();
  w.m.scaleType = ScalarType::BFloat16;
  w.m.rows = rows;
  w.m.cols = cols;
  w.m.layout = layout;
  w.arranged.resize(blockScaleEntries(rows, cols / 64));
  // Reads the matrix through w.m, so the fields above must be filled first.
  arrangeBlockScales(w.m, w.arranged.data());
  return w;
}

// Shortest time of one call of f in seconds. On a shared machine other load only adds time, so the
// minimum comes closest to the undisturbed speed.
template <class F>
double best(int runs, F f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return b;
}

// rows is the number of outputs and cols the number of inputs of one product; name is what the
// caller's list of shapes is matched against.
struct Shape {
  const char* name;
  std::size_t rows, cols;
};

// A feed-forward's gate and up at decoding (one bfloat16 row, arranged
// scales): the two products in one pass, and the gated product that also
// writes silu(gate) · up.
void printGatedFigures(double bandwidth, bool cached, std::mt19937& rng) {
  struct Pair {
    Weights gate, up;
  };
  std::vector<Pair> pairs;
  pairs.push_back({makeWeights(4864, 896, rng), makeWeights(4864, 896, rng)});
  // One pair is 2 x 2451456 = 4902912 bytes, so the loop below stops at 55 pairs, the first count
  // to reach 256 MiB.
  const std::size_t bytes = pairs[0].gate.bytes() + pairs[0].up.bytes();
  while (!cached && pairs.size() * bytes < (std::size_t(256) << 20)) pairs.push_back(pairs[0]);
  // The copies' matrices still point at the first pair's vectors; without this every pass would
  // read that one pair again, from the caches.
  for (Pair& p : pairs)
    for (Weights* w : {&p.gate, &p.up}) {
      w->m.packed = w->packed.data();
      w->m.scales = w->scales.data();
      w->m.biases = w->biases.data();
      w->m.blockScales = w->arranged.data();
    }
  // Room for two outputs of 4864 entries: the ungated call writes gate and up to a half each, the
  // gated call gets only the start.
  std::vector<std::uint16_t> x(896, 0x3f80), y(2 * 4864);
  double together = 1e30, gated = 1e30;
  // The two ways take turns, so a spell of other load does not fall on one of them alone.
  for (int turn = 0; turn < 5; ++turn) {
    together = std::min(together, best(1, [&] {
                                    for (const Pair& p : pairs) {
                                      const QuantizedMatrix ws[2] = {p.gate.m, p.up.m};
                                      void* const ys[2] = {y.data(), y.data() + 4864};
                                      quantizedMatmulsTransposedAs(x.data(), ScalarType::BFloat16, 1, ws, ys, 2);
                                    }
                                  }) / double(pairs.size()));
    gated = std::min(gated, best(1, [&] {
                              for (const Pair& p : pairs)
                                quantizedGatedMatmulTransposedAs(x.data(), ScalarType::BFloat16, 1, p.gate.m, p.up.m,
                                                                 y.data());
                            }) / double(pairs.size()));
  }
  auto percent = [&](double seconds) { return 100 * double(bytes) / seconds / 1e9 / bandwidth; };
  std::printf("    gate+up  2 x %4d x %-4d decode %8.1f us %5.1f %%, gated %8.1f us %5.1f %%\n", 4864, 896,
              together * 1e6, percent(together), gated * 1e6, percent(gated));
  std::fflush(stdout);
}

// The pool's workers inherit the calling thread's cores when they start.
void pinPool(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  // Comes after the affinity call, since workers started before it would have inherited the old
  // cores.
  setThreadCount(cores.size());
}

}  // namespace

// One hand-off to the pool and the wait for it: a job of one chunk per
// thread, each chunk 2 us of spinning, so the job takes 2 us when every
// thread starts its chunk at once; the rest is the cost of waking the
// workers, sharing out the chunks and joining (the median over batches).
// Also when the chunks started after the call, earliest first (medians).
void printDispatchFigure(const std::vector<int>& cores) {
  pinPool(cores);
  const std::size_t threads = cores.size();
  constexpr auto kChunk = std::chrono::microseconds(2);
  // A cache line for each entry, so threads noting their start at the same moment do not slow each
  // other by sharing one.
  struct alignas(64) Start {
    Clock::time_point at;
  };
  std::vector<Start> starts(threads);
  const std::function<void(std::size_t, std::size_t)> job = [&](std::size_t b, std::size_t e) {
    const auto now = Clock::now();
    for (std::size_t i = b; i < e; ++i) starts[i].at = now;
    // Scales with the range, so a call handed two indices spins 4 us and the job's total work
    // stays the same however the chunks are shared out.
    const auto until = now + kChunk * (e - b);
    while (Clock::now() < until) {}
  };
  constexpr int kBatch = 2000;
  std::vector<double> perCall;
  std::vector<std::vector<double>> offsets(threads);
  std::vector<double> call(threads);
  for (int batch = 0; batch < 15; ++batch) {
    const auto start = Clock::now();
    // The clock is read only around the whole batch, which spreads its cost over 2000 calls. The
    // start offsets come from separate calls below, keeping their sorting out of this figure.
    for (int i = 0; i < kBatch; ++i) parallelFor(threads, 1, job);
    perCall.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kBatch);
    for (int i = 0; i < 50; ++i) {
      const auto at = Clock::now();
      parallelFor(threads, 1, job);
      for (std::size_t c = 0; c < threads; ++c) call[c] = std::chrono::duration<double>(starts[c].at - at).count();
      // Sorted within the call, so offsets[c] gathers the c-th earliest start whichever chunk it
      // was: 15 x 50 = 750 samples per rank.
      std::sort(call.begin(), call.end());
      for (std::size_t c = 0; c < threads; ++c) offsets[c].push_back(call[c]);
    }
  }
  std::sort(perCall.begin(), perCall.end());
  std::printf("    a job of %zu chunks of 2 us: median %.2f us, best %.2f us; chunks started after (us):", threads,
              perCall[perCall.size() / 2] * 1e6, perCall[0] * 1e6);
  for (auto& o : offsets) {
    std::sort(o.begin(), o.end());
    std::printf(" %.2f", o[o.size() / 2] * 1e6);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void printProductFigures(const std::vector<int>& cores, bool cached, const std::vector<std::string>& only) {
  auto wanted = [&](const char* name) {
    // An empty list selects everything; otherwise the name must match exactly, so "gate/up" and
    // "gate+up" are separate choices.
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  pinPool(cores);
  const double bandwidth = readBandwidth(cores), peak = int8Peak(cores);
  std::printf("  %zu threads: read %.1f GB/s, int8 %.1f GMAC/s\n", cores.size(), bandwidth, peak);
  printDispatchFigure(cores);
  const Shape shapes[] = {
      {"q", 896, 896}, {"kv", 128, 896}, {"gate/up", 4864, 896}, {"down", 896, 4864}, {"head", 151936, 896}};
  // The fixed seed gives the same weights and activations on every run with the same choice of
  // shapes; a skipped shape draws nothing, so the later ones then get other values.
  std::mt19937 rng(1);
  constexpr std::size_t kPrompt = 512;
  for (const Shape& s : shapes) {
    if (!wanted(s.name)) continue;
    std::vector<Weights> copies;
    copies.push_back(makeWeights(s.rows, s.cols, rng));
    // Copies enough to leave the caches behind (unless cached).
    while (!cached && copies.size() * copies[0].bytes() < (std::size_t(256) << 20)) {
      // The new element's matrix still refers to the first copy's storage, so its pointers are
      // moved to its own vectors. For "q" this ends at 595 copies, for "head" at 4.
      copies.push_back(copies[0]);
      Weights& c = copies.back();
      c.m.packed = c.packed.data();
      c.m.scales = c.scales.data();
      c.m.biases = c.biases.data();
    }
    // The output head runs for one position only, also in a prompt (room
    // for the three rows timed below).
    const bool head = s.rows > 100000;
    // With 512 rows the head's output alone would take 512 x 151936 floats, about 311 MB; three
    // rows need under 2 MB.
    std::vector<float> x(kPrompt * s.cols), y((head ? 3 : kPrompt) * s.rows);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& v : x) v = u(rng);
    // Decoding with the scales as stored and as arranged at load, in turns
    // (the machine is shared: the best of each).
    double decode = 1e30, arranged = 1e30;
    // A turn sweeps all copies once and divides by their number, giving the time of one product.
    // The arranged scales are set on a local copy of the matrix, so c.m keeps the stored form for
    // the next turn.
    for (int turn = 0; turn < 5; ++turn) {
      decode = std::min(decode, best(1, [&] {
                                  for (const auto& c : copies) quantizedMatmulTransposed(x.data(), 1, c.m, y.data());
                                }) / double(copies.size()));
      arranged = std::min(arranged, best(1, [&] {
                                      for (const auto& c : copies) {
                                        QuantizedMatrix m = c.m;
                                        m.blockScales = c.arranged.data();
                                        quantizedMatmulTransposed(x.data(), 1, m, y.data());
                                      }
                                    }) / double(copies.size()));
    }
    // A few activation rows at once (speculative drafts, several
    // sequences): the time of two and of three rows over that of one.
    double few[2] = {1e30, 1e30};
    // Compared with the single-row time using arranged scales: 2.00x for two rows would mean that
    // nothing is gained by doing them together, less that they share work such as reading the
    // weights.
    for (int turn = 0; turn < 5; ++turn)
      for (std::size_t rows : {std::size_t(2), std::size_t(3)})
        few[rows - 2] = std::min(few[rows - 2], best(1, [&] {
                                                  for (const auto& c : copies) {
                                                    QuantizedMatrix m = c.m;
                                                    m.blockScales = c.arranged.data();
                                                    quantizedMatmulTransposed(x.data(), rows, m, y.data());
                                                  }
                                                }) / double(copies.size()));
    // Bytes per second over one product: 451584 bytes in 10 us are 45.2 GB/s, or 75 % of a 60 GB/s
    // read bandwidth.
    const double gbs = double(copies[0].bytes()) / decode / 1e9;
    const double arrangedGbs = double(copies[0].bytes()) / arranged / 1e9;
    std::printf("    %-8s %6zu x %-5zu decode %8.1f us %5.1f GB/s %5.1f %% (arranged scales %8.1f us %5.1f %%)", s.name,
                s.rows, s.cols, decode * 1e6, gbs, 100 * gbs / bandwidth, arranged * 1e6,
                100 * arrangedGbs / bandwidth);
    std::printf("  2 rows %.2fx, 3 rows %.2fx", few[0] / arranged, few[1] / arranged);
    if (!head) {
      // Uses one copy and the scales as stored, and is held against the int8 peak, not the
      // bandwidth, because the weights are reused over 512 rows. For "q" that is 512 x 896 x 896,
      // about 411 M multiply-accumulates, so 4 ms would be 102.8 GMAC/s.
      const double prompt = best(3, [&] { quantizedMatmulTransposed(x.data(), kPrompt, copies[0].m, y.data()); });
      const double gmacs = double(kPrompt * s.rows * s.cols) / prompt / 1e9;
      std::printf("   prompt %7.2f ms %6.1f GMAC/s %5.1f %%", prompt * 1e3, gmacs, 100 * gmacs / peak);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (wanted("gate+up")) printGatedFigures(bandwidth, cached, rng);
}

}  // namespace limits
