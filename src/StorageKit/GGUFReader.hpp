// Reads the header of a GGUF model file (versions 2 and 3): its key-value
// metadata and, on request, its tensor directory. Every count and length is
// bounded before anything is read or allocated; large arrays are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace StorageKit {

// Metadata value type codes as stored in the file.
enum class GGUFValueType : std::uint32_t {
  uint8 = 0,
  int8,
  uint16,
  int16,
  uint32,
  int32,
  float32,
  boolean,
  string,
  array,
  uint64,
  int64,
  float64
};

// GGUFValueType for a stored code, or nothing for 13 and above.
std::optional<GGUFValueType> ggufValueType(std::uint32_t raw);

struct GGUFValue {
  // An array whose elements were passed over, known only by type and count.
  struct SkippedArray {
    GGUFValueType elementType;
    std::uint64_t count;
    bool operator==(const SkippedArray&) const = default;
  };
  using Array = std::vector<GGUFValue>;
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string, Array, SkippedArray> value;

  bool operator==(const GGUFValue&) const = default;

  // Signed 64-bit reading: an unsigned value below 2^63, a signed value, or a
  // finite whole float inside the signed range.
  std::optional<std::int64_t> intValue() const;
  // intValue for scalars; the largest element intValue for a kept array.
  std::optional<std::int64_t> largestInteger() const;
  // Element count of a kept or skipped array.
  std::optional<std::int64_t> arrayCount() const;
};

struct GGUFTensorInfo {
  std::string name;
  std::vector<std::uint64_t> dimensions;  // at most 8, in file order
  std::uint32_t type = 0;                 // ggml tensor type code as stored

  bool operator==(const GGUFTensorInfo&) const = default;
  // Product of the dimensions (wrapping); 1 without dimensions.
  std::uint64_t elementCount() const;
};

struct GGUFHeader {
  std::uint32_t version = 0;
  std::uint64_t tensorCount = 0;  // as declared, also when tensors were not read
  std::unordered_map<std::string, GGUFValue> metadata;
  std::vector<GGUFTensorInfo> tensors;  // empty unless asked for

  const GGUFValue* value(const std::string& key) const;
};

class GGUFError : public std::runtime_error {
 public:
  enum class Kind { unsupportedVersion, invalidValueType, implausibleLength, unreadable, notGGUF, truncated };

  static GGUFError unsupportedVersion(std::uint32_t v);
  static GGUFError invalidValueType(std::uint32_t t);
  static GGUFError implausibleLength(std::uint64_t n);
  static GGUFError unreadable(std::string reason);
  static GGUFError notGGUF();
  static GGUFError truncated();

  Kind kind() const { return kind_; }
  // The number carried by unsupportedVersion, invalidValueType, implausibleLength.
  std::uint64_t number() const { return number_; }
  // The reason carried by unreadable.
  const std::string& reason() const { return reason_; }

  bool operator==(const GGUFError& o) const { return kind_ == o.kind_ && number_ == o.number_ && reason_ == o.reason_; }

 private:
  GGUFError(Kind kind, std::uint64_t number, std::string reason, const std::string& message)
      : std::runtime_error(message), kind_(kind), number_(number), reason_(std::move(reason)) {}
  Kind kind_;
  std::uint64_t number_;
  std::string reason_;
};

class GGUFReader {
 public:
  // Largest key, string or tensor name accepted (64 MiB).
  static constexpr std::uint64_t maxStringLength = 67'108'864;
  // Metadata entries and (when read) tensors must be fewer than this.
  static constexpr std::uint64_t maxEntryCount = 1'000'000;
  // Arrays with more elements than this are skipped.
  static constexpr std::uint64_t maxKeptArrayCount = 1'024;
  static constexpr std::uint32_t maxDimensions = 8;
  static constexpr int maxArrayDepth = 8;
  // Reads from a file are buffered in chunks of this size.
  static constexpr std::size_t chunkSize = 1'048'576;

  // Throws GGUFError, or std::system_error for a failing read or seek of
  // the opened file.
  static GGUFHeader readHeader(const std::filesystem::path& file, bool includeTensors);
  static GGUFHeader readHeader(std::span<const std::uint8_t> bytes, bool includeTensors);
};

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::GGUFValue> {
  std::size_t operator()(const StorageKit::GGUFValue& v) const noexcept;
};
template <>
struct std::hash<StorageKit::GGUFTensorInfo> {
  std::size_t operator()(const StorageKit::GGUFTensorInfo& t) const noexcept;
};
