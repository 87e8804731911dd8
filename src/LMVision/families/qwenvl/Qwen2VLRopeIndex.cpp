/*
 * Numbers every prompt token on three streams by walking each row from one picture or video to the
 * next: the text before it advances all streams alike, then its grid is laid out from a common
 * base. The largest position reached so far links the blocks, since whatever follows starts one
 * above it. The same value yields the row's delta at the end.
 */
#include <LMVision/families/qwenvl/Qwen2VLRopeIndex.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>

namespace LMVision {

using arrays::Array;
using LMCommon::THW;

RopeIndex ropeIndex(const Array& inputIds, const std::optional<std::vector<THW>>& imageGrids,
                    const std::optional<std::vector<THW>>& videoGrids, std::int64_t mergeSize,
                    std::int64_t imageTokenId, std::int64_t videoTokenId, std::int64_t positionOffset) {
  const Array ids2 = inputIds.ndim() == 1 ? arrays::expandDims(inputIds, 0) : inputIds;
  // With text alone the three streams are equal and count up from the offset. The delta is then
  // the offset itself, as (offset + L - 1) + 1 - L shows. A scalar input counts as one token.
  if (inputIds.ndim() == 0 || (!imageGrids && !videoGrids)) {
    const std::int64_t B = inputIds.ndim() >= 2 ? inputIds.dim(0) : 1;
    const std::int64_t L = inputIds.ndim() == 0 ? 1 : inputIds.dim(-1);
    const Array positions = arrays::add(arrays::arange(0, L, 1, arrays::Dtype::Int32),
                                        Array::scalar(static_cast<double>(positionOffset), arrays::Dtype::Int32));
    return {arrays::contiguous(arrays::broadcastTo(positions, {3, B, L})),
            arrays::full({B}, Array::scalar(static_cast<double>(positionOffset), arrays::Dtype::Int32))};
  }

  const std::int64_t B = ids2.dim(0), L = ids2.dim(1);
  const std::vector<std::int64_t> all =
      arrays::contiguous(arrays::astype(ids2, arrays::Dtype::Int64)).toVector<std::int64_t>();
  std::vector<std::int32_t> positions(static_cast<std::size_t>(3 * B * L), 1);
  std::vector<std::int32_t> deltas;
  for (std::int64_t b = 0; b < B; ++b) {
    const auto row = all.begin() + b * L;
    const auto imageCount = std::count(row, row + L, imageTokenId);
    const auto videoCount = std::count(row, row + L, videoTokenId);
    // The three streams of the row, built block by block.
    std::vector<std::int64_t> streams[3];
    std::int64_t largest = -1;  // the largest position so far (before the offset)
    auto nextPosition = [&] { return streams[0].empty() ? std::int64_t{0} : largest + 1; };
    auto appendText = [&](std::int64_t count, std::int64_t start) {
      for (std::int64_t j = 0; j < count; ++j)
        for (auto& stream : streams) stream.push_back(start + j);
      if (count > 0) largest = std::max(largest, start + count - 1);
    };
    std::int64_t st = 0;
    std::size_t nextImage = 0, nextVideo = 0;
    auto remainingImages = imageCount, remainingVideos = videoCount;
    // The counts are of placeholder tokens, not of pictures, so this is only an upper bound. One
    // step consumes a whole grid, and the walk normally ends at a break below once the grids run
    // out.
    for (std::int64_t step = 0; step < imageCount + videoCount; ++step) {
      auto find = [&](std::int64_t token, std::int64_t remaining) {
        // L + 1 stands for "not found" and is larger than any real index, so the comparison below
        // picks the other kind.
        if (remaining < 1) return L + 1;
        const auto it = std::find(row + st, row + L, token);
        return it == row + L ? L + 1 : static_cast<std::int64_t>(it - row);
      };
      const std::int64_t edImage = find(imageTokenId, remainingImages);
      const std::int64_t edVideo = find(videoTokenId, remainingVideos);
      std::int64_t ed;
      const THW* grid;
      if (edImage < edVideo) {
        if (!imageGrids || nextImage >= imageGrids->size()) break;
        grid = &(*imageGrids)[nextImage++];
        --remainingImages;
        ed = edImage;
      } else {
        if (!videoGrids || nextVideo >= videoGrids->size()) break;
        grid = &(*videoGrids)[nextVideo++];
        --remainingVideos;
        ed = edVideo;
      }
      const std::int64_t gh = grid->h / mergeSize, gw = grid->w / mergeSize;
      const std::int64_t next = nextPosition();
      const std::int64_t textLength = ed - st;
      appendText(textLength, next);
      // Three text tokens followed by a 1 x 4 x 6 grid with merge size 2 give base 3 and gh x gw =
      // 2 x 3. The six placeholders take temporal 3, heights 3 to 4 and widths 3 to 5, so later
      // text resumes at 6 although nine tokens have passed.
      const std::int64_t base = next + textLength;
      for (std::int64_t i = 0; i < grid->t; ++i)
        for (std::int64_t y = 0; y < gh; ++y)
          for (std::int64_t x = 0; x < gw; ++x) {
            streams[0].push_back(base + i);
            streams[1].push_back(base + y);
            streams[2].push_back(base + x);
            largest = std::max({largest, base + i, base + y, base + x});
          }
      // Skips the whole placeholder run, so the next search cannot find the same picture again.
      st = ed + grid->t * gh * gw;
    }
    if (st < L) appendText(L - st, nextPosition());
    if (streams[0].empty()) continue;
    // Placeholder runs longer than the row (a broken precondition) are cut
    // at the row's end rather than written past it.
    for (int r = 0; r < 3; ++r)
      for (std::int64_t j = 0; j < std::min<std::int64_t>(L, static_cast<std::int64_t>(streams[r].size())); ++j)
        positions[static_cast<std::size_t>((r * B + b) * L + j)] =
            static_cast<std::int32_t>(streams[r][j] + positionOffset);
    // Continuing the example with one closing text token at position 6, L is 10 and the delta is 6
    // + 1 - 10 = -3; the next token, at index 10, gets position 7.
    deltas.push_back(static_cast<std::int32_t>(largest + positionOffset + 1 - L));
  }
  // Reached when the rows hold no tokens: each row still gets a delta, of zero.
  if (deltas.empty()) deltas.assign(static_cast<std::size_t>(B), 0);
  return {Array(positions, {3, B, L}), Array(deltas, {static_cast<std::int64_t>(deltas.size())})};
}

}  // namespace LMVision
