/*
 * Exercises saving, loading and header parsing of safetensors files against real files in a
 * temporary directory. Well-formed files come mostly from saveSafetensors and are read back with
 * loadSafetensors, while malformed and unusual ones are assembled byte by byte, so a test can
 * state a length, offset or dtype that the saver would not be asked for. Loaded arrays are views
 * of a mapped file, so the tests also check that operations leave the mapping unchanged and that
 * the mapped-byte count falls back once the last array is gone.
 */
#include <arrays/Arrays.hpp>
#include <arrays/MappedMemory.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/TempDirectory.hpp"

using namespace arrays;
namespace fs = std::filesystem;

namespace {

class Safetensors : public ::testing::Test {
 protected:
  // Writes 8-byte length + header + data bytes; `length` overrides the
  // length field when given.
  fs::path writeRaw(const std::string& header, const std::string& data, std::int64_t length = -1,
                    const std::string& name = "t.safetensors") {
    fs::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    // Zero counts as a given length, because only a negative value falls back to the real header
    // size. The "length zero" case depends on this.
    std::uint64_t n = length < 0 ? header.size() : static_cast<std::uint64_t>(length);
    // The length field is little-endian, low byte first: a header of 300 bytes starts with 0x2c,
    // 0x01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>((n >> (8 * i)) & 0xff));
    f << header << data;
    return p;
  }

  TestSupport::TempDirectory folder_;
  // Initialised from folder_, so it must stay declared after it: members are constructed in
  // declaration order.
  fs::path dir_ = folder_.path();
};

TEST_F(Safetensors, RoundTripsEveryDtypeWithMetadataAndRawTensors) {
  std::map<std::string, Array> arrays;
  for (Dtype d : {bool_, uint8, uint16, uint32, int8, int16, int32, int64, float16, bfloat16, float32}) {
    // Six values 0..5 per dtype. All but bool are shifted by 2, which gives the signed and float
    // types negative values (-2..3) to carry through the file.
    Array a = arange(std::int64_t{0}, std::int64_t{6}, std::int64_t{1}, d).reshape({2, 3});
    arrays["w." + std::string(dtypeName(d))] = d == bool_ ? a : a - 2;
  }
  arrays["view"] = transpose(arange(0.0, 6.0).reshape({2, 3}));  // written contiguous
  // A zero-sized array takes no data bytes, yet its shape {0, 4} must still come back.
  arrays["empty"] = zeros({0, 4});
  Array rawBytes = arange(std::int64_t{0}, std::int64_t{16}, std::int64_t{1}, uint8);
  // The byte count has to fit the declared dtype and shape: two F64 values of 8 bytes each are the
  // 16 bytes in rawBytes.
  std::map<std::string, RawTensor> raw{{"double", RawTensor{"F64", {2}, rawBytes}}};
  std::map<std::string, std::string> meta{{"format", "mlx"}, {"note", "ünïcode"}};
  fs::path p = dir_ / "model.safetensors";
  saveSafetensors(p, arrays, meta, raw);

  SafetensorsContents c = loadSafetensors(p);
  EXPECT_EQ(c.metadata, meta);
  ASSERT_EQ(c.arrays.size(), arrays.size());
  for (const auto& [name, a] : arrays) {
    const Array& b = c.arrays.at(name);
    EXPECT_EQ(b.dtype(), a.dtype()) << name;
    EXPECT_EQ(b.shape(), a.shape()) << name;
    EXPECT_EQ(b.toVector<double>(), a.toVector<double>()) << name;
  }
  ASSERT_EQ(c.raw.count("double"), 1u);
  EXPECT_EQ(c.raw.at("double").dtype, "F64");
  EXPECT_EQ(c.raw.at("double").shape, (Shape{2}));
  EXPECT_EQ(c.raw.at("double").bytes.toVector<int>(), rawBytes.toVector<int>());
  // Loaded arrays are read-only views of the file, not copies.
  EXPECT_TRUE(c.arrays.at("w.float32").buffer()->readOnly());
  // Raw tensors survive a second round trip unchanged.
  fs::path q = dir_ / "copy.safetensors";
  // Saving goes to a new path because c still reads from the mapping of the first file.
  saveSafetensors(q, c);
  SafetensorsContents c2 = loadSafetensors(q);
  EXPECT_EQ(c2.raw.at("double").bytes.toVector<int>(), rawBytes.toVector<int>());
  EXPECT_EQ(c2.metadata, meta);
  // Operations on mapped arrays work and never write into the map.
  Array sliced = sliceUpdate(c.arrays.at("w.float32"), Array(9.0f), {0, 0}, {1, 1});
  EXPECT_EQ(sliced.toVector<float>()[0], 9.0f);
  // The mapped original still starts with -2 (0 shifted by 2), which shows that the update above
  // went to separate storage.
  EXPECT_EQ(c.arrays.at("w.float32").toVector<float>()[0], -2.0f);
}

TEST_F(Safetensors, RefusesHostileHeadersWithAClearError) {
  // Valid when followed by exactly 8 data bytes, since two F32 values take 8. The cases that reuse
  // it break only the length field or the data size.
  const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* what;
    std::string header;
    std::string data;
    std::int64_t length;
    const char* message;
  };
  // A length of -1 writes the true header size, so parsing reaches the JSON checks; other values
  // test the length field itself. The huge shape multiplies three factors of 2^32 to 2^96, which
  // would wrap to 0 in 64 bits, so the element count needs an overflow check before it is compared
  // with the byte range.
  const Case cases[] = {
      {"length zero", good, std::string(8, '\0'), 0, "out of range"},
      {"length above the cap", good, std::string(8, '\0'), (std::int64_t{1} << 29) + 1, "out of range"},
      {"length past the file", good, std::string(8, '\0'), 4096, "past the end"},
      {"invalid JSON", R"({"a": )", "", -1, "not valid JSON"},
      {"not an object", "[1,2]", "", -1, "not a JSON object"},
      {"offsets past the end", good, std::string(4, '\0'), -1, "past the end"},
      {"overlapping ranges",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
       std::string(8, '\0'), -1, "overlap"},
      {"end before start", R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,4]}})", std::string(8, '\0'), -1,
       "ends before"},
      {"three offsets", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", std::string(8, '\0'), -1,
       "two numbers"},
      {"negative offset", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[-1,0]}})", std::string(8, '\0'), -1,
       "non-negative"},
      {"size not matching shape", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0'), -1,
       "need"},
      {"huge shape", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,8]}})",
       std::string(8, '\0'), -1, "too large"},
      {"missing dtype", R"({"a":{"shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0'), -1, "dtype"},
      {"metadata not strings", R"({"__metadata__":{"k":1}})", "", -1, "not a string"},
  };
  for (const Case& c : cases) {
    fs::path p = writeRaw(c.header, c.data, c.length);
    try {
      loadSafetensors(p);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const SafetensorsError& e) {
      // Matching part of the message proves that the intended check refused the file, not an
      // earlier one that happens to throw the same type.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // A file shorter than the length field, and a truncated data section.
  {
    fs::path p = dir_ / "short.safetensors";
    std::ofstream(p, std::ios::binary) << "abc";
    EXPECT_THROW(loadSafetensors(p), SafetensorsError);
  }
  {
    fs::path p = dir_ / "full.safetensors";
    saveSafetensors(p, {{"x", ones({64})}});
    // The 64 float32 ones need 256 data bytes. With one byte cut off, the header is intact but its
    // end offset lies one past the data.
    fs::resize_file(p, fs::file_size(p) - 1);
    EXPECT_THROW(loadSafetensors(p), SafetensorsError);
  }
  EXPECT_THROW(loadSafetensors(dir_ / "missing.safetensors"), SafetensorsError);
  // The same content is well formed under the default name, so only the .bin extension can cause
  // this refusal.
  EXPECT_THROW(loadSafetensors(writeRaw(good, std::string(8, '\0'), -1, "t.bin")), SafetensorsError);
}

TEST_F(Safetensors, UnknownDtypesAreKeptAsRawBytes) {
  // The header is 107 bytes long, so "e" starts at file offset 8 + 107 + 8 = 123, which is no
  // multiple of 4. The data string needs its explicit length of 12 because it contains zero bytes,
  // and its last four bytes are 1.0f in little-endian order.
  fs::path p = writeRaw(
      R"({"d":{"dtype":"F64","shape":[1],"data_offsets":[0,8]},"e":{"dtype":"F32","shape":[],"data_offsets":[8,12]}})",
      std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x80\x3f", 12));
  SafetensorsContents c = loadSafetensors(p);
  ASSERT_EQ(c.raw.count("d"), 1u);
  EXPECT_EQ(c.raw.at("d").bytes.size(), 8);
  EXPECT_EQ(c.raw.at("d").bytes.toVector<int>()[7], 8);
  EXPECT_EQ(c.arrays.at("e").item<float>(), 1.0f);  // misaligned data is copied, values intact
}

// The JSON lists "b" (offset 2) before "a" (offset 0), with the metadata between them, so neither
// text order nor the metadata key may show up in the entries.
TEST_F(Safetensors, HeaderParserOrdersEntriesByOffset) {
  std::string header =
      R"({"b":{"dtype":"U8","shape":[2],"data_offsets":[2,4]},"__metadata__":{"k":"v"},"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})";
  std::string file(8, '\0');
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  file += header + "wxyz";
  // The parser takes the whole file image, length field included, since it needs the total size to
  // check offsets against the data section.
  SafetensorsHeader h = parseSafetensorsHeader(reinterpret_cast<const std::byte*>(file.data()), file.size());
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].name, "a");
  EXPECT_EQ(h.entries[1].name, "b");
  EXPECT_EQ(h.metadata.at("k"), "v");
}

}  // namespace

TEST_F(Safetensors, MappedFilesAreCountedWhileTheirArraysLive) {
  const fs::path p = dir_ / "mapped.safetensors";
  saveSafetensors(p, {{"w", zeros({64, 256}, float32)}});
  const auto fileBytes = static_cast<std::size_t>(fs::file_size(p));
  // The counter may already include other mappings, so the checks compare against this starting
  // value instead of zero.
  const std::size_t before = getMappedMemory();
  {
    // The temporary contents object dies at the end of this statement. From here on w alone must
    // keep the mapping alive, and the count covers the whole file, header included, not just the
    // 65536 bytes of w.
    Array w = loadSafetensors(p).arrays.at("w");
    EXPECT_EQ(getMappedMemory(), before + fileBytes);
    // Just written, so the whole file is in memory.
    EXPECT_GE(getResidentMappedMemory(), fileBytes);
    EXPECT_EQ(w.dim(0), 64);
  }
  // Leaving the scope destroyed w, the last user of the mapping, so the file must be unmapped by
  // now.
  EXPECT_EQ(getMappedMemory(), before);
}
