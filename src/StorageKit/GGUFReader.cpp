/*
 * Turns the leading bytes of a GGUF file, or of a byte span, into a GGUFHeader. Both readHeader
 * overloads set up a Cursor and hand it to a Parser, which walks the input once in stored order:
 * magic, version, counts, metadata entries, then tensor records if asked for. The Cursor is the
 * shared state: each read or skip moves its position, so fields must be consumed in exactly the
 * order they are stored. Declared sizes are checked against the limits in GGUFReader before they
 * are used, and bad input ends the parse with a GGUFError. The value accessors and hashes work on
 * the finished result.
 */
#include <StorageKit/GGUFReader.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <textcoding/UTF8.hpp>

namespace StorageKit {

std::optional<GGUFValueType> ggufValueType(std::uint32_t raw) {
  // The type codes run from 0 to 12 without gaps, so one upper bound is enough to make the cast
  // valid.
  if (raw > static_cast<std::uint32_t>(GGUFValueType::float64)) return std::nullopt;
  return static_cast<GGUFValueType>(raw);
}

std::optional<std::int64_t> GGUFValue::intValue() const {
  if (auto u = std::get_if<std::uint64_t>(&value)) {
    if (*u < (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto i = std::get_if<std::int64_t>(&value)) return *i;
  // A float counts when it is whole: 4096.0 gives 4096, 0.5 gives nothing. The upper bound is
  // strict because casting 2^63 itself to a signed 64-bit integer is undefined. Booleans and
  // strings fall through to nothing.
  if (auto d = std::get_if<double>(&value)) {
    // 2^63 is exact as a double; the signed range is [-2^63, 2^63).
    constexpr double limit = 9223372036854775808.0;
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -limit && *d < limit) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> GGUFValue::largestInteger() const {
  // Elements without an integer reading are passed over, so {0, 8, 4} gives 8 and an empty or
  // all-string array gives nothing. A skipped array has no elements left to compare and also gives
  // nothing.
  if (auto a = std::get_if<Array>(&value)) {
    std::optional<std::int64_t> best;
    for (const auto& e : *a)
      if (auto v = e.intValue(); v && (!best || *v > *best)) best = v;
    return best;
  }
  return intValue();
}

std::optional<std::int64_t> GGUFValue::arrayCount() const {
  if (auto a = std::get_if<Array>(&value)) return static_cast<std::int64_t>(a->size());
  if (auto s = std::get_if<SkippedArray>(&value)) {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A skipped array keeps the count the file declared, which may exceed the signed range, so it
    // is capped rather than turned negative.
    return static_cast<std::int64_t>(s->count > top ? top : s->count);
  }
  return std::nullopt;
}

std::uint64_t GGUFTensorInfo::elementCount() const {
  std::uint64_t n = 1;
  for (auto d : dimensions) n *= d;  // unsigned: wraps on overflow
  return n;
}

const GGUFValue* GGUFHeader::value(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

GGUFError GGUFError::unsupportedVersion(std::uint32_t v) {
  return {Kind::unsupportedVersion, v, {}, "unsupported GGUF version " + std::to_string(v)};
}
GGUFError GGUFError::invalidValueType(std::uint32_t t) {
  return {Kind::invalidValueType, t, {}, "invalid GGUF value type " + std::to_string(t)};
}
GGUFError GGUFError::implausibleLength(std::uint64_t n) {
  return {Kind::implausibleLength, n, {}, "implausible GGUF length " + std::to_string(n)};
}
GGUFError GGUFError::unreadable(std::string reason) {
  // The message is built first because the next line moves the reason away.
  std::string message = "GGUF file unreadable: " + reason;
  return {Kind::unreadable, 0, std::move(reason), message};
}
GGUFError GGUFError::notGGUF() { return {Kind::notGGUF, 0, {}, "not a GGUF file"}; }
GGUFError GGUFError::truncated() { return {Kind::truncated, 0, {}, "GGUF file is truncated"}; }

namespace {

// Must be called directly after the failing system call, before anything else can change errno.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Byte source of one read: bytes held in memory, or a file read ahead in
// chunks with the consumed prefix dropped before each refill.
struct Cursor {
  // Stays -1 for input held in memory; then the buffer is all there is and no refill is tried.
  int handle = -1;
  std::vector<std::uint8_t> buffer;
  std::size_t position = 0;
  bool atEnd = false;

  std::size_t available() const { return buffer.size() - position; }

  // Callers bound n (at most a string's limit) before asking.
  void ensureAvailable(std::size_t n) {
    // One read may return fewer bytes than asked for, so this loops until n bytes are buffered or
    // the input ends.
    while (available() < n) {
      if (atEnd || handle < 0) throw GGUFError::truncated();
      std::size_t shortfall = n - available();
      // Reads at least a whole chunk: with 3 bytes left and 8 needed the shortfall is 5, yet
      // 1,048,576 bytes are requested. A longer shortfall is requested in full.
      std::size_t want = shortfall > GGUFReader::chunkSize ? shortfall : GGUFReader::chunkSize;
      if (position > 0) {
        // Moves the unread bytes to the front, so the buffer does not grow with the distance
        // already parsed. Pointers into the buffer do not survive this call.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
        position = 0;
      }
      std::size_t old = buffer.size();
      buffer.resize(old + want);
      ssize_t got;
      do got = ::read(handle, buffer.data() + old, want);
      while (got < 0 && errno == EINTR);
      if (got < 0) {
        buffer.resize(old);
        throwErrno("read");
      }
      // Trims the space that the read did not fill, because available() counts the whole buffer as
      // valid data.
      buffer.resize(old + static_cast<std::size_t>(got));
      if (got == 0) {
        atEnd = true;
        throw GGUFError::truncated();
      }
    }
  }

  template <class T>
  T readLE() {
    ensureAvailable(sizeof(T));
    std::uint64_t v = 0;
    // Assembles the bytes lowest first, so the result does not depend on the byte order of the
    // machine: 2C 01 gives 0x2C + (0x01 << 8) = 300. For a signed T the final cast restores the
    // sign, so FF read as int8 is -1.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(buffer[position + i]) << (8 * i);
    position += sizeof(T);
    return static_cast<T>(v);
  }

  std::string readString(std::size_t n) {
    ensureAvailable(n);
    std::string s =
        textcoding::toValidUTF8(std::string_view(reinterpret_cast<const char*>(buffer.data() + position), n));
    // Advances by the stored byte count, not by s.size(), since the conversion to valid UTF-8 may
    // change the length.
    position += n;
    return s;
  }

  void skip(std::uint64_t n) {
    if (n <= available()) {
      position += static_cast<std::size_t>(n);
      return;
    }
    if (handle < 0) throw GGUFError::truncated();
    // The file offset already lies past the buffered bytes, so they count towards n and the seek
    // covers the rest. With 1,000 bytes buffered, skipping 5,000 seeks 4,000 further.
    std::uint64_t buffered = available();
    buffer.clear();
    position = 0;
    off_t current = ::lseek(handle, 0, SEEK_CUR);
    if (current < 0) throwErrno("lseek");
    // Seeking beyond the end of a file succeeds, so the end is looked up to report truncation
    // here. This moves the offset, which is why the last seek is absolute from the saved position.
    off_t end = ::lseek(handle, 0, SEEK_END);
    if (end < 0) throwErrno("lseek");
    std::uint64_t remainder = n - buffered;
    if (end < current || static_cast<std::uint64_t>(end - current) < remainder) throw GGUFError::truncated();
    if (::lseek(handle, current + static_cast<off_t>(remainder), SEEK_SET) < 0) throwErrno("lseek");
  }
};

// Stored bytes per element, or 0 for strings and arrays, whose elements carry their own lengths.
std::size_t fixedWidth(GGUFValueType t) {
  switch (t) {
    case GGUFValueType::uint8:
    case GGUFValueType::int8:
    case GGUFValueType::boolean: return 1;
    case GGUFValueType::uint16:
    case GGUFValueType::int16: return 2;
    case GGUFValueType::uint32:
    case GGUFValueType::int32:
    case GGUFValueType::float32: return 4;
    case GGUFValueType::uint64:
    case GGUFValueType::int64:
    case GGUFValueType::float64: return 8;
    default: return 0;
  }
}

class Parser {
 public:
  explicit Parser(Cursor& c) : c_(c) {}

  GGUFHeader parse(bool includeTensors) {
    c_.ensureAvailable(4);  // a short input is truncated before it is "not GGUF"
    if (std::memcmp(c_.buffer.data() + c_.position, "GGUF", 4) != 0) throw GGUFError::notGGUF();
    c_.position += 4;
    GGUFHeader h;
    h.version = c_.readLE<std::uint32_t>();
    // The version is read as little-endian, so a version 3 file written big-endian shows up as
    // 50331648 and is refused here.
    if (h.version != 2 && h.version != 3) throw GGUFError::unsupportedVersion(h.version);
    h.tensorCount = c_.readLE<std::uint64_t>();
    auto metadataCount = c_.readLE<std::uint64_t>();
    // Checked before the reserve below, which would otherwise allocate whatever the file declares.
    if (metadataCount >= GGUFReader::maxEntryCount) throw GGUFError::implausibleLength(metadataCount);
    h.metadata.reserve(static_cast<std::size_t>(metadataCount));
    for (std::uint64_t i = 0; i < metadataCount; ++i) {
      std::string key = readString();
      GGUFValueType type = readType();
      // When a key occurs twice, the later value replaces the earlier one.
      h.metadata.insert_or_assign(std::move(key), readValue(type));
    }
    if (!includeTensors) return h;
    // The tensor count is checked only when the directory is read; a metadata-only read returns it
    // as declared, however large.
    if (h.tensorCount >= GGUFReader::maxEntryCount) throw GGUFError::implausibleLength(h.tensorCount);
    for (std::uint64_t i = 0; i < h.tensorCount; ++i) h.tensors.push_back(readTensorInfo());
    return h;
  }

 private:
  std::uint64_t readLength() {
    auto n = c_.readLE<std::uint64_t>();
    if (n > GGUFReader::maxStringLength) throw GGUFError::implausibleLength(n);
    return n;
  }

  std::string readString() { return c_.readString(static_cast<std::size_t>(readLength())); }

  GGUFValueType readType() {
    auto raw = c_.readLE<std::uint32_t>();
    auto t = ggufValueType(raw);
    if (!t) throw GGUFError::invalidValueType(raw);
    return *t;
  }

  GGUFValue readValue(GGUFValueType t) {
    switch (t) {
      case GGUFValueType::uint8: return {std::uint64_t{c_.readLE<std::uint8_t>()}};
      case GGUFValueType::int8: return {std::int64_t{c_.readLE<std::int8_t>()}};
      case GGUFValueType::uint16: return {std::uint64_t{c_.readLE<std::uint16_t>()}};
      case GGUFValueType::int16: return {std::int64_t{c_.readLE<std::int16_t>()}};
      case GGUFValueType::uint32: return {std::uint64_t{c_.readLE<std::uint32_t>()}};
      case GGUFValueType::int32: return {std::int64_t{c_.readLE<std::int32_t>()}};
      case GGUFValueType::uint64: return {c_.readLE<std::uint64_t>()};
      case GGUFValueType::int64: return {c_.readLE<std::int64_t>()};
      case GGUFValueType::float32: {
        auto bits = c_.readLE<std::uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return {static_cast<double>(f)};
      }
      case GGUFValueType::float64: {
        auto bits = c_.readLE<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return {d};
      }
      case GGUFValueType::boolean: return {c_.readLE<std::uint8_t>() != 0};
      case GGUFValueType::string: return {readString()};
      case GGUFValueType::array: {
        GGUFValueType element = readType();
        auto count = c_.readLE<std::uint64_t>();
        // Nested arrays are skipped whatever their size, so a kept Array holds only scalars and
        // strings, and readValue goes no deeper than one level. An array of exactly 1,024 elements
        // is still kept.
        if (element == GGUFValueType::array || count > GGUFReader::maxKeptArrayCount) {
          skipArray(element, count, 1);
          // The cursor now stands behind the last element, ready for the next key; the declared
          // type and count are what remains of the array.
          return {GGUFValue::SkippedArray{element, count}};
        }
        GGUFValue::Array items;
        items.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) items.push_back(readValue(element));
        return {std::move(items)};
      }
    }
    throw GGUFError::invalidValueType(static_cast<std::uint32_t>(t));
  }

  void skipArray(GGUFValueType element, std::uint64_t count, int depth) {
    // Bounds the recursion by nested arrays. The outermost array is depth 1, so a ninth level is
    // refused.
    if (depth > GGUFReader::maxArrayDepth) throw GGUFError::implausibleLength(static_cast<std::uint64_t>(depth));
    if (auto width = fixedWidth(element)) {
      // Keeps the product below from wrapping: 2^61 elements of 8 bytes would come to 2^64, which
      // wraps to 0 and would skip nothing.
      if (count > std::numeric_limits<std::uint64_t>::max() / width) throw GGUFError::implausibleLength(count);
      c_.skip(count * width);
      return;
    }
    // Each element below consumes at least 8 bytes, so these loops end at
    // the end of the input whatever the declared count.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (element == GGUFValueType::string) {
        c_.skip(readLength());
      } else {
        GGUFValueType inner = readType();
        // The inner type must be read before the inner count, as they are stored in that order;
        // hence the separate statement.
        skipArray(inner, c_.readLE<std::uint64_t>(), depth + 1);
      }
    }
  }

  GGUFTensorInfo readTensorInfo() {
    GGUFTensorInfo t;
    t.name = readString();
    auto dims = c_.readLE<std::uint32_t>();
    // Checked before the reserve, so a corrupt count cannot cause a large allocation.
    if (dims > GGUFReader::maxDimensions) throw GGUFError::implausibleLength(dims);
    t.dimensions.reserve(dims);
    for (std::uint32_t i = 0; i < dims; ++i) t.dimensions.push_back(c_.readLE<std::uint64_t>());
    t.type = c_.readLE<std::uint32_t>();
    (void)c_.readLE<std::uint64_t>();  // data offset: tensor data is never located
    return t;
  }

  Cursor& c_;
};

}  // namespace

GGUFHeader GGUFReader::readHeader(const std::filesystem::path& file, bool includeTensors) {
  Cursor cursor;
  cursor.handle = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (cursor.handle < 0) throw GGUFError::unreadable(std::strerror(errno));
  // Declared after the open has succeeded, so it holds a valid descriptor and closes it both on
  // return and when the parser throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // an error while closing changes nothing read
  } closer{cursor.handle};
  return Parser(cursor).parse(includeTensors);
}

GGUFHeader GGUFReader::readHeader(std::span<const std::uint8_t> bytes, bool includeTensors) {
  Cursor cursor;
  cursor.buffer.assign(bytes.begin(), bytes.end());
  // The copied bytes are the whole input, so running past them means truncated, not a refill.
  cursor.atEnd = true;
  return Parser(cursor).parse(includeTensors);
}

}  // namespace StorageKit

namespace {
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
}  // namespace

std::size_t std::hash<StorageKit::GGUFValue>::operator()(const StorageKit::GGUFValue& v) const noexcept {
  using namespace StorageKit;
  // Starting from the alternative's index separates an unsigned 1 from a signed 1, which also
  // compare unequal.
  std::size_t seed = v.value.index();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, GGUFValue::Array>) {
          // Each element is hashed by this same operator and folded in order, so {1, 2} and {2, 1}
          // normally hash differently.
          for (const auto& e : x) combine(seed, (*this)(e));
        } else if constexpr (std::is_same_v<T, GGUFValue::SkippedArray>) {
          combine(seed, static_cast<std::size_t>(x.elementType));
          combine(seed, std::hash<std::uint64_t>{}(x.count));
        } else if constexpr (std::is_same_v<T, double>) {
          combine(seed, std::hash<double>{}(x == 0.0 ? 0.0 : x));  // -0.0 equals 0.0
        } else {
          combine(seed, std::hash<T>{}(x));
        }
      },
      v.value);
  return seed;
}

std::size_t std::hash<StorageKit::GGUFTensorInfo>::operator()(const StorageKit::GGUFTensorInfo& t) const noexcept {
  std::size_t seed = std::hash<std::string>{}(t.name);
  for (auto d : t.dimensions) combine(seed, std::hash<std::uint64_t>{}(d));
  combine(seed, t.type);
  return seed;
}
