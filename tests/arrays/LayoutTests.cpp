/*
 * Tests operations that rearrange or create arrays, and the counters that track their memory. Most
 * inputs count up from zero, so each element names its own row-major position and the expected
 * lists can be worked out by hand. Buffer comparisons tell views from copies and in-place updates
 * from fresh ones. The memory test depends on its order of steps, since each reading builds on the
 * cache state left by the step before.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace arrays;

namespace {

// Element values equal their row-major index: in shape {2, 3, 4}, a[0,1,0] is 4 and a[1,0,0] is
// 12.
Array arangeArray(Shape shape, Dtype dtype = int32) {
  return arange(std::int64_t{0}, shapeSize(shape), std::int64_t{1}, dtype).reshape(shape);
}

TEST(Layout, ReshapeTransposeAndSqueezeAreViews) {
  Array a = arangeArray({2, 3, 4});
  // The -1 is worked out from the element count: 24 / 4 = 6.
  Array r = a.reshape({4, -1});
  EXPECT_EQ(r.shape(), (Shape{4, 6}));
  EXPECT_EQ(r.buffer(), a.buffer());
  Array t = transpose(a, {2, 0, 1});
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(t.buffer(), a.buffer());
  EXPECT_EQ(t.toVector<int>()[1], 4);  // t[0,0,1] = a[0,1,0]
  EXPECT_EQ(expandDims(a, 1).shape(), (Shape{2, 1, 3, 4}));
  EXPECT_EQ(squeeze(expandDims(a, -1)).shape(), a.shape());
  // Axis 0 has length 2, and only axes of length 1 can be dropped.
  EXPECT_THROW(squeeze(a, 0), ArrayError);
  // 24 elements cannot be shared out over 5 rows, so there is no length for the -1.
  EXPECT_THROW(a.reshape({5, -1}), ArrayError);
  // Reshaping a non-contiguous view copies.
  Array rt = t.reshape({-1});
  EXPECT_NE(rt.buffer(), a.buffer());
  EXPECT_EQ(rt.toVector<int>()[1], 4);
  EXPECT_EQ(swapaxes(a, 0, 2).shape(), (Shape{4, 3, 2}));
  EXPECT_EQ(moveaxis(a, 0, -1).shape(), (Shape{3, 4, 2}));
  EXPECT_EQ(flatten(a, 1, 2).shape(), (Shape{2, 12}));
}

TEST(Layout, SlicingWithStepsAndNegativeBounds) {
  Array a = arangeArray({10});
  struct Case {
    std::int64_t start, stop, step;
    std::vector<int> expect;
  };
  // Negative bounds count from the end, so -3 means 7 here. Bounds past either end are clamped, as
  // -100 and 100 are. A stop of -11 lies before index 0, which lets a backward walk run to the
  // front. A range that points against its step is empty, not an error.
  const Case cases[] = {
      {2, 5, 1, {2, 3, 4}}, {-3, 10, 1, {7, 8, 9}},    {0, 10, 3, {0, 3, 6, 9}}, {9, -11, -2, {9, 7, 5, 3, 1}},
      {5, 2, 1, {}},        {-100, 100, 4, {0, 4, 8}}, {8, 5, -1, {8, 7, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(sliceAxis(a, 0, c.start, c.stop, c.step).toVector<int>(), c.expect);
  Array m = arangeArray({4, 5});
  // Takes rows 1 and 3, and columns 4 and 2, since the stop column 0 is left out. The first
  // element is 1 * 5 + 4 = 9.
  Array s = slice(m, {1, 4}, {4, 0}, {2, -2});
  EXPECT_EQ(s.shape(), (Shape{2, 2}));
  EXPECT_EQ(s.toVector<int>(), (std::vector<int>{9, 7, 19, 17}));
  EXPECT_THROW(sliceAxis(a, 0, 0, 5, 0), ArrayError);
}

TEST(Layout, SliceUpdateWritesInPlaceOnlyWhenUnshared) {
  Array cache = zeros({1, 2, 8, 4});
  const void* before = cache.buffer()->data();
  Array k = ones({1, 2, 3, 4});
  // Moving the handle in leaves no second owner of the buffer, which is what allows the write in
  // place. Passing cache by copy would keep the buffer shared during the call.
  cache = sliceUpdate(std::move(cache), k, {0, 0, 2, 0}, {1, 2, 5, 4});
  EXPECT_EQ(cache.buffer()->data(), before);  // no copy
  std::vector<float> v = cache.toVector<float>();
  // The last axis has 4 entries, so position p of the first row block starts at p * 4. Positions 2
  // to 4 were written, and 1 and 5 are the neighbours that must stay zero.
  EXPECT_EQ(v[2 * 4], 1.0f);
  EXPECT_EQ(v[1 * 4], 0.0f);
  EXPECT_EQ(v[5 * 4], 0.0f);
  // A second holder keeps seeing the old values.
  Array held = cache;
  // Here cache and held share the buffer, so the update has to go to a new one. The single 7 is
  // broadcast over the region.
  Array updated = sliceUpdate(cache, full({1}, Array(7.0f)), {0, 0, 0, 0}, {1, 2, 1, 4});
  EXPECT_EQ(held.toVector<float>()[0], 0.0f);
  EXPECT_EQ(updated.toVector<float>()[0], 7.0f);
  // Strided target region with a broadcast update.
  Array m = zeros({4, 4}, int32);
  // The two values are broadcast over rows 0 and 2 and land in columns 0 and 2.
  m = sliceUpdate(std::move(m), Array(std::vector<int>{1, 2}, {2}), {0, 0}, {4, 4}, {2, 2});
  EXPECT_EQ(m.toVector<int>(), (std::vector<int>{1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sliceUpdateAxis(zeros({3}, int32), Array(5), 0, 1, 2).toVector<int>(), (std::vector<int>{0, 5, 0}));
}

TEST(Layout, ConcatenateStackSplitPadRepeatTile) {
  Array a = arangeArray({2, 2});
  Array b = arangeArray({2, 1}) + 10;
  EXPECT_EQ(concatenate({a, b}, 1).toVector<int>(), (std::vector<int>{0, 1, 10, 2, 3, 11}));
  // The transposed operand must be read in its logical order 0, 2, 1, 3, not in the order of its
  // buffer.
  EXPECT_EQ(concatenate({a, transpose(a)}, 0).toVector<int>(), (std::vector<int>{0, 1, 2, 3, 0, 2, 1, 3}));
  // Joining along axis 0 needs equal column counts, and a has 2 while b has 1.
  EXPECT_THROW(concatenate({a, b}, 0), ArrayError);
  EXPECT_EQ(concatenate({a, a.astype(float32)}).dtype(), float32);
  // The new axis sits in the middle, so row 0 of a is followed by row 0 of a + 4 before row 1
  // appears.
  Array s = stack({a, a + 4}, 1);
  EXPECT_EQ(s.shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(s.toVector<int>(), (std::vector<int>{0, 1, 4, 5, 2, 3, 6, 7}));
  std::vector<Array> parts = split(arangeArray({6}), 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].toVector<int>(), (std::vector<int>{4, 5}));
  // A list gives cut positions, not sizes: 1 and 4 make the pieces [0, 1), [1, 4) and [4, 6).
  std::vector<Array> cut = split(arangeArray({6}), std::vector<std::int64_t>{1, 4});
  EXPECT_EQ(cut[1].toVector<int>(), (std::vector<int>{1, 2, 3}));
  // An equal split must come out even, and 5 elements do not divide by 2.
  EXPECT_THROW(split(arangeArray({5}), 2), ArrayError);
  EXPECT_EQ(pad(arangeArray({2}), {{1, 2}}, Array(9)).toVector<int>(), (std::vector<int>{9, 0, 1, 9, 9}));
  // Pads just axis 1, with nothing before and one zero after each row.
  EXPECT_EQ(pad(a, std::vector<int>{1}, {{0, 1}}).toVector<int>(), (std::vector<int>{0, 1, 0, 2, 3, 0}));
  EXPECT_EQ(repeat(arangeArray({2}), 2, 0).toVector<int>(), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(tile(arangeArray({2}), {2}).toVector<int>(), (std::vector<int>{0, 1, 0, 1}));
}

TEST(Creation, RangesFillsAndTriangles) {
  EXPECT_EQ(arange(std::int64_t{5}).toVector<int>(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(arange(std::int64_t{5}, std::int64_t{0}, std::int64_t{-2}).toVector<int>(), (std::vector<int>{5, 3, 1}));
  // Quarters are exact in binary, so exact comparison holds. The stop of arange is left out, while
  // linspace below includes it.
  EXPECT_EQ(arange(0.0, 1.0, 0.25).toVector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(linspace(0, 1, 5).toVector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
  EXPECT_EQ(full({2}, Array(3.5f), bfloat16).toVector<float>(), (std::vector<float>{3.5f, 3.5f}));
  EXPECT_EQ(zeros({2, 0}).size(), 0);
  Array m = ones({3, 3});
  EXPECT_EQ(tril(m).toVector<int>(), (std::vector<int>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(triu(m, 1).toVector<int>(), (std::vector<int>{0, 1, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(tril(ones({2, 3}), -1).toVector<int>(), (std::vector<int>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(eye(2, 3, 1).toVector<int>(), (std::vector<int>{0, 1, 0, 0, 0, 1}));
}

TEST(Memory, CountsActiveAndPeakBytesAndHonoursTheCacheLimit) {
  // Emptying the cache and resetting the peak give the readings below a known start, whatever ran
  // earlier in the process.
  clearCache();
  std::size_t base = getActiveMemory();
  resetPeakMemory();
  {
    Array a = zeros({1 << 20});  // 4 MiB
    EXPECT_GE(getActiveMemory(), base + (4u << 20));
  }
  // A freed array no longer counts as active, but the peak must still remember it.
  EXPECT_EQ(getActiveMemory(), base);
  EXPECT_GE(getPeakMemory(), base + (4u << 20));
  // The returned limit is kept so that the last line can put it back for later tests. 64 MiB
  // leaves ample room for the 4 MiB buffer to be cached when it is freed.
  std::size_t old = setCacheLimit(64u << 20);
  { Array a = zeros({1 << 20}); }
  EXPECT_GE(getCacheMemory(), 4u << 20);
  { Array a = zeros({1 << 20}); }  // reuses the cached buffer
  EXPECT_GE(getCacheMemory(), 4u << 20);
  // Lowering the limit to zero must evict what is already cached, not merely stop new buffers from
  // entering.
  setCacheLimit(0);
  EXPECT_EQ(getCacheMemory(), 0u);
  setCacheLimit(64u << 20);
  { Array a = zeros({1 << 20}); }
  clearCache();
  EXPECT_EQ(getCacheMemory(), 0u);
  setCacheLimit(old);
}

}  // namespace
