// Builds small GGUF files in memory for the reader's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/TempDirectory.hpp"

namespace StorageKitTests {

// Appends to bytes in call order and returns itself, so a file is written as one chain. Nothing
// checks that counts and types agree with what follows, so a test can also build a damaged file.
class GGUFBytes {
 public:
  std::vector<std::uint8_t> bytes;

  GGUFBytes& raw(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  GGUFBytes& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  GGUFBytes& u16(std::uint16_t v) { return le(v, 2); }
  GGUFBytes& u32(std::uint32_t v) { return le(v, 4); }
  GGUFBytes& u64(std::uint64_t v) { return le(v, 8); }
  // memcpy keeps the bit pattern; a cast to an integer would convert the value.
  GGUFBytes& f32(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return u32(b);
  }
  GGUFBytes& f64(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return u64(b);
  }
  // A 64-bit byte count and then the bytes, without a terminator.
  GGUFBytes& str(const std::string& s) {
    u64(s.size());
    return raw(s);
  }

  // Magic, version, tensor count and metadata count.
  GGUFBytes& header(std::uint64_t metadataCount, std::uint64_t tensorCount = 0, std::uint32_t version = 3) {
    return raw("GGUF").u32(version).u64(tensorCount).u64(metadataCount);
  }
  // Leaves the value to the caller, who must append it in the form that type calls for.
  GGUFBytes& key(const std::string& k, std::uint32_t type) { return str(k).u32(type); }

 private:
  // Lowest byte first on any host: 0x0102 with n = 2 appends 02, then 01. n may be at most 8,
  // since shifting by 64 bits is undefined.
  GGUFBytes& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// A file in a folder of its own, both removed when the value goes away.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& data) {
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TestSupport::TempDirectory folder_;
  // Must stay below folder_: members are built in order of declaration, and this initialiser reads
  // it.
  std::filesystem::path path_ = folder_.path() / "model.gguf";
};

}  // namespace StorageKitTests
