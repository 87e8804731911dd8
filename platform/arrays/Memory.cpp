/*
 * Hands out 64-byte aligned buffers, keeps released ones in bins by rounded size for reuse, and
 * separately tracks memory maps by start address. A request looks in its bin before asking the
 * system, and a release returns the buffer to its bin if the cache limit allows. Two process-wide
 * objects hold the state, each behind its own mutex, and the free functions at the end forward to
 * them. Buffers carry no size of their own, so a release must pass the byte count of its
 * allocation.
 */
#include <arrays/Memory.hpp>
#include <arrays/MappedMemory.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace arrays {
namespace {

// Requests are rounded up so that buffers of nearly equal size share a bin.
std::size_t roundedSize(std::size_t bytes) {
  // Rounds up to a multiple of 64, or of 4096 for larger requests: 100 becomes 128 and 5000
  // becomes 8192. Both steps are multiples of the 64-byte alignment, which aligned_alloc may
  // require of its size.
  if (bytes <= 4096) return (bytes + 63) & ~std::size_t{63};
  return (bytes + 4095) & ~std::size_t{4095};
}

class Allocator {
 public:
  static Allocator& shared() {
    static Allocator* a = new Allocator();  // lives to the end: arrays in statics free late
    return *a;
  }

  void* allocate(std::size_t bytes) {
    // Zero bytes are treated as 1, so even an empty request gets a real buffer of 64 bytes;
    // release applies the same rule to find the same bin.
    std::size_t size = roundedSize(bytes == 0 ? 1 : bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = free_.find(size);
      if (it != free_.end() && !it->second.empty()) {
        void* p = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) free_.erase(it);
        cached_ -= size;
        noteActive(size);
        return p;
      }
    }
    // The system is called without the lock held. That also matters for the retry, since clear()
    // takes the same mutex, which is not recursive.
    void* p = std::aligned_alloc(64, size);
    if (!p) {
      // Cached buffers of other sizes may be what uses up the memory, so they are all given back
      // before the second try.
      clear();
      p = std::aligned_alloc(64, size);
      if (!p) throw std::bad_alloc();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    noteActive(size);
    return p;
  }

  void release(void* p, std::size_t bytes) {
    if (!p) return;
    std::size_t size = roundedSize(bytes == 0 ? 1 : bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A buffer stops counting as active even if it stays in the cache, where it counts as cached
      // instead.
      active_ -= size;
      // A buffer that would push the cache past the limit goes back to the system; with a limit of
      // 0 nothing is cached.
      if (cached_ + size <= limit_) {
        free_[size].push_back(p);
        cached_ += size;
        return;
      }
    }
    std::free(p);
  }

  std::size_t active() {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  std::size_t peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  void resetPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = active_;
  }
  std::size_t cached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_;
  }
  std::size_t limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
  }
  std::size_t setLimit(std::size_t bytes) {
    std::size_t old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = limit_;
      limit_ = bytes;
    }
    // trim() locks the mutex itself, so the lock above must be gone by now.
    trim();
    return old;
  }
  void clear() {
    std::map<std::size_t, std::vector<void*>> drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping the bins out keeps the locked part short; the buffers are freed afterwards.
      drop.swap(free_);
      cached_ = 0;
    }
    for (auto& [size, list] : drop)
      for (void* p : list) std::free(p);
  }

 private:
  // The caller must hold the mutex. Sizes are the rounded ones, so a request for 100 bytes adds
  // 128.
  void noteActive(std::size_t size) {
    active_ += size;
    if (active_ > peak_) peak_ = active_;
  }

  // Frees the largest cached buffers until the cache fits its limit.
  void trim() {
    std::vector<void*> drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (cached_ > limit_ && !free_.empty()) {
        // The map is ordered by size, so its last bin holds the largest buffers. Bins are erased
        // as soon as they run empty, which makes back() valid here.
        auto it = std::prev(free_.end());
        drop.push_back(it->second.back());
        it->second.pop_back();
        // The size is read from the key, so this must come before the bin is erased.
        cached_ -= it->first;
        if (it->second.empty()) free_.erase(it);
      }
    }
    for (void* p : drop) std::free(p);
  }

  std::mutex mutex_;
  std::map<std::size_t, std::vector<void*>> free_;
  std::size_t active_ = 0;
  std::size_t peak_ = 0;
  std::size_t cached_ = 0;
  std::size_t limit_ = std::size_t{1} << 30;
};

// The live read-only maps of weight files, by start address.
class Mappings {
 public:
  static Mappings& shared() {
    static Mappings* m = new Mappings();  // lives to the end, like the allocator
    return *m;
  }
  void add(const void* base, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding a base that is already listed replaces its size and does not count it twice.
    regions_[base] = size;
  }
  void remove(const void* base) {
    std::lock_guard<std::mutex> lock(mutex_);
    regions_.erase(base);
  }
  std::size_t mapped() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const auto& [base, size] : regions_) total += size;
    return total;
  }
  // Pages of the maps that are in memory now, asked of the kernel.
  std::size_t resident() {
    // Held during the kernel queries too, so forgetMapping waits until the walk over the maps is
    // done.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t total = 0;
    std::vector<unsigned char> pages;
    for (const auto& [base, size] : regions_) {
      const std::size_t count = (size + page - 1) / page;
      pages.assign(count, 0);
      // A map the kernel cannot report on adds nothing to the total.
      if (::mincore(const_cast<void*>(base), size, pages.data()) != 0) continue;
      // The low bit marks a page in memory. The last page counts only the bytes the map covers:
      // for 10000 bytes and 4096-byte pages, the third page adds at most 1808.
      for (std::size_t i = 0; i < count; ++i)
        if (pages[i] & 1) total += std::min(page, size - i * page);
    }
    return total;
  }

 private:
  std::mutex mutex_;
  std::map<const void*, std::size_t> regions_;
};

}  // namespace

std::size_t getMappedMemory() { return Mappings::shared().mapped(); }
std::size_t getResidentMappedMemory() { return Mappings::shared().resident(); }

std::size_t getActiveMemory() { return Allocator::shared().active(); }
std::size_t getPeakMemory() { return Allocator::shared().peak(); }
void resetPeakMemory() { Allocator::shared().resetPeak(); }
std::size_t getCacheMemory() { return Allocator::shared().cached(); }
std::size_t setCacheLimit(std::size_t bytes) { return Allocator::shared().setLimit(bytes); }
std::size_t getCacheLimit() { return Allocator::shared().limit(); }
void clearCache() { Allocator::shared().clear(); }

namespace detail {
void* allocate(std::size_t bytes) { return Allocator::shared().allocate(bytes); }
void release(void* ptr, std::size_t bytes) { Allocator::shared().release(ptr, bytes); }
void noteMapping(const void* base, std::size_t bytes) { Mappings::shared().add(base, bytes); }
void forgetMapping(const void* base) { Mappings::shared().remove(base); }
}  // namespace detail

}  // namespace arrays
