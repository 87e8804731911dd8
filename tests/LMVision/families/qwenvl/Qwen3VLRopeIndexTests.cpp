// The three-axis positions and deltas of Qwen3-VL prompts.
#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;
using LMCommon::THW;

namespace {

// Text tokens in these prompts are small numbers, so none of them can be taken for a placeholder
// or a vision start.
constexpr std::int32_t image = 90, video = 91, start = 80, end = 81;
// The end id is not passed on, so the token after a picture is numbered like text.
const Qwen3VLTokenIds qwen3Ids{image, video, start};

std::vector<std::int32_t> ints(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Int32)).toVector<std::int32_t>();
}

// Axis a of the single row.
std::vector<std::int32_t> axis(const RopeIndex& r, int a) {
  // The ids have shape [3, 1, L], so the flat vector holds three runs of L values and axis a
  // starts at a * L. This holds only for a batch of one row.
  const auto all = ints(r.positionIds);
  const std::size_t L = all.size() / 3;
  return {all.begin() + static_cast<std::ptrdiff_t>(a * L), all.begin() + static_cast<std::ptrdiff_t>((a + 1) * L)};
}

Array row(const std::vector<std::int32_t>& ids) { return Array(ids, {1, static_cast<std::int64_t>(ids.size())}); }

std::vector<std::int32_t> promptWithPicture() {
  // Six tokens come before the picture. An 8 x 8 grid merged 2 x 2 leaves 4 x 4 = 16 placeholders,
  // and four tokens follow: 26 in all.
  std::vector<std::int32_t> ids{1, 2, 3, 4, 5, start};
  ids.insert(ids.end(), 16, image);
  ids.insert(ids.end(), {end, 6, 7, 8});
  return ids;
}

}  // namespace

TEST(Qwen3VLRopeIndex, APictureSpreadsOverItsMergedGrid) {
  const std::vector<THW> grids{{1, 8, 8}};
  const RopeIndex r = qwen3VLRopeIndex(row(promptWithPicture()), grids, std::nullopt, 2, qwen3Ids, std::nullopt, 0);
  ASSERT_EQ(r.positionIds.shape(), (arrays::Shape{3, 1, 26}));
  std::vector<std::int32_t> t{0, 1, 2, 3, 4, 5}, h = t, w = t;
  // The picture starts at 6, one past the last text position. Its single frame keeps time at 6,
  // while height and width count the merged rows and columns, so placeholder 7 sits at (6, 7, 9).
  for (int i = 0; i < 16; ++i) {
    t.push_back(6);
    h.push_back(6 + i / 4);
    w.push_back(6 + i % 4);
  }
  // Text resumes one past the largest position on any axis, here 6 + 3 = 9, and not at the token's
  // index 22.
  for (std::int32_t p : {10, 11, 12, 13}) {
    t.push_back(p);
    h.push_back(p);
    w.push_back(p);
  }
  EXPECT_EQ(axis(r, 0), t);
  EXPECT_EQ(axis(r, 1), h);
  EXPECT_EQ(axis(r, 2), w);
  // The delta is the highest position plus one, minus the token count: 13 + 1 - 26 = -12.
  EXPECT_EQ(ints(r.ropeDeltas), (std::vector<std::int32_t>{-12}));

  // A clip of two temporal patches advances the time axis.
  std::vector<std::int32_t> clip{1, start};
  // Two temporal patches of 4 x 4, merged 2 x 2, give 2 * 4 = 8 placeholders. Height and width
  // start over at 2 for the second frame.
  clip.insert(clip.end(), 8, video);
  clip.push_back(end);
  const RopeIndex v =
      qwen3VLRopeIndex(row(clip), std::vector<THW>{}, std::vector<THW>{{2, 4, 4}}, 2, qwen3Ids, std::nullopt, 0);
  EXPECT_EQ(axis(v, 0), (std::vector<std::int32_t>{0, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4}));
  EXPECT_EQ(axis(v, 1), (std::vector<std::int32_t>{0, 1, 2, 2, 3, 3, 2, 2, 3, 3, 4}));
  EXPECT_EQ(ints(v.ropeDeltas), (std::vector<std::int32_t>{4 + 1 - 11}));
}

TEST(Qwen3VLRopeIndex, EdgeCases) {
  const std::vector<THW> grids{{1, 8, 8}};
  const std::vector<THW> none;
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    std::optional<std::vector<THW>> images;
    std::optional<std::vector<std::int32_t>> mask;
    std::int64_t offset;
    std::vector<std::int32_t> time;
    std::int32_t delta;
  };
  // A lone token, and a row whose vision start has nothing after it, expect 1 everywhere and delta
  // 0 instead of running positions, though a grid is supplied.
  const Case cases[] = {
      {"text only with grid lists present", {5, 6, 7, 8}, none, std::nullopt, 0, {0, 1, 2, 3}, 0},
      {"no grid lists at all, offset 10", {5, 6, 7}, std::nullopt, std::nullopt, 10, {10, 11, 12}, 10},
      {"one token", {5}, grids, std::nullopt, 0, {1}, 0},
      {"ends in a vision start", {5, 6, start}, grids, std::nullopt, 0, {1, 1, 1}, 0},
      {"masked tokens keep 1 and their index",
       {5, 6, 7, 8},
       none,
       std::vector<std::int32_t>{1, 0, 1, 1},
       0,
       {0, 1, 2, 3},
       0},
      {"a non-zero offset", {5, 6, 7, 8}, none, std::nullopt, 7, {7, 8, 9, 10}, 7},
  };
  for (const Case& c : cases) {
    const std::optional<Array> mask = c.mask ? std::optional<Array>(row(*c.mask)) : std::nullopt;
    const RopeIndex r =
        qwen3VLRopeIndex(row(c.ids), c.images, c.images ? std::optional<std::vector<THW>>(none) : std::nullopt, 2,
                         qwen3Ids, mask, c.offset);
    std::vector<std::int32_t> expected = c.time;
    // A masked token leaves its neighbours' numbers alone: with index 1 masked, the next token
    // still gets 2, where closing the gap would give 1.
    if (c.mask)
      for (std::size_t i = 0; i < expected.size(); ++i)
        if ((*c.mask)[i] != 1) expected[i] = 1;
    EXPECT_EQ(axis(r, 0), expected) << c.name;
    EXPECT_EQ(axis(r, 2), expected) << c.name;
    EXPECT_EQ(ints(r.ropeDeltas), (std::vector<std::int32_t>{c.delta})) << c.name;
  }

  // The offset shifts the picture prompt and its delta alike.
  const RopeIndex shifted = qwen3VLRopeIndex(row(promptWithPicture()), grids, none, 2, qwen3Ids, std::nullopt, 100);
  // Index 21 is the last placeholder, in merged row 3: 100 + 6 + 3 = 109. The delta becomes -12 +
  // 100 = 88.
  EXPECT_EQ(axis(shifted, 1)[21], 109);
  EXPECT_EQ(ints(shifted.ropeDeltas), (std::vector<std::int32_t>{88}));

  // More picture runs than grids: the rest of the row is numbered as text.
  std::vector<std::int32_t> two = promptWithPicture();
  const std::vector<std::int32_t> again = promptWithPicture();
  two.insert(two.end(), again.begin(), again.end());
  const RopeIndex cut = qwen3VLRopeIndex(row(two), grids, none, 2, qwen3Ids, std::nullopt, 0);
  // The first copy ends at 13. The 26 tokens of the second copy, placeholders included, then count
  // on one by one from 14 to 39.
  EXPECT_EQ(axis(cut, 0).back(), 13 + 26);

  // A merge size of 0 is refused even for a prompt without a picture.
  EXPECT_THROW((void)qwen3VLRopeIndex(row({1, 2}), grids, none, 0, qwen3Ids, std::nullopt, 0), std::invalid_argument);
}
