/*
 * Checks byte counts turned into text and unit counts turned back into bytes. Tables feed each
 * count through the formatters and compare whole strings, so unit choice, decimals and rounding
 * are fixed together. The label GB means 1024-based units in formatBinary and 1000-based ones in
 * format, which is why the first table lists both texts per count.
 */
#include <OrvaneCore/text/ByteSize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace OrvaneCore::ByteSize {
namespace {

TEST(ByteSize, Constants) {
  EXPECT_EQ(kib, 1024u);
  EXPECT_EQ(mib, 1u << 20);
  EXPECT_EQ(gib, 1u << 30);
  EXPECT_EQ(mb, 1'000'000u);
  EXPECT_EQ(gb, 1'000'000'000u);
}

TEST(ByteSize, SizeTextsInBinaryAndDecimalUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* binary;
    const char* decimal;
  };
  // The unit is chosen before rounding: 1023.6 MiB prints as 1024 MB, not 1.0 GB. Likewise 99.97
  // GiB keeps its decimal as 100.0 GB, while exactly 100 GiB drops it.
  const Case cases[] = {
      {0, "0 MB", "0 MB"},
      {536'870'912, "512 MB", "537 MB"},
      {1'073'741'824, "1.0 GB", "1.1 GB"},
      {static_cast<std::uint64_t>(4.7 * gib), "4.7 GB", "5.0 GB"},
      {static_cast<std::uint64_t>(1023.6 * mib), "1024 MB", "1.1 GB"},
      {static_cast<std::uint64_t>(99.97 * gib), "100.0 GB", "107 GB"},
      {100 * gib, "100 GB", "107 GB"},
      {150 * gib, "150 GB", "161 GB"},
      {static_cast<std::uint64_t>(100.5 * gb), "93.6 GB", "101 GB"},  // halves away from zero
      {std::numeric_limits<std::uint64_t>::max(), "17179869184 GB", "18446744074 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatBinary(c.bytes), c.binary) << c.bytes;
    EXPECT_EQ(format(c.bytes), c.decimal) << c.bytes;
  }
}

TEST(ByteSize, WholeGigabytes) {
  EXPECT_EQ(formatWholeGigabytes(gib + gib / 2), "2 GB");
  EXPECT_EQ(formatWholeGigabytes(static_cast<std::uint64_t>(0.4 * gib)), "0 GB");
  EXPECT_EQ(formatWholeGigabytes(200 * gib), "200 GB");
}

// The result is cut, not rounded: 0.0000000015 GB is 1.5 bytes and gives 1. Negative and NaN
// counts give 0, and results past 64 bits give the largest value.
TEST(ByteSize, BytesFromCountsDropTheFractionAndNeverOverflow) {
  EXPECT_EQ(bytesFromGiB(1.5), 1'610'612'736u);
  EXPECT_EQ(bytesFromGiB(0.0000000001), 0u);
  EXPECT_EQ(bytesFromGB(2.5), 2'500'000'000u);
  EXPECT_EQ(bytesFromGB(0.0000000015), 1u);
  EXPECT_EQ(bytesFromGiB(-1), 0u);
  EXPECT_EQ(bytesFromGiB(std::nan("")), 0u);
  EXPECT_EQ(bytesFromGiB(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(bytesFromGB(1e20), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace OrvaneCore::ByteSize

namespace OrvaneCore::ByteSize {
namespace {

TEST(ByteSize, FileSizes) {
  // Here rounding can move a size up a unit: 999'500 would round to 1000 KB, so it becomes 1.0 MB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {12'345, "12 KB"},
      {999'499, "999 KB"},
      {999'500, "1.0 MB"},
      {1'234'567, "1.2 MB"},
      {999'949'999, "999.9 MB"},
      {4'730'000'000, "4.73 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatFile(bytes), text) << bytes;
}

}  // namespace
}  // namespace OrvaneCore::ByteSize
