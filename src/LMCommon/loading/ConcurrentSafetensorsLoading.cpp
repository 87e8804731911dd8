/*
 * Loads several safetensors files with a pool of threads, splitting large files into pieces of
 * similar byte size. Planning reads only the file headers and turns them into work items, each
 * naming a file and, where its header could be read, the tensors to take from it. Each worker then
 * opens its file, decodes 8-bit float codes, touches the pages of the tensors it keeps and stores
 * them in a shared, locked state. Results and errors are collected there and handed out after the
 * threads have joined.
 */
#include <LMCommon/loading/ConcurrentSafetensorsLoading.hpp>

#include <LMCommon/loading/ScaledWeights.hpp>

#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sched.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace LMCommon {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Byte counts come from outside input; sums stop at the largest value
// instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

// Owns one open descriptor. Copying is deleted because two owners would close the same descriptor
// twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A throwing constructor means the destructor does not run, so close never sees a negative
    // descriptor.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open \"" + path.string() + "\"");
  }
  ~FileDescriptor() { ::close(fd_); }  // a failure to close changes nothing that was read
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // Reads up to `count` bytes; fewer only at the end of the file.
  std::size_t read(char* out, std::size_t count, const std::filesystem::path& path) const {
    std::size_t done = 0;
    // One read call may return fewer bytes than asked for, so the loop goes on until the count is
    // met or the file ends. A call interrupted by a signal is retried.
    while (done < count) {
      ssize_t n = ::read(fd_, out + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot read \"" + path.string() + "\"");
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Returns false for anything but an integer, and for unsigned values above the int64 range, which
// the cast would otherwise turn negative.
bool offsetValue(const nlohmann::json& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kInt64Max)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

// ---- the shared state -------------------------------------------------------

ConcurrentLoadState::ConcurrentLoadState(std::size_t fileCount) : perFile_(fileCount), perFileMetadata_(fileCount) {}

// Pieces of one file arrive in any order and merge into that file's slot. A file index outside the
// count given at construction throws std::out_of_range.
void ConcurrentLoadState::store(std::size_t file, std::map<std::string, arrays::Array> arrays,
                                std::map<std::string, std::string> metadata) {
  std::lock_guard guard(lock_);
  auto& target = perFile_.at(file);
  for (auto& [name, array] : arrays) target.insert_or_assign(name, std::move(array));
  perFileMetadata_.at(file) = std::move(metadata);
}

void ConcurrentLoadState::recordError(std::exception_ptr error) {
  std::lock_guard guard(lock_);
  // Keeps the error recorded first in time, which need not belong to the first file in the list.
  if (!firstError_) firstError_ = std::move(error);
}

// Meant to be called once the workers are done: it reports what has been stored so far and does
// not wait.
LoadedSafetensors ConcurrentLoadState::result() {
  std::lock_guard guard(lock_);
  if (firstError_) std::rethrow_exception(firstError_);
  LoadedSafetensors out;
  // Merging by file index rather than by arrival makes duplicates predictable: the later file in
  // the list wins, however the threads were scheduled.
  for (auto& file : perFile_)
    for (auto& [name, array] : file) out.weights.insert_or_assign(name, array);
  // Metadata is not merged; the first file that has some supplies all of it.
  for (const auto& metadata : perFileMetadata_)
    if (!metadata.empty()) {
      out.metadata = metadata;
      break;
    }
  return out;
}

// ---- headers ----------------------------------------------------------------

std::vector<SafetensorSpan> readSafetensorSpans(const std::filesystem::path& url) {
  FileDescriptor file(url);
  char lengthBytes[8];
  if (file.read(lengthBytes, 8, url) != 8) throw SafetensorSpan::Malformed{};
  std::uint64_t length = 0;
  // The length is little-endian, so the bytes are taken from last to first: 0x10 0x02 followed by
  // six zeros gives 0x0210 = 528.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(lengthBytes[i]);
  // Checked before the buffer is allocated, so a corrupt length cannot ask for an enormous string.
  if (length == 0 || length > kMaxSafetensorsHeaderLength) throw SafetensorSpan::Malformed{};
  std::string text(static_cast<std::size_t>(length), '\0');
  if (file.read(text.data(), text.size(), url) != text.size()) throw SafetensorSpan::Malformed{};
  nlohmann::json header = jsontext::parse(text);
  if (!header.is_object()) throw SafetensorSpan::Malformed{};

  struct Record {
    std::string name;
    std::int64_t start;
    std::int64_t length;
  };
  std::vector<Record> records;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const nlohmann::json& entry = it.value();
    if (!entry.is_object()) throw SafetensorSpan::Malformed{};
    auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) throw SafetensorSpan::Malformed{};
    std::int64_t start = 0, end = 0;
    if (!offsetValue((*offsets)[0], start) || !offsetValue((*offsets)[1], end) || end < start)
      throw SafetensorSpan::Malformed{};
    records.push_back({it.key(), start, end - start});
  }
  // JSON members are visited by key, not by position. Sorting by start puts the tensors in file
  // order, so that a run of neighbours in the list is also a run of bytes on disk.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.start < b.start; });
  std::vector<SafetensorSpan> spans;
  spans.reserve(records.size());
  for (auto& r : records) spans.push_back({std::move(r.name), r.length});
  return spans;
}

// ---- planning ---------------------------------------------------------------

std::vector<std::pair<std::size_t, std::size_t>> balancedRanges(const std::vector<std::int64_t>& byteCounts,
                                                                std::size_t parts) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (byteCounts.empty()) return ranges;
  std::int64_t total = 0;
  for (std::int64_t c : byteCounts) total = saturatingAdd(total, c);
  // With nothing to divide, or no byte counts to weigh, everything goes into one range.
  if (parts < 2 || total <= 0) return {{0, byteCounts.size()}};
  std::int64_t running = 0;
  std::size_t start = 0, cut = 1;
  for (std::size_t i = 0; i < byteCounts.size(); ++i) {
    running = saturatingAdd(running, byteCounts[i]);
    // The product is formed in 128 bits because total may be near the int64 limit.
    auto threshold = static_cast<std::int64_t>(static_cast<__int128>(total) * cut / static_cast<__int128>(parts));
    // Counts {10, 10, 30, 10} in 3 parts have thresholds 20 and 40 and give [0, 2), [2, 3) and [3,
    // 4). At most one cut is made per tensor, so no range is empty, but there may be fewer than
    // asked: {1, 1, 100} yields just [0, 3).
    if (cut < parts && running >= threshold) {
      ranges.emplace_back(start, i + 1);
      start = i + 1;
      ++cut;
    }
  }
  if (start < byteCounts.size()) ranges.emplace_back(start, byteCounts.size());
  return ranges;
}

std::size_t activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may run on, which can be fewer than
  // the machine has. If the call fails, the hardware count is used, and that may be 0 when
  // unknown, hence the minimum of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t plannedWorkerCount(std::size_t activeCores) { return std::clamp<std::size_t>(activeCores, 4, 16); }

std::int64_t targetPieceBytes(std::int64_t totalBytes, std::size_t activeCores) {
  // On 2 cores the total is still divided by 4, and on 32 cores by 16. The minimum keeps small
  // checkpoints from being cut into tiny pieces.
  return std::max(totalBytes / static_cast<std::int64_t>(plannedWorkerCount(activeCores)), kMinimumPieceBytes);
}

std::vector<WorkItem> planWorkItems(const std::vector<std::filesystem::path>& urls,
                                    const std::vector<std::optional<std::vector<SafetensorSpan>>>& spans,
                                    std::size_t activeCores) {
  std::int64_t total = 0;
  for (const auto& fileSpans : spans)
    if (fileSpans)
      for (const SafetensorSpan& s : *fileSpans) total = saturatingAdd(total, s.byteCount);
  const std::int64_t target = targetPieceBytes(total, activeCores);

  std::vector<WorkItem> items;
  for (std::size_t f = 0; f < urls.size(); ++f) {
    const auto* fileSpans = f < spans.size() && spans[f] ? &*spans[f] : nullptr;
    // Without a usable tensor list the item has no names, which makes readWorkItems keep the whole
    // file.
    if (!fileSpans || fileSpans->empty()) {
      items.push_back({f, urls[f], std::nullopt});
      continue;
    }
    std::vector<std::int64_t> counts;
    std::int64_t fileBytes = 0;
    for (const SafetensorSpan& s : *fileSpans) {
      counts.push_back(s.byteCount);
      fileBytes = saturatingAdd(fileBytes, s.byteCount);
    }
    // Rounds down, so a file of 2.5 targets becomes 2 parts, and one smaller than the target stays
    // whole.
    auto parts = static_cast<std::size_t>(std::max<std::int64_t>(fileBytes / target, 1));
    for (auto [begin, end] : balancedRanges(counts, parts)) {
      std::vector<std::string> names;
      for (std::size_t i = begin; i < end; ++i) names.push_back((*fileSpans)[i].name);
      items.push_back({f, urls[f], std::move(names)});
    }
  }
  return items;
}

std::vector<WorkItem> makeWorkItems(const std::vector<std::filesystem::path>& urls, std::size_t activeCores) {
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans;
  spans.reserve(urls.size());
  for (const auto& url : urls) {
    try {
      spans.emplace_back(readSafetensorSpans(url));
    } catch (...) {
      // The file is read whole; the array reader then names the fault.
      spans.emplace_back(std::nullopt);
    }
  }
  return planWorkItems(urls, spans, activeCores);
}

// ---- reading ----------------------------------------------------------------

void parallelApply(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body) {
  // Threads claim indices from a shared counter, so a slow item does not hold up the rest. An
  // exception leaving body on a helper thread would end the process, so body has to catch its own,
  // as readWorkItems does.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  // The calling thread works too, so 5 items on 3 threads need 2 helpers. A count of 0 starts none
  // and avoids subtracting below zero.
  std::size_t helpers = std::min(count, std::max<std::size_t>(threads, 1)) - (count > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
  work();
  // The helpers use next and body by reference, so they must finish before this frame goes away.
  for (auto& t : pool) t.join();
}

// Brings the pages behind read-only buffers into memory now, on the worker thread, rather than at
// first use. Empty arrays are skipped, as they have no lowest or highest element.
void makeResident(const std::vector<arrays::Array>& arrays) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uint8_t sink = 0;
  for (const arrays::Array& a : arrays) {
    if (!a.valid() || a.size() == 0 || !a.buffer()->readOnly()) continue;
    // The bytes the view can reach, from its lowest to its highest element.
    std::int64_t low = a.offset(), high = a.offset();
    for (int d = 0; d < a.ndim(); ++d) {
      // Strides count elements and may be negative, in which case they lower the start. Shape {3,
      // 4} with strides {4, 1} reaches 2 * 4 + 3 * 1 = 11 elements past the offset.
      std::int64_t span = (a.shape()[d] - 1) * a.strides()[d];
      (span < 0 ? low : high) += span;
    }
    const std::byte* base = a.buffer()->data();
    const auto item = static_cast<std::int64_t>(a.itemsize());
    auto begin = reinterpret_cast<std::uintptr_t>(base + low * item);
    auto end = reinterpret_cast<std::uintptr_t>(base + (high + 1) * item);
    // madvise needs a page-aligned address. Its result is ignored because it is only a hint; the
    // loop below does the actual loading.
    auto alignedBegin = begin & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(alignedBegin), end - alignedBegin, MADV_WILLNEED);
    // Reads one byte at the start and then one at each following page boundary, enough to fault in
    // every page. The volatile access stops the compiler from dropping the reads.
    for (std::uintptr_t p = begin; p < end; p = (p & ~(page - 1)) + page)
      sink ^= *reinterpret_cast<const volatile std::uint8_t*>(p);
  }
  [[maybe_unused]] volatile std::uint8_t keep = sink;
}

// A failing item does not stop the others: its error is recorded, the remaining items run, and
// result() rethrows once all threads have joined.
LoadedSafetensors readWorkItems(const std::vector<WorkItem>& items, std::size_t fileCount, std::size_t threads) {
  ConcurrentLoadState state(fileCount);
  parallelApply(items.size(), threads, [&](std::size_t k) {
    const WorkItem& item = items[k];
    try {
      arrays::SafetensorsContents contents = arrays::loadSafetensors(item.url);
      // 8-bit floating-point codes (weights stored with an inverse scale)
      // are decoded to numbers here, so no model multiplies raw codes. Other
      // tensors of dtypes the array library does not hold are not model
      // weights; a model that needs one reports it as missing.
      for (const auto& [name, raw] : contents.raw)
        if (isDecodedFP8Dtype(raw.dtype)) contents.arrays.emplace(name, decodeFP8Tensor(raw));
      std::map<std::string, arrays::Array> kept;
      if (item.names) {
        // A planned name that is absent from the loaded arrays is skipped without an error.
        for (const std::string& name : *item.names)
          if (auto it = contents.arrays.find(name); it != contents.arrays.end()) kept.emplace(name, it->second);
      } else {
        kept = std::move(contents.arrays);
      }
      if (!kept.empty()) {
        std::vector<arrays::Array> toRead;
        toRead.reserve(kept.size());
        for (const auto& [name, array] : kept) toRead.push_back(array);
        // Only the kept tensors are touched, so the pieces of a split file do not each read all of
        // it.
        makeResident(toRead);
      }
      state.store(item.file, std::move(kept), std::move(contents.metadata));
    } catch (...) {
      state.recordError(std::current_exception());
    }
  });
  return state.result();
}

LoadedSafetensors loadSafetensorsConcurrently(const std::vector<std::filesystem::path>& urls, std::size_t activeCores) {
  // The thread count is the core count itself, while the piece size uses the count clamped to 4 to
  // 16.
  return readWorkItems(makeWorkItems(urls, activeCores), urls.size(), std::max<std::size_t>(activeCores, 1));
}

}  // namespace LMCommon
