/*
 * Numbers each prompt token on three axes by walking every row as alternating blocks of text and
 * picture grids. For each row the walk finds the next image or video placeholder, numbers the text
 * before it, lays out the grid, and jumps past that grid's tokens; whatever remains is text. The
 * entries collect in a per-row list counted from zero, and are then copied into the output with
 * the position offset added and masked tokens skipped. The delta of a row comes from the largest
 * position that was reached.
 */
#include <LMVision/families/qwenvl/Qwen3VLRopeIndex.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace LMVision {

using arrays::Array;
using LMCommon::THW;

namespace {

std::vector<std::int64_t> asInt64(const Array& a) {
  return arrays::contiguous(arrays::astype(a, arrays::Dtype::Int64)).toVector<std::int64_t>();
}

// Three rows of one prompt row's positions, appended block by block.
struct RowPositions {
  std::vector<std::int64_t> axis[3];
  // Starting at -1 makes next() return 0 before anything has been appended.
  std::int64_t largest = -1;

  void push(std::int64_t t, std::int64_t h, std::int64_t w) {
    axis[0].push_back(t);
    axis[1].push_back(h);
    axis[2].push_back(w);
  }
  // A zero or negative length appends nothing and leaves the largest value alone; the grid walk
  // relies on this.
  void text(std::int64_t start, std::int64_t length) {
    for (std::int64_t j = 0; j < length; ++j) push(start + j, start + j, start + j);
    if (length > 0) largest = start + length - 1;
  }
  // The grid in time, row, column order from `start`.
  void grid(std::int64_t start, std::int64_t t, std::int64_t gh, std::int64_t gw) {
    // From start 5, a 1 x 2 x 3 grid gives (5,5,5), (5,5,6), (5,5,7), (5,6,5), (5,6,6), (5,6,7).
    // The largest is 7, so the next block starts at 8 although six tokens were used.
    for (std::int64_t f = 0; f < t; ++f)
      for (std::int64_t r = 0; r < gh; ++r)
        for (std::int64_t c = 0; c < gw; ++c) push(start + f, start + r, start + c);
    if (t > 0 && gh > 0 && gw > 0) largest = std::max({start + t - 1, start + gh - 1, start + gw - 1});
  }
  // Entries are appended in blocks whose largest value grows, so the last
  // block's largest is the largest so far.
  std::int64_t next() const { return largest + 1; }
  bool empty() const { return axis[0].empty(); }
};

}  // namespace

RopeIndex qwen3VLRopeIndex(const Array& inputIds, const std::optional<std::vector<THW>>& imageGrids,
                           const std::optional<std::vector<THW>>& videoGrids, std::int64_t mergeSize,
                           const Qwen3VLTokenIds& tokenIds, const std::optional<Array>& attentionMask,
                           std::int64_t positionOffset) {
  if (inputIds.ndim() != 2) throw std::invalid_argument("input ids must be [batch, length]");
  if (mergeSize < 1) throw std::invalid_argument("the spatial merge size must be at least 1");
  const std::int64_t B = inputIds.dim(0), L = inputIds.dim(1);
  const auto n = static_cast<std::size_t>(B * L);

  // Without grid lists the attention mask is not consulted, and i % L restarts the count for each
  // row and each axis.
  if (!imageGrids && !videoGrids) {
    std::vector<std::int32_t> positions(3 * n);
    for (std::size_t i = 0; i < positions.size(); ++i)
      positions[i] =
          static_cast<std::int32_t>(static_cast<std::int64_t>(i % static_cast<std::size_t>(L)) + positionOffset);
    return {
        Array(positions, {3, B, L}),
        Array(std::vector<std::int32_t>(static_cast<std::size_t>(B), static_cast<std::int32_t>(positionOffset)), {B})};
  }

  const std::vector<std::int64_t> ids = asInt64(inputIds);
  const std::vector<std::int64_t> mask =
      attentionMask ? asInt64(arrays::reshape(*attentionMask, {B, L})) : std::vector<std::int64_t>(n, 1);
  const std::vector<THW> images = imageGrids.value_or(std::vector<THW>{});
  const std::vector<THW> videos = videoGrids.value_or(std::vector<THW>{});
  // The prefilled 1 is what masked tokens and skipped rows keep, since the code below writes just
  // the positions it numbers.
  std::vector<std::int32_t> positions(3 * n, 1);
  std::vector<std::int32_t> deltas;

  for (std::int64_t b = 0; b < B; ++b) {
    // Works on a copy in which masked tokens become 0, so that a masked placeholder is not counted
    // or found as a picture (given nonzero token ids).
    std::vector<std::int64_t> row(ids.begin() + b * L, ids.begin() + (b + 1) * L);
    for (std::int64_t l = 0; l < L; ++l)
      if (mask[static_cast<std::size_t>(b * L + l)] != 1) row[static_cast<std::size_t>(l)] = 0;
    // A row without a vision-start token keeps 0 here, so it is still numbered as long as it has
    // more than one token.
    std::int64_t lastStart = 0;
    for (std::int64_t l = 0; l < L; ++l)
      if (row[static_cast<std::size_t>(l)] == tokenIds.visionStart) lastStart = l;
    if (lastStart >= L - 1) continue;

    std::int64_t remainingImages = std::count(row.begin(), row.end(), tokenIds.image);
    std::int64_t remainingVideos = std::count(row.begin(), row.end(), tokenIds.video);
    const std::int64_t rounds = remainingImages + remainingVideos;
    std::size_t imageIndex = 0, videoIndex = 0;
    std::int64_t st = 0;
    RowPositions list;
    // L + 1 stands for "none left" and is larger than any index, so the other kind wins the
    // comparison. The min keeps the search inside the row when a grid has carried st past its end.
    auto firstFrom = [&](std::int64_t id, std::int64_t remaining) {
      if (remaining < 1) return L + 1;
      const auto it = std::find(row.begin() + std::min(st, L), row.end(), id);
      return it == row.end() ? L + 1 : static_cast<std::int64_t>(it - row.begin());
    };
    // Rounds count placeholder tokens, not pictures, so this is an upper bound. With four image
    // placeholders and one image grid in all, the second round finds no grid left and breaks.
    for (std::int64_t round = 0; round < rounds; ++round) {
      const std::int64_t edImage = firstFrom(tokenIds.image, remainingImages);
      const std::int64_t edVideo = firstFrom(tokenIds.video, remainingVideos);
      THW grid{0, 0, 0};
      std::int64_t ed;
      if (edImage < edVideo) {
        if (imageIndex >= images.size()) break;
        grid = images[imageIndex++];
        --remainingImages;
        ed = edImage;
      } else {
        if (videoIndex >= videos.size()) break;
        grid = videos[videoIndex++];
        --remainingVideos;
        ed = edVideo;
      }
      const std::int64_t gh = grid.h / mergeSize, gw = grid.w / mergeSize;
      const std::int64_t start = list.empty() ? 0 : list.next();
      const std::int64_t textLength = ed - st;
      list.text(start, textLength);
      // The text length is negative when st already lies beyond the sentinel; the max keeps the
      // grid from starting before the previous block's end.
      list.grid(start + std::max<std::int64_t>(textLength, 0), grid.t, gh, gw);
      // Skips the placeholders the grid accounts for, one per merged cell, without checking that
      // the tokens there are placeholders.
      st = ed + grid.t * gh * gw;
    }
    if (st < L) list.text(list.empty() ? 0 : list.next(), L - st);
    if (list.empty()) continue;
    // A prompt whose grids promise more placeholders than it holds yields
    // more entries than tokens; only the first L are placed.
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (int a = 0; a < 3; ++a)
      for (std::int64_t l = 0; l < L && l < static_cast<std::int64_t>(list.axis[a].size()); ++l) {
        const std::int64_t value = list.axis[a][static_cast<std::size_t>(l)] + positionOffset;
        // Masked entries count towards the largest value too, because they have taken an index in
        // the walk.
        largest = std::max(largest, value);
        if (mask[static_cast<std::size_t>(b * L + l)] == 1)
          positions[static_cast<std::size_t>(a) * n + static_cast<std::size_t>(b * L + l)] =
              static_cast<std::int32_t>(value);
      }
    // Three text tokens, a 2 x 2 merged picture and two text tokens give L = 9: text 0 to 2,
    // picture 3 to 4, text 5 to 6. The delta is 6 + 1 - 9 = -2, so the token at index 9 continues
    // at 7.
    deltas.push_back(static_cast<std::int32_t>(largest + 1 - L));
  }
  if (deltas.empty()) deltas.assign(static_cast<std::size_t>(B), 0);
  const auto count = static_cast<std::int64_t>(deltas.size());
  return {Array(positions, {3, B, L}), Array(deltas, {count})};
}

}  // namespace LMVision
