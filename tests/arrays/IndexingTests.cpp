/*
 * Checks gathering, scattering, sorting and partitioning on small arrays, mostly against results
 * worked out by hand. Partitioning leaves the order on either side of the pivot open, so it is
 * checked on random rows through the properties it must keep.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace arrays;

namespace {

// Each entry equals its flat position, so in a [3, 4] array the entry at (r, c) is 4r + c and
// expected values can be read off.
Array iotaInts(Shape shape, Dtype dtype = int32) {
  return arange(std::int64_t{0}, shapeSize(shape), std::int64_t{1}, dtype).reshape(shape);
}

Array ints(std::vector<int> v, Shape s) { return Array(v, s); }

TEST(Indexing, TakeGathersAlongAnAxis) {
  Array a = iotaInts({3, 4});
  struct Case {
    Array indices;
    int axis;
    Shape shape;
    std::vector<int> expect;
  };
  // The shape of the indices replaces the axis taken: [2, 2] on axis 0 of [3, 4] gives [2, 2, 4],
  // and a scalar index removes the axis. Index -1 counts from the end.
  const Case cases[] = {
      {ints({2, 0}, {2}), 0, {2, 4}, {8, 9, 10, 11, 0, 1, 2, 3}},
      {ints({-1}, {1}), 1, {3, 1}, {3, 7, 11}},
      {ints({1, 1, 0, 2}, {2, 2}), 0, {2, 2, 4}, {4, 5, 6, 7, 4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11}},
      {Array(2), 1, {3}, {2, 6, 10}},
  };
  for (const Case& c : cases) {
    Array r = take(a, c.indices, c.axis);
    EXPECT_EQ(r.shape(), c.shape);
    EXPECT_EQ(r.toVector<int>(), c.expect);
  }
  // Without an axis the indices address the flattened array.
  EXPECT_EQ(take(a, ints({5, 11}, {2})).toVector<int>(), (std::vector<int>{5, 11}));
  EXPECT_THROW(take(a, ints({3}, {1}), 0), ArrayError);
  EXPECT_THROW(take(a, ones({1}), 0), ArrayError);
  // Embedding-style lookup from a transposed view.
  EXPECT_EQ(take(transpose(a), ints({1}, {1}), 0).toVector<int>(), (std::vector<int>{1, 5, 9}));
}

TEST(Indexing, TakeAndPutAlongAxisAndScatterAdd) {
  Array a(std::vector<float>{10, 20, 30, 40, 50, 60}, {2, 3});
  Array idx = ints({2, 0, 1, 1}, {2, 2});
  // Row 0 picks columns 2 and 0, row 1 picks column 1 twice.
  EXPECT_EQ(takeAlongAxis(a, idx, 1).toVector<float>(), (std::vector<float>{30, 10, 50, 50}));
  EXPECT_EQ(takeAlongAxis(a, ints({1, 0, 1}, {1, 3}), 0).toVector<float>(), (std::vector<float>{40, 20, 60}));
  Array put = putAlongAxis(a, idx, Array(-1.0f), 1);
  // The repeated index in row 1 writes the same value twice, so the result does not depend on
  // write order.
  EXPECT_EQ(put.toVector<float>(), (std::vector<float>{-1, 20, -1, 40, -1, 60}));
  EXPECT_EQ(a.toVector<float>()[0], 10.0f);  // input unchanged
  // Repeated indices accumulate in scatter-add (the repetition-count use).
  Array counts = scatterAdd(zeros({5}), ints({1, 3, 1, 1}, {4}), Array(1.0f));
  EXPECT_EQ(counts.toVector<float>(), (std::vector<float>{0, 3, 0, 1, 0}));
  Array rows = scatterAdd(zeros({3, 2}), ints({2, 0}, {2}), Array(std::vector<float>{1, 2, 3, 4}, {2, 2}));
  // Update rows follow their indices: the first goes to row 2, the second to row 0, and row 1
  // stays zero.
  EXPECT_EQ(rows.toVector<float>(), (std::vector<float>{3, 4, 0, 0, 1, 2}));
  Array axisAdd = scatterAddAxis(zeros({1, 4}), ints({0, 0, 3}, {1, 3}), Array(std::vector<float>{1, 2, 3}, {1, 3}), 1);
  EXPECT_EQ(axisAdd.toVector<float>(), (std::vector<float>{3, 0, 0, 3}));
  EXPECT_THROW(takeAlongAxis(a, ints({3}, {1, 1}), 1), ArrayError);
}

TEST(Indexing, SortingIsStableWithNanLast) {
  Array a(std::vector<float>{3, NAN, 1, 3, -2}, {5});
  // The equal 3s at positions 0 and 3 keep their order, and the NaN at position 1 goes last.
  EXPECT_EQ(argsort(a).toVector<int>(), (std::vector<int>{4, 2, 0, 3, 1}));
  std::vector<float> s = sort(a).toVector<float>();
  EXPECT_EQ(s[0], -2.0f);
  EXPECT_TRUE(std::isnan(s[4]));
  Array m(std::vector<int>{3, 1, 2, 9, 8, 7}, {2, 3});
  // Every column is already ascending, so sorting along axis 0 changes nothing.
  EXPECT_EQ(sort(m, 0).toVector<int>(), (std::vector<int>{3, 1, 2, 9, 8, 7}));
  EXPECT_EQ(sort(m, 1).toVector<int>(), (std::vector<int>{1, 2, 3, 7, 8, 9}));
  EXPECT_EQ(argsort(m, 1).dtype(), uint32);
}

TEST(Indexing, PartitionAndTopK) {
  std::mt19937 rng(5);
  std::vector<float> v(200);
  for (float& x : v) x = static_cast<float>(rng() % 1000);
  Array a(v, {2, 100});
  // Covers both ends of a row, where one side of the pivot is empty, and a position between.
  for (int kth : {0, 17, 99}) {
    std::vector<float> p = partition(a, kth, 1).toVector<float>();
    std::vector<int> ip = argpartition(a, kth, 1).toVector<int>();
    for (int r = 0; r < 2; ++r) {
      std::vector<float> row(v.begin() + r * 100, v.begin() + (r + 1) * 100);
      std::sort(row.begin(), row.end());
      float pivot = p[r * 100 + kth];
      EXPECT_EQ(pivot, row[kth]);
      for (int i = 0; i < 100; ++i) {
        if (i < kth) {
          EXPECT_LE(p[r * 100 + i], pivot);
        }
        if (i > kth) {
          EXPECT_GE(p[r * 100 + i], pivot);
        }
        // Checked through the values, since the 100 entries may contain ties whose indices could
        // come in either order.
        EXPECT_EQ(v[r * 100 + ip[r * 100 + i]], p[r * 100 + i]);
      }
    }
  }
  std::vector<float> top = topk(a, 3, -1).toVector<float>();
  std::vector<float> row0(v.begin(), v.begin() + 100);
  std::sort(row0.rbegin(), row0.rend());
  // Compares with a descending sort, so topk must return its values largest first.
  EXPECT_EQ(std::vector<float>(top.begin(), top.begin() + 3), std::vector<float>(row0.begin(), row0.begin() + 3));
  // A row has 100 entries, so k may be at most 100, while the last valid kth is 99.
  EXPECT_THROW(topk(a, 101), ArrayError);
  EXPECT_THROW(argpartition(a, 100), ArrayError);
}

}  // namespace
