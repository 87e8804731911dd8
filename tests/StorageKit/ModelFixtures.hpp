// Tiny GGUF model files and MLX model folders written by the tests into a
// temporary folder that is removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "GGUFFixture.hpp"

#include "support/TempDirectory.hpp"

namespace StorageKitTests {

class TempDir {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return folder_.path() / name; }

 private:
  TestSupport::TempDirectory folder_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// A GGUF header with typed metadata and a tensor directory, written with
// optional padding so that files of the same header differ in size.
class GGUFModel {
 public:
  GGUFModel& str(const std::string& key, const std::string& value) {
    ++keys_;
    kv_.key(key, 8).str(value);
    return *this;
  }
  GGUFModel& u32(const std::string& key, std::uint32_t value) {
    ++keys_;
    kv_.key(key, 4).u32(value);
    return *this;
  }
  GGUFModel& i32s(const std::string& key, const std::vector<std::int32_t>& values) {
    ++keys_;
    kv_.key(key, 9).u32(5).u64(values.size());
    for (auto v : values) kv_.u32(static_cast<std::uint32_t>(v));
    return *this;
  }
  GGUFModel& boolean(const std::string& key, bool value) {
    ++keys_;
    kv_.key(key, 7).u8(value ? 1 : 0);
    return *this;
  }
  GGUFModel& tensor(const std::string& name, const std::vector<std::uint64_t>& dims) {
    ++tensors_;
    ti_.str(name).u32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) ti_.u64(d);
    ti_.u32(0).u64(0);
    return *this;
  }
  // A tensor entry that the reader refuses (too many dimensions), so the
  // header reads only without tensors.
  GGUFModel& brokenTensor() {
    ++tensors_;
    ti_.str("broken").u32(99);
    return *this;
  }

  std::vector<std::uint8_t> bytes(std::size_t padding = 0) const {
    GGUFBytes b;
    b.header(keys_, tensors_);
    b.bytes.insert(b.bytes.end(), kv_.bytes.begin(), kv_.bytes.end());
    b.bytes.insert(b.bytes.end(), ti_.bytes.begin(), ti_.bytes.end());
    b.bytes.resize(b.bytes.size() + padding, 0);
    return b.bytes;
  }
  const GGUFModel& write(const std::filesystem::path& path, std::size_t padding = 0) const {
    std::filesystem::create_directories(path.parent_path());
    auto data = bytes(padding);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return *this;
  }

 private:
  GGUFBytes kv_, ti_;
  std::uint64_t keys_ = 0, tensors_ = 0;
};

}  // namespace StorageKitTests
