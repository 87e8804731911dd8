/*
 * Turns a .safetensors file into arrays and arrays back into such a file. On load the file is
 * mapped, parseSafetensorsHeader checks the length prefix, the JSON and the byte ranges, and each
 * entry it returns is wrapped in place or copied when misaligned. On save, writeSafetensors orders
 * the tensors, derives their offsets and writes prefix, header and data to a descriptor, while
 * saveSafetensors supplies a temporary file and renames it. The two directions share the dtype
 * table, and saveSafetensors recognises write errors by their message text, so that wording is
 * part of the contract between them.
 */
#include <arrays/Safetensors.hpp>

#include <jsontext/Parse.hpp>

#include <arrays/Layout.hpp>
#include <arrays/MappedMemory.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arrays {

namespace {

struct NameEntry {
  const char* name;
  Dtype dtype;
};

// Searched in both directions, by name on load and by dtype on save. A name that is not listed
// here is loaded as a raw tensor instead of being refused.
constexpr NameEntry kNames[] = {
    {"BOOL", Dtype::Bool},   {"U8", Dtype::UInt8},      {"U16", Dtype::UInt16},  {"U32", Dtype::UInt32},
    {"I8", Dtype::Int8},     {"I16", Dtype::Int16},     {"I32", Dtype::Int32},   {"I64", Dtype::Int64},
    {"F16", Dtype::Float16}, {"BF16", Dtype::BFloat16}, {"F32", Dtype::Float32},
};

[[noreturn]] void fail(const std::string& what) { throw SafetensorsError("safetensors: " + what); }

// Reads eight little-endian bytes from the highest down, so the result does not depend on the
// host's byte order. Bytes 10 01 00 00 00 00 00 00 (hex) leave n at 0 until i = 1 makes it 1, then
// i = 0 gives 1 * 256 + 16 = 272. The caller must guarantee eight readable bytes.
std::uint64_t readLength(const std::byte* p) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(p[i]);
  return n;
}

// nlohmann stores -1 as a signed number and 4.0 as a float, so both are refused here rather than
// converted.
std::uint64_t unsignedField(const nlohmann::json& j, const std::string& tensor, const char* what) {
  if (!j.is_number_unsigned()) fail("tensor \"" + tensor + "\": " + what + " must be non-negative integers");
  return j.get<std::uint64_t>();
}

}  // namespace

bool dtypeFromSafetensorsName(const std::string& name, Dtype& out) {
  for (const NameEntry& e : kNames)
    if (name == e.name) {
      out = e.dtype;
      return true;
    }
  return false;
}

std::string safetensorsName(Dtype dtype) {
  for (const NameEntry& e : kNames)
    if (e.dtype == dtype) return e.name;
  return "U8";
}

SafetensorsHeader parseSafetensorsHeader(const std::byte* file, std::size_t size) {
  // Must come first: it makes the eight-byte read valid and keeps size - 8 below from wrapping
  // around.
  if (size < 8) fail("file of " + std::to_string(size) + " bytes is too short for a header");
  SafetensorsHeader h;
  h.headerLength = readLength(file);
  if (h.headerLength == 0 || h.headerLength > kMaxSafetensorsHeader)
    fail("header length " + std::to_string(h.headerLength) + " is out of range");
  // Compared by subtraction because 8 + headerLength is then not needed as a bound. With this
  // passed, dataSize cannot wrap: a 1000-byte file with a 200-byte header leaves 792 data bytes.
  if (h.headerLength > size - 8)
    fail("header length " + std::to_string(h.headerLength) + " runs past the end of the file");
  const std::uint64_t dataSize = size - 8 - h.headerLength;
  const char* text = reinterpret_cast<const char*>(file + 8);
  nlohmann::json j;
  try {
    j = jsontext::parse(std::string_view(text, h.headerLength));
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("header is not valid JSON: ") + e.what());
  }
  if (!j.is_object()) fail("header is not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& v = it.value();
    // The one key that is not a tensor. Its values must be strings, since they go into a string
    // map.
    if (name == "__metadata__") {
      if (!v.is_object()) fail("\"__metadata__\" is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) fail("metadata value of \"" + m.key() + "\" is not a string");
        h.metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    if (!v.is_object()) fail("tensor \"" + name + "\" is not an object");
    auto dt = v.find("dtype");
    auto sh = v.find("shape");
    auto off = v.find("data_offsets");
    if (dt == v.end() || !dt->is_string()) fail("tensor \"" + name + "\" has no dtype name");
    if (sh == v.end() || !sh->is_array()) fail("tensor \"" + name + "\" has no shape");
    if (off == v.end() || !off->is_array() || off->size() != 2)
      fail("tensor \"" + name + "\" needs data_offsets of two numbers");
    SafetensorsEntry e;
    e.name = name;
    e.dtype = dt->get<std::string>();
    // Starts at 1 so that an empty shape, a scalar, counts as one element.
    std::uint64_t count = 1;
    for (const auto& d : *sh) {
      std::uint64_t n = unsignedField(d, name, "shape dimensions");
      // The first test keeps the cast to int64 below lossless; the second detects overflow before
      // multiplying. A zero dimension skips the division and makes count 0, which then stays 0.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          (n != 0 && count > std::numeric_limits<std::uint64_t>::max() / n))
        fail("tensor \"" + name + "\" has a shape too large");
      count *= n;
      e.shape.push_back(static_cast<std::int64_t>(n));
    }
    e.begin = unsignedField((*off)[0], name, "data_offsets");
    e.end = unsignedField((*off)[1], name, "data_offsets");
    // Needed before any use of end - begin, which is unsigned and would wrap to a huge size.
    if (e.end < e.begin) fail("tensor \"" + name + "\" ends before it begins");
    if (e.end > dataSize)
      fail("tensor \"" + name + "\" data [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
           ") lies past the end of the file (" + std::to_string(dataSize) + " data bytes)");
    Dtype known;
    // The byte count can be checked only when the element size is known; other dtypes get just the
    // range checks above. F32 with shape [2, 3] has count 6 and item 4, so its offsets must span
    // exactly 24 bytes.
    if (dtypeFromSafetensorsName(e.dtype, known)) {
      std::uint64_t item = sizeOf(known);
      if (count > std::numeric_limits<std::uint64_t>::max() / item || count * item != e.end - e.begin)
        fail("tensor \"" + name + "\" holds " + std::to_string(e.end - e.begin) + " bytes, its shape and dtype need " +
             (count > std::numeric_limits<std::uint64_t>::max() / item ? std::string("more")
                                                                       : std::to_string(count * item)));
    }
    h.entries.push_back(std::move(e));
  }
  // The overlap scan below relies on this order, as it compares each range only with the previous
  // non-empty one.
  std::sort(h.entries.begin(), h.entries.end(), [](const SafetensorsEntry& a, const SafetensorsEntry& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Ranges must not overlap (empty ranges overlap nothing).
  std::uint64_t reach = 0;
  const SafetensorsEntry* last = nullptr;
  for (const SafetensorsEntry& e : h.entries) {
    if (e.begin == e.end) continue;
    // Ranges [0, 16) and [8, 24) fail because 8 < 16, while [0, 16) and [16, 24) pass. A gap
    // between ranges is accepted. Since begin is at least reach here, the new end is the furthest
    // byte seen so far.
    if (last && e.begin < reach) fail("tensors \"" + last->name + "\" and \"" + e.name + "\" overlap");
    reach = e.end;
    last = &e;
  }
  return h;
}

namespace {

// Owns one mmap range and releases it on destruction. A null base means nothing was mapped, as for
// an empty file or a failed mmap, and then there is nothing to undo.
struct Mapping {
  void* base = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (!base) return;
    // Deregistered while still mapped, because after munmap the system may give the same address
    // to another mapping.
    detail::forgetMapping(base);
    munmap(base, size);
  }
};

}  // namespace

SafetensorsContents loadSafetensors(const std::filesystem::path& path) {
  if (path.extension() != ".safetensors") fail("\"" + path.string() + "\" is not a .safetensors file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open \"" + path.string() + "\": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    fail("cannot read \"" + path.string() + "\": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("\"" + path.string() + "\" is not a regular file");
  }
  // Shared because the wrapped buffers receive it too: the pages must stay mapped while an array
  // points into them.
  auto map = std::make_shared<Mapping>();
  map->size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null base and is then rejected by the
  // header parser as too short.
  if (map->size > 0) {
    // The mapping stays valid after the descriptor is closed, so the descriptor is not kept.
    void* p = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      fail("cannot map \"" + path.string() + "\": " + std::strerror(err));
    }
    map->base = p;
    detail::noteMapping(p, map->size);
  }
  ::close(fd);
  const std::byte* file = static_cast<const std::byte*>(map->base);
  SafetensorsHeader h;
  try {
    h = parseSafetensorsHeader(file, map->size);
  } catch (const SafetensorsError& e) {
    // The parser sees only bytes, so the path is added to its message here.
    throw SafetensorsError(std::string(e.what()) + " (" + path.string() + ")");
  }
  SafetensorsContents out;
  out.metadata = std::move(h.metadata);
  // The base is not null at this point, since the parser has refused files under eight bytes.
  // Entry offsets count from this address.
  std::byte* data = static_cast<std::byte*>(map->base) + 8 + h.headerLength;
  for (SafetensorsEntry& e : h.entries) {
    std::size_t bytes = static_cast<std::size_t>(e.end - e.begin);
    std::byte* ptr = data + e.begin;
    Dtype dtype;
    bool known = dtypeFromSafetensorsName(e.dtype, dtype);
    // Bytes of an unknown dtype become a flat uint8 array as long as the range; the name and shape
    // from the file are kept beside it in the RawTensor.
    Dtype storeAs = known ? dtype : Dtype::UInt8;
    Shape shape = known ? e.shape : Shape{static_cast<std::int64_t>(bytes)};
    std::shared_ptr<Buffer> buffer;
    // The map begins on a page boundary, so alignment follows from the file offset. With a
    // 100-byte header the data starts at 108: an F32 tensor there is wrapped, as 108 % 4 is 0, but
    // an I64 one is copied, as 108 % 8 is 4.
    if (reinterpret_cast<std::uintptr_t>(ptr) % sizeOf(storeAs) == 0) {
      buffer = Buffer::wrap(ptr, bytes, map, true);
    } else {
      // Misaligned data (the format does not promise alignment): copy so
      // that kernels read properly aligned elements.
      buffer = Buffer::allocate(bytes);
      if (bytes) std::memcpy(buffer->data(), ptr, bytes);
    }
    Array a = Array::fromBuffer(std::move(buffer), storeAs, shape, rowMajorStrides(shape), 0);
    if (known)
      out.arrays.emplace(e.name, std::move(a));
    else
      out.raw.emplace(e.name, RawTensor{e.dtype, e.shape, std::move(a)});
  }
  return out;
}

// Validates and collects everything before the first byte is written, so a bad name or array
// leaves the descriptor untouched.
void writeSafetensors(int fd, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata, const std::map<std::string, RawTensor>& raw) {
  struct Item {
    std::string name;
    std::string dtype;
    Shape shape;
    Array bytes;
    std::size_t align;
  };
  std::vector<Item> items;
  for (const auto& [name, a] : arrays) {
    if (name == "__metadata__") fail("a tensor cannot be named \"__metadata__\"");
    if (!a.valid()) fail("tensor \"" + name + "\" is an empty array");
    // The data is later written as a single run of nbytes, so strided views have to be packed
    // first.
    items.push_back({name, safetensorsName(a.dtype()), a.shape(), contiguous(a), a.itemsize()});
  }
  for (const auto& [name, r] : raw) {
    // Both maps end up as keys of one JSON object, where a repeated name would replace the earlier
    // entry.
    if (arrays.count(name) || name == "__metadata__") fail("tensor name \"" + name + "\" is used twice");
    if (r.bytes.dtype() != Dtype::UInt8) fail("raw tensor \"" + name + "\" must hold uint8 bytes");
    std::size_t align = (r.dtype == "F64" || r.dtype == "U64") ? 8 : 1;
    items.push_back({name, r.dtype, r.shape, contiguous(r.bytes), align});
  }
  // Widest elements first, so that every tensor starts at a multiple of its
  // element size while the data stays packed without gaps.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.align != b.align ? a.align > b.align : a.name < b.name; });
  // The ordered variant keeps insertion order, so the header lists tensors in the order of their
  // data, with the metadata in front.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) m[k] = v;
    header["__metadata__"] = m;
  }
  // Offsets are running sums in the sorted order. An I64 tensor of 8 bytes, an F32 of 12 and a U8
  // of 3 get [0, 8), [8, 20) and [20, 23). The data loop further down must walk items in this same
  // order.
  std::uint64_t at = 0;
  for (const Item& it : items) {
    std::uint64_t n = it.bytes.nbytes();
    header[it.name] = {{"dtype", it.dtype}, {"shape", it.shape}, {"data_offsets", {at, at + n}}};
    at += n;
  }
  // Padded with spaces, which JSON allows at the end, so that the data starts at a multiple of 8
  // in the file. A text of 61 bytes grows to 64 and the data begins at 72. The padding counts in
  // the stored length.
  std::string text = header.dump();
  while (text.size() % 8 != 0) text.push_back(' ');
  // write may take fewer bytes than asked, so it continues from where it stopped, and an
  // interrupted call is retried. On false, errno still holds the reason.
  auto writeAll = [&](const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd, c, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  std::uint8_t len[8];
  std::uint64_t n = text.size();
  // The inverse of readLength, lowest byte first: 272 gives len[0] = 16 and len[1] = 1.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // After the first failure the remaining writes and the fsync are skipped, so errno still belongs
  // to the call that failed when the message is built.
  bool ok = writeAll(len, 8) && writeAll(text.data(), text.size());
  for (const Item& it : items)
    if (ok && it.bytes.nbytes()) ok = writeAll(it.bytes.rawData(), it.bytes.nbytes());
  if (ok) ok = ::fsync(fd) == 0;
  // saveSafetensors compares against this exact wording, including the prefix added by fail;
  // change both together.
  if (!ok) fail(std::string("cannot write the tensors: ") + std::strerror(errno));
}

void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata, const std::map<std::string, RawTensor>& raw) {
  // Placed in the target's directory because rename cannot cross file systems. For process 1234,
  // "m.safetensors" is written as "m.safetensors.tmp-1234".
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create \"" + tmp.string() + "\": " + std::strerror(errno));
  // The reason of a failed write, or empty when the bytes are out.
  std::string failure;
  // The error is held back as text so that the descriptor is closed and the temporary file removed
  // before it is thrown.
  try {
    writeSafetensors(fd, arrays, metadata, raw);
  } catch (const SafetensorsError& e) {
    failure = e.what();
  }
  // close can report a write error that surfaced late, but it must not hide an earlier failure.
  if (::close(fd) != 0 && failure.empty())
    failure = std::string("safetensors: cannot write the tensors: ") + std::strerror(errno);
  if (!failure.empty()) {
    std::filesystem::remove(tmp);
    static const std::string writing = "safetensors: cannot write the tensors: ";
    // Failures that are not I/O errors, such as a forbidden tensor name, pass through unchanged.
    // For I/O errors the generic wording is replaced by one that names the final path.
    if (failure.rfind(writing, 0) != 0) throw SafetensorsError(failure);
    fail("cannot write \"" + path.string() + "\": " + failure.substr(writing.size()));
  }
  int err = 0;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before remove, which may change errno.
    err = errno;
    std::filesystem::remove(tmp);
    fail("cannot write \"" + path.string() + "\": " + std::strerror(err));
  }
}

void saveSafetensors(const std::filesystem::path& path, const SafetensorsContents& contents) {
  saveSafetensors(path, contents.arrays, contents.metadata, contents.raw);
}

}  // namespace arrays
