/*
 * Builds GGUF byte streams field by field and checks what the reader makes of them, either a
 * parsed header or an error with its kind and number. Valid input goes through readMemory and, in
 * several tests, also through readFile, because the reader takes both a byte span and a path and
 * the two must agree. Malformed input goes through expectFailure, which relies on failure to run
 * both routes and compare their errors. The last two tests need no bytes: they check integer
 * conversion, equality and hashing on values built directly.
 */
#include <StorageKit/GGUFReader.hpp>

#include <gtest/gtest.h>

#include "GGUFFixture.hpp"

using namespace StorageKit;
using StorageKitTests::GGUFBytes;
using StorageKitTests::TempFile;
using Kind = GGUFError::Kind;

namespace {

// These codes are written into the stream ahead of each value, and again as the element type of an
// array. They run without a gap from 0 to 12, which makes 13 the first code the reader must
// refuse.
constexpr std::uint32_t tUint8 = 0, tInt8 = 1, tUint16 = 2, tInt16 = 3, tUint32 = 4, tInt32 = 5, tFloat32 = 6,
                        tBool = 7, tString = 8, tArray = 9, tUint64 = 10, tInt64 = 11, tFloat64 = 12;

GGUFHeader readMemory(const GGUFBytes& b, bool tensors = true) {
  return GGUFReader::readHeader(std::span<const std::uint8_t>(b.bytes), tensors);
}

GGUFHeader readFile(const GGUFBytes& b, bool tensors = true) {
  TempFile f(b.bytes);
  return GGUFReader::readHeader(f.path(), tensors);
}

// Reads from memory and from a file; both must fail the same way.
GGUFError failure(const GGUFBytes& b, bool tensors = true) {
  // An empty optional after its try block means that route did not throw. An exception of another
  // type is not caught here and fails the test by itself.
  std::optional<GGUFError> fromMemory, fromFile;
  try {
    readMemory(b, tensors);
  } catch (const GGUFError& e) {
    fromMemory = e;
  }
  try {
    readFile(b, tensors);
  } catch (const GGUFError& e) {
    fromFile = e;
  }
  // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
  // notGGUF result only gives the caller something to return, so a further mismatch reported after
  // this message is a consequence of it.
  if (!fromMemory || !fromFile) {
    ADD_FAILURE() << "read did not fail";
    return GGUFError::notGGUF();
  }
  EXPECT_EQ(*fromMemory, *fromFile) << fromMemory->what() << " / " << fromFile->what();
  return *fromMemory;
}

// The number defaults to 0, so a failure kind that carries no number is also checked to report 0
// and not a leftover value.
void expectFailure(const GGUFBytes& b, Kind kind, std::uint64_t number = 0, bool tensors = true) {
  auto e = failure(b, tensors);
  EXPECT_EQ(e.kind(), kind) << e.what();
  EXPECT_EQ(e.number(), number) << e.what();
}

// The parameter type of these three helpers selects which alternative the value holds. A literal
// passed to the wrong helper compares unequal even when the number is the same.
GGUFValue U(std::uint64_t v) { return {v}; }
GGUFValue I(std::int64_t v) { return {v}; }
GGUFValue F(double v) { return {v}; }

}  // namespace

TEST(GGUFReader, ReadsEveryScalarTypeAndKeptArrays) {
  GGUFBytes b;
  // Fifteen entries, one tensor, format version 2. Negative numbers are written as their two's
  // complement bits: 0xFE is 256 - 2 and must come back as -2, 0xFFFD as -3 and 0xFFFFFFFC as -4,
  // which fails if the reader forgets to sign-extend.
  b.header(15, 1, 2)
      .key("u8", tUint8)
      .u8(250)
      .key("i8", tInt8)
      .u8(0xFE)
      .key("u16", tUint16)
      .u16(65000)
      .key("i16", tInt16)
      .u16(0xFFFD)
      .key("u32", tUint32)
      .u32(4000000000u)
      .key("i32", tInt32)
      .u32(0xFFFFFFFC)
      .key("f32", tFloat32)
      .f32(1.5f)
      .key("b0", tBool)
      .u8(0)
      .key("b2", tBool)
      .u8(2)
      .key("s", tString)
      .str("llama")
      .key("u64", tUint64)
      .u64(~0ull)
      .key("i64", tInt64)
      .u64(static_cast<std::uint64_t>(-7ll))
      .key("f64", tFloat64)
      .f64(-2.25)
      .key("heads", tArray)
      .u32(tInt32)
      .u64(3)
      .u32(8)
      .u32(0)
      .u32(4)
      .key("names", tArray)
      .u32(tString)
      .u64(2)
      .str("a")
      .str("bc");
  // Tensor entries follow the metadata directly: name, number of dimensions, each dimension, type
  // code, then offset. The offset is read past but not compared below.
  b.str("blk.0.weight").u32(2).u64(4096).u64(32).u32(12).u64(0);

  for (const auto& h : {readMemory(b), readFile(b)}) {
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.tensorCount, 1u);
    EXPECT_EQ(*h.value("u8"), U(250));
    EXPECT_EQ(*h.value("i8"), I(-2));
    EXPECT_EQ(*h.value("u16"), U(65000));
    EXPECT_EQ(*h.value("i16"), I(-3));
    EXPECT_EQ(*h.value("u32"), U(4000000000u));
    EXPECT_EQ(*h.value("i32"), I(-4));
    EXPECT_EQ(*h.value("f32"), F(1.5));
    EXPECT_EQ(*h.value("b0"), GGUFValue{false});
    // The stored byte was 2, so a boolean is true for a nonzero byte other than 1.
    EXPECT_EQ(*h.value("b2"), GGUFValue{true});
    EXPECT_EQ(*h.value("s"), GGUFValue{std::string("llama")});
    EXPECT_EQ(*h.value("u64"), U(~0ull));
    EXPECT_EQ(*h.value("i64"), I(-7));
    EXPECT_EQ(*h.value("f64"), F(-2.25));
    EXPECT_EQ(*h.value("heads"), (GGUFValue{GGUFValue::Array{I(8), I(0), I(4)}}));
    EXPECT_EQ(h.value("heads")->largestInteger(), 8);
    EXPECT_EQ(h.value("heads")->arrayCount(), 3);
    EXPECT_EQ(*h.value("names"), (GGUFValue{GGUFValue::Array{{std::string("a")}, {std::string("bc")}}}));
    EXPECT_EQ(h.value("missing"), nullptr);
    // Fatal on purpose, since the next lines index the first tensor.
    ASSERT_EQ(h.tensors.size(), 1u);
    EXPECT_EQ(h.tensors[0], (GGUFTensorInfo{"blk.0.weight", {4096, 32}, 12}));
    EXPECT_EQ(h.tensors[0].elementCount(), 4096u * 32u);
  }
}

// The magic is judged first and the version next. Fewer than four bytes count as truncated and not
// as foreign. The version cases end right after the version field, so a refusal there shows that
// it is checked before any count is read; the error's number is the version found.
TEST(GGUFReader, ShortOrForeignStartsAreRefused) {
  expectFailure(GGUFBytes{}, Kind::truncated);
  expectFailure(GGUFBytes{}.raw("GGU"), Kind::truncated);
  expectFailure(GGUFBytes{}.raw("GGUX").u32(3), Kind::notGGUF);
  expectFailure(GGUFBytes{}.raw("GGUF").u32(1), Kind::unsupportedVersion, 1);
  expectFailure(GGUFBytes{}.raw("GGUF").u32(4), Kind::unsupportedVersion, 4);
  // A big-endian file reads its version byte-swapped.
  expectFailure(GGUFBytes{}.raw("GGUF").u32(0x03000000), Kind::unsupportedVersion, 0x03000000);
}

TEST(GGUFReader, EveryCutOfAValidFileIsTruncated) {
  GGUFBytes b;
  b.header(3, 1).key("a", tString).str("xyz").key("arr", tArray).u32(tUint8).u64(2000);
  // 2000 elements are more than the reader keeps in memory, so many of the cuts below land inside
  // a payload that is being skipped and not parsed.
  b.bytes.insert(b.bytes.end(), 2000, 7);
  b.key("n", tUint32).u32(5);
  b.str("t").u32(1).u64(3).u32(0).u64(0);
  // Without this check a mistake in the sample itself could make the cuts fail for the wrong
  // reason.
  ASSERT_NO_THROW(readMemory(b));
  // Cuts at every byte from 0 to 63, where small fields lie close together, then at every 97th
  // byte to keep the number of temporary files low.
  for (std::size_t n = 0; n < b.bytes.size(); n += (n < 64 ? 1 : 97)) {
    GGUFBytes cut;
    cut.bytes.assign(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    SCOPED_TRACE(n);
    expectFailure(cut, Kind::truncated);
  }
}

TEST(GGUFReader, CountsAndLengthsAreBoundedBeforeReading) {
  // 999,999 entries pass the bound (and then run out of data).
  expectFailure(GGUFBytes{}.header(999'999), Kind::truncated);
  // One million is the first refused entry count, and the error reports the count as it was
  // claimed.
  expectFailure(GGUFBytes{}.header(1'000'000), Kind::implausibleLength, 1'000'000);
  expectFailure(GGUFBytes{}.header(~0ull), Kind::implausibleLength, ~0ull);
  // Key, string value and tensor name lengths, each a byte beyond the limit.
  expectFailure(GGUFBytes{}.header(1).u64(67'108'865), Kind::implausibleLength, 67'108'865);
  // The limit is 64 MiB, 64 x 1024 x 1024 = 67,108,864 bytes.
  expectFailure(GGUFBytes{}.header(1).key("s", tString).u64(67'108'865), Kind::implausibleLength, 67'108'865);
  // With 2000 elements the array is skipped and not kept, so this shows that string lengths are
  // also bounded on the skipping path.
  expectFailure(GGUFBytes{}.header(1).key("s", tArray).u32(tString).u64(2000).u64(67'108'865), Kind::implausibleLength,
                67'108'865);
  expectFailure(GGUFBytes{}.header(0, 1).u64(67'108'865), Kind::implausibleLength, 67'108'865);
  // A string at the limit passes the bound: only the missing bytes fail it.
  expectFailure(GGUFBytes{}.header(1).key("s", tString).u64(67'108'864), Kind::truncated);
  // Nine dimensions.
  expectFailure(GGUFBytes{}.header(0, 1).str("t").u32(9), Kind::implausibleLength, 9);
}

TEST(GGUFReader, KeyAtTheLengthLimitIsRead) {
  GGUFBytes b;
  // The key is assembled by hand, length first and then 64 MiB of the letter k, followed by its
  // type code and a one-byte value. It is read from memory only, which avoids writing a file of
  // that size.
  b.header(1).u64(67'108'864);
  b.bytes.resize(b.bytes.size() + 67'108'864, 'k');
  b.u32(tUint8).u8(1);
  auto h = readMemory(b);
  ASSERT_EQ(h.metadata.size(), 1u);
  EXPECT_EQ(h.metadata.begin()->first.size(), 67'108'864u);
}

// No value bytes follow the bad codes in the first two cases, yet the error is not truncated: the
// type is judged before its value is looked for. The number reported is the offending code.
TEST(GGUFReader, InvalidValueTypesAreRefused) {
  expectFailure(GGUFBytes{}.header(1).key("k", 13), Kind::invalidValueType, 13);
  expectFailure(GGUFBytes{}.header(1).key("k", 0xFFFFFFFF), Kind::invalidValueType, 0xFFFFFFFF);
  expectFailure(GGUFBytes{}.header(1).key("k", tArray).u32(13).u64(1), Kind::invalidValueType, 13);
  // Inside a skipped array of arrays.
  expectFailure(GGUFBytes{}.header(1).key("k", tArray).u32(tArray).u64(1).u32(40).u64(0), Kind::invalidValueType, 40);
}

// An array of 1024 elements is kept and one of 1025 is replaced by its element type and count. An
// array of arrays is skipped whatever its size.
TEST(GGUFReader, LargeArraysAreSkippedAndReadingGoesOn) {
  GGUFBytes b;
  b.header(5).key("kept", tArray).u32(tInt32).u64(1024);
  for (int i = 0; i < 1024; ++i) b.u32(static_cast<std::uint32_t>(i));
  b.key("skipped", tArray).u32(tInt32).u64(1025);
  for (int i = 0; i < 1025; ++i) b.u32(1);
  b.key("tokens", tArray).u32(tString).u64(1500);
  // The strings differ in length, from 4 bytes for tok0 to 7 for tok1499, so their total size
  // cannot be computed from the count and each length has to be read to get past them.
  for (int i = 0; i < 1500; ++i) b.str("tok" + std::to_string(i));
  // Two inner arrays with different element types: three bytes, then one string. Each brings its
  // own type and count, which the skip must follow.
  b.key("nested", tArray).u32(tArray).u64(2).u32(tUint8).u64(3).u8(1).u8(2).u8(3).u32(tString).u64(1).str("x");
  // This entry reads as 42 only if every skip before it ended on exactly the right byte.
  b.key("next", tUint32).u32(42);
  for (const auto& h : {readMemory(b), readFile(b)}) {
    const auto& kept = std::get<GGUFValue::Array>(h.value("kept")->value);
    ASSERT_EQ(kept.size(), 1024u);
    EXPECT_EQ(kept[1023], I(1023));
    EXPECT_EQ(*h.value("skipped"), (GGUFValue{GGUFValue::SkippedArray{GGUFValueType::int32, 1025}}));
    EXPECT_EQ(*h.value("tokens"), (GGUFValue{GGUFValue::SkippedArray{GGUFValueType::string, 1500}}));
    EXPECT_EQ(*h.value("nested"), (GGUFValue{GGUFValue::SkippedArray{GGUFValueType::array, 2}}));
    EXPECT_EQ(h.value("nested")->arrayCount(), 2);
    EXPECT_EQ(h.value("nested")->largestInteger(), std::nullopt);
    EXPECT_EQ(*h.value("next"), U(42));
  }
}

// Seeking past the end of a file usually succeeds, so a skip has to be compared with the bytes
// that are left, or the file route would miss what the memory route reports.
TEST(GGUFReader, SkipsBeyondTheFileAreTruncatedNotSeeked) {
  // Claims 2^40 bytes of elements in a file of a few dozen bytes.
  expectFailure(GGUFBytes{}.header(1).key("k", tArray).u32(tUint8).u64(1ull << 40), Kind::truncated);
  // A skip exactly one byte past the end, with the file holding the rest.
  GGUFBytes b;
  b.header(1).key("k", tArray).u32(tUint8).u64(3000);
  b.bytes.resize(b.bytes.size() + 2999, 0);
  expectFailure(b, Kind::truncated);
  // count x 8 overflows 64 bits.
  std::uint64_t count = (1ull << 61) + 1;
  // (2^61 + 1) x 8 is 2^64 + 8, which wraps to 8 in 64 bits and would look like a tiny skip. The
  // error reports the element count, not the product.
  expectFailure(GGUFBytes{}.header(1).key("k", tArray).u32(tUint64).u64(count), Kind::implausibleLength, count);
  // A huge count of strings ends at the end of the data.
  expectFailure(GGUFBytes{}.header(1).key("k", tArray).u32(tString).u64(~0ull).str("a"), Kind::truncated);
}

TEST(GGUFReader, ArrayNestingStopsAtEightLevels) {
  auto nested = [](int levels) {
    GGUFBytes b;
    b.header(1).key("k", tArray);
    // The key already opens level one, so the loop adds levels - 1 more, each holding a single
    // array. The innermost one is an empty byte array, so depth alone decides the outcome.
    for (int i = 1; i < levels; ++i) b.u32(tArray).u64(1);
    b.u32(tUint8).u64(0);
    return b;
  };
  auto h = readMemory(nested(8));
  EXPECT_EQ(*h.value("k"), (GGUFValue{GGUFValue::SkippedArray{GGUFValueType::array, 1}}));
  expectFailure(nested(9), Kind::implausibleLength, 9);
}

// Nothing follows the header here. With tensors off the count is reported unchecked and no entry
// is read; with tensors on the same count is refused before the missing entries matter.
TEST(GGUFReader, TensorCountIsBoundedOnlyWhenTensorsAreRead) {
  GGUFBytes b;
  b.header(0, 5'000'000);
  EXPECT_EQ(readMemory(b, false).tensorCount, 5'000'000u);
  EXPECT_TRUE(readFile(b, false).tensors.empty());
  expectFailure(b, Kind::implausibleLength, 5'000'000);
}

TEST(GGUFReader, TensorWithoutDimensionsCountsOneElement) {
  GGUFBytes b;
  b.header(0, 2).str("scalar").u32(0).u32(0).u64(0).str("big").u32(2).u64(1ull << 40).u64(1ull << 40).u32(0).u64(0);
  auto h = readMemory(b);
  EXPECT_EQ(h.tensors[0].elementCount(), 1u);
  EXPECT_EQ(h.tensors[1].elementCount(), 0u);  // 2^80 wraps
}

TEST(GGUFReader, RepeatedKeysKeepTheLastValueAndBadUTF8IsReplaced) {
  GGUFBytes b;
  // The literal is split after \xFF because the letter b is a hex digit and would otherwise be
  // taken into the escape. The explicit length of 5 covers a, FF, b, E2 and 82.
  b.header(3)
      .key("k", tUint8)
      .u8(1)
      .key("k", tUint8)
      .u8(2)
      .key(std::string("a\xFF"
                       "b\xE2\x82",
                       5),
           tBool)
      .u8(1);
  auto h = readMemory(b);
  EXPECT_EQ(*h.value("k"), U(2));
  // EF BF BD is U+FFFD in UTF-8. The stray FF becomes one replacement, and the unfinished sequence
  // E2 82 also becomes one, not two.
  EXPECT_NE(h.value("a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"),
            nullptr);
}

TEST(GGUFReader, MissingFileIsUnreadable) {
  try {
    GGUFReader::readHeader(std::filesystem::path("/nonexistent/dir/model.gguf"), false);
    FAIL();
  } catch (const GGUFError& e) {
    EXPECT_EQ(e.kind(), Kind::unreadable);
    EXPECT_FALSE(e.reason().empty());
  }
}

TEST(GGUFValue, IntegerReadings) {
  EXPECT_EQ(U(1ull << 63).intValue(), std::nullopt);
  EXPECT_EQ(U((1ull << 63) - 1).intValue(), INT64_MAX);
  EXPECT_EQ(I(-5).intValue(), -5);
  // A floating value reads as an integer only when it is whole and in range: 32.0 does, 32.5 does
  // not.
  EXPECT_EQ(F(32.0).intValue(), 32);
  EXPECT_EQ(F(32.5).intValue(), std::nullopt);
  // This double is 2^63, one more than INT64_MAX, while -2^63 on the next line is exactly
  // INT64_MIN and still fits.
  EXPECT_EQ(F(9223372036854775808.0).intValue(), std::nullopt);
  EXPECT_EQ(F(-9223372036854775808.0).intValue(), INT64_MIN);
  EXPECT_EQ(F(std::numeric_limits<double>::infinity()).intValue(), std::nullopt);
  EXPECT_EQ(GGUFValue{true}.intValue(), std::nullopt);
  // The string and 9.5 are passed over, leaving 3 and 7. Rounding 9.5 would have given a wrong
  // maximum.
  EXPECT_EQ((GGUFValue{GGUFValue::Array{GGUFValue{std::string("x")}, I(3), F(9.5), U(7)}}).largestInteger(), 7);
  EXPECT_EQ((GGUFValue{GGUFValue::Array{GGUFValue{std::string("x")}}}).largestInteger(), std::nullopt);
  // The count is unsigned 64-bit but the result is signed, so it is clamped to INT64_MAX and does
  // not turn negative.
  EXPECT_EQ((GGUFValue{GGUFValue::SkippedArray{GGUFValueType::uint8, ~0ull}}).arrayCount(), INT64_MAX);
  EXPECT_EQ(I(3).arrayCount(), std::nullopt);
}

TEST(GGUFValue, EqualValuesHashEqually) {
  std::hash<GGUFValue> h;
  GGUFValue a{GGUFValue::Array{I(1), GGUFValue{std::string("x")}}}, b = a;
  EXPECT_EQ(h(a), h(b));
  // Zero and negative zero compare equal but differ in their bits, so hashing the raw bits would
  // break the rule that equal values hash equally.
  EXPECT_EQ(h(F(0.0)), h(F(-0.0)));
  EXPECT_NE(U(1), I(1));  // the case counts, not only the number
  EXPECT_EQ(std::hash<GGUFTensorInfo>{}({"t", {2, 3}, 1}), std::hash<GGUFTensorInfo>{}({"t", {2, 3}, 1}));
}
