/*
 * Pins down how a prompt is cut into prefill chunks, how the step size is settled and when
 * cancellation is noticed. The table test uses a helper that records visited ranges, progress
 * reports and the returned count, so they can be checked against one another. The cancellation
 * tests call the chunk loop directly, because the exception has to travel out of it.
 */
#include <LMCommon/generation/PrefillParameters.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using LMCommon::PrefillParameters;
using LMCommon::TokenRange;
using Chunking = PrefillParameters::Chunking;

namespace {
struct Run {
  std::vector<TokenRange> chunks;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::int64_t returned = 0;
};

Run run(Chunking chunking, std::optional<std::int64_t> step, std::int64_t total, std::int64_t reserve) {
  Run r;
  // The callback writes into r by reference, so p has to stay local to this call.
  PrefillParameters p{step, chunking, [&](std::int64_t done, std::int64_t all) { r.progress.push_back({done, all}); }};
  r.returned = p.forEachChunk(total, reserve, 512, std::nullopt, [&](TokenRange range) { r.chunks.push_back(range); });
  return r;
}
}  // namespace

// Balanced chunking of 999 tokens needs two chunks, so each takes 999 / 2 rounded up, 500, instead
// of 512 and 487. With remainder chunking a chunk may eat into a reserve above one: for 10 tokens,
// step 4 and reserve 3, 6 are left at position 4, so a full chunk still runs to 8.
TEST(PrefillParameters, ChunkTable) {
  struct Case {
    Chunking chunking;
    std::optional<std::int64_t> step;
    std::int64_t total, reserve;
    std::vector<TokenRange> chunks;
    std::int64_t returned;
  } cases[] = {
      {Chunking::balanced, std::nullopt, 1000, 1, {{0, 500}, {500, 999}}, 999},
      {Chunking::remainder, std::nullopt, 1000, 1, {{0, 512}, {512, 999}}, 999},
      {Chunking::remainder, std::nullopt, 1000, 512, {{0, 512}}, 512},
      {Chunking::unchunked, std::nullopt, 1000, 1, {}, 0},
      {Chunking::remainder, 4, 10, 3, {{0, 4}, {4, 8}}, 8},
      {Chunking::remainder, 8, 10, 3, {{0, 8}}, 8},
      {Chunking::remainder, 4, 10, 0, {{0, 4}, {4, 8}, {8, 10}}, 10},
      {Chunking::balanced, 4, 10, 0, {{0, 4}, {4, 8}, {8, 10}}, 10},
      {Chunking::balanced, 100, 10, 1, {{0, 9}}, 9},
      {Chunking::remainder, 0, 3, 0, {{0, 1}, {1, 2}, {2, 3}}, 3},
      {Chunking::balanced, std::nullopt, 5, 5, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = run(c.chunking, c.step, c.total, c.reserve);
    EXPECT_EQ(r.chunks, c.chunks) << c.total << "/" << c.reserve;
    EXPECT_EQ(r.returned, c.returned);
    for (std::size_t i = 0; i < r.progress.size(); ++i) {
      // Report i is paired with chunk i and carries its end, a running token count.
      EXPECT_EQ(r.progress[i].first, r.chunks[i].upperBound);
      EXPECT_EQ(r.progress[i].second, c.total);  // the total includes reserved tokens
    }
  }
}

TEST(PrefillParameters, StepResolution) {
  PrefillParameters p;
  EXPECT_EQ(p.resolvedStepSize(512), 512);
  p.stepSize = 1024;
  // The second argument is a ceiling: it lowers 1024 to 128, while 4096 changes nothing.
  EXPECT_EQ(p.resolvedStepSize(512, 128), 128);
  EXPECT_EQ(p.resolvedStepSize(512, 4096), 1024);
  p.stepSize = -3;
  EXPECT_EQ(p.resolvedStepSize(512), 1);
  EXPECT_EQ(PrefillParameters{}.chunkLength(999, 512), 500);
  EXPECT_EQ((PrefillParameters{std::nullopt, Chunking::unchunked, {}}.chunkLength(999, 512)), std::nullopt);
}

TEST(PrefillParameters, CancellationStopsBeforeTheNextChunk) {
  PrefillParameters p{4, Chunking::remainder, {}};
  int chunks = 0;
  EXPECT_THROW(p.forEachChunk(
                   12, 0, 512, std::nullopt, [&](TokenRange) { ++chunks; },
                   [&] {
                     // 12 tokens at step 4 would make three chunks; the check throws ahead of the
                     // third.
                     if (chunks == 2) throw std::runtime_error("cancelled");
                   }),
               std::runtime_error);
  EXPECT_EQ(chunks, 2);
  // Nothing to do: no cancellation check at all.
  EXPECT_EQ(p.forEachChunk(
                3, 3, 512, std::nullopt, [&](TokenRange) { ++chunks; }, [] { throw std::runtime_error("checked"); }),
            0);
}

TEST(PrefillParameters, TaskCancellationTokenStopsBeforeTheNextChunk) {
  PrefillParameters p{4, Chunking::remainder, {}};
  conc::CancellationToken token;
  int chunks = 0;
  EXPECT_THROW(p.forEachChunk(
                   12, 0, 512, std::nullopt,
                   [&](TokenRange) {
                     // Cancelling inside the second visit lets that visit finish; the error comes
                     // before the third.
                     if (++chunks == 2) token.cancel();
                   },
                   token),
               conc::CancellationError);
  EXPECT_EQ(chunks, 2);
}
