/*
 * Checks that adding a {3} array to a {2, 3} array repeats it per row.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace arrays;

TEST(ArraySmoke, AddBroadcasts) {
  Array a(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  Array b(std::vector<float>{10, 20, 30}, {3});
  Array c = a + b;
  EXPECT_EQ(c.toVector<float>(), (std::vector<float>{11, 22, 33, 14, 25, 36}));
}
