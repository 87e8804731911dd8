#include <arrays/kernels/Parallel.hpp>

#include <arrays/kernels/StageClock.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace arrays::kernels {
namespace {

std::size_t defaultThreads() {
  if (const char* env = std::getenv("ORVANE_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && v > 0) return static_cast<std::size_t>(std::min<long>(v, 256));
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a thread spins on a flag before it sleeps in the kernel. Decoding
// issues a product every few tens of microseconds, so a worker that went to
// sleep after every job would pay a futex wake-up each time; a worker that
// spins forever collapses when the machine is shared and it is descheduled.
constexpr auto kSpinTime = std::chrono::microseconds(100);

// Spins until pred() holds or the spin time is over; false means the caller
// should sleep.
template <class Pred>
bool spinFor(Pred pred) {
  auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0;; ++i) {
    if (pred()) return true;
    cpuRelax();
    if ((i & 255) == 255 && std::chrono::steady_clock::now() - start > kSpinTime) return false;
  }
}

thread_local bool insideWorker = false;

// One job at a time. The caller fills in the job, opens the gate for it,
// hands a ticket (the job's number) to each worker it wants, and takes chunks
// from `next_` alongside them. A worker joins the job by counting itself in at
// the gate, which only works while the gate is open for that job. When the
// caller runs out of chunks it closes the gate and waits only for the workers
// inside; a worker that was descheduled and wakes late finds the gate closed
// and never touches the job, so it cannot hold the caller up.
// Tickets and the gate are waited on with a short spin followed by a futex
// sleep (std::atomic::wait).
class Pool {
 public:
  static constexpr std::size_t kMaxThreads = 256;

  static Pool& shared() {
    static Pool pool;
    return pool;
  }

  std::size_t threads() const { return threads_.load(std::memory_order_relaxed); }
  void setThreads(std::size_t n) { threads_.store(std::min(n == 0 ? defaultThreads() : n, kMaxThreads)); }

  void run(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    std::size_t want = std::min(threads(), (n + grain - 1) / grain);
    if (want <= 1 || insideWorker) {
      fn(0, n);
      return;
    }
    std::unique_lock<std::mutex> serial(runMutex_, std::try_to_lock);
    if (!serial.owns_lock()) {
      // Another thread is using the pool; doing the work here is quicker than
      // queueing behind it.
      fn(0, n);
      return;
    }
    ensureWorkers(want - 1);
    job_ = &fn;
    jobStage_ = currentStage();
    size_ = n;
    grain_ = grain;
    share_ = 2 * want;
    next_.store(0, std::memory_order_relaxed);
    const std::uint32_t job = ++jobNumber_;
    gate_.store(std::uint64_t(job) << 32);
    for (std::size_t i = 0; i + 1 < want; ++i) {
      Slot& slot = slots_[i];
      slot.ticket.store(job);
      if (slot.sleeping.load()) slot.ticket.notify_one();
    }
    work();
    const StageScope waiting(Stage::barrier);
    std::uint64_t gate = gate_.fetch_or(kClosed);
    while ((gate & kCountMask) != 0) {
      if (!spinFor([&] { return (gate_.load(std::memory_order_acquire) & kCountMask) == 0; })) {
        gate = gate_.load();
        if ((gate & kCountMask) != 0) gate_.wait(gate);
      }
      gate = gate_.load();
    }
    job_ = nullptr;
  }

  ~Pool() {
    stopping_.store(true);
    const std::uint32_t job = ++jobNumber_;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      slots_[i].ticket.store(job);
      slots_[i].ticket.notify_one();
    }
    for (auto& t : workers_) t.join();
  }

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t(1) << 31;
  static constexpr std::uint64_t kCountMask = kClosed - 1;

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> ticket{0};
    std::atomic<bool> sleeping{false};
  };

  Pool() : threads_(std::min(defaultThreads(), kMaxThreads)), slots_(new Slot[kMaxThreads]) {}

  void ensureWorkers(std::size_t count) {
    while (workers_.size() < count) {
      std::size_t index = workers_.size();
      // The worker starts from the ticket it has now, so a ticket handed out
      // before the thread first runs is not missed.
      std::uint32_t seen = slots_[index].ticket.load();
      workers_.emplace_back([this, index, seen] { loop(slots_[index], seen); });
    }
  }

  // Takes chunks until none are left. Each is a share of what remains, so
  // the first are large (few takes) and the last small: threads run out of
  // work at nearly the same time and no one waits long for a last chunk.
  void work() {
    std::size_t begin = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (begin >= size_) break;
      const std::size_t take = std::max(grain_, (size_ - begin) / share_);
      if (!next_.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed)) continue;
      (*job_)(begin, std::min(size_, begin + take));
      begin = next_.load(std::memory_order_relaxed);
    }
  }

  // Counts this worker into job `job` if the gate is still open for it.
  bool enter(std::uint32_t job) {
    std::uint64_t gate = gate_.load();
    for (;;) {
      if ((gate >> 32) != job || (gate & kClosed) != 0) return false;
      if (gate_.compare_exchange_weak(gate, gate + 1)) return true;
    }
  }

  void leave() {
    const std::uint64_t after = gate_.fetch_sub(1) - 1;
    if ((after & kClosed) != 0 && (after & kCountMask) == 0) gate_.notify_all();
  }

  void loop(Slot& slot, std::uint32_t seen) {
    insideWorker = true;
    for (;;) {
      if (slot.ticket.load(std::memory_order_acquire) == seen &&
          !spinFor([&] { return slot.ticket.load(std::memory_order_acquire) != seen; })) {
        slot.sleeping.store(true);
        slot.ticket.wait(seen);
        slot.sleeping.store(false);
      }
      const std::uint32_t now = slot.ticket.load();
      if (now == seen) continue;
      seen = now;
      if (stopping_.load()) return;
      if (enter(now)) {
        if (stageClockRunning()) {
          const std::int64_t start = stageClockNow();
          work();
          addWorkerTime(jobStage_, stageClockNow() - start);
        } else {
          work();
        }
        leave();
      }
    }
  }

  std::atomic<std::size_t> threads_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex runMutex_;
  std::vector<std::thread> workers_;
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  Stage jobStage_ = Stage::other;
  std::size_t size_ = 0;
  std::size_t grain_ = 1;
  std::size_t share_ = 1;
  std::uint32_t jobNumber_ = 0;
  // The job's description above is only read while a job runs; the chunk
  // counter and the gate are written by every thread that takes a chunk or
  // counts itself in or out, so each has a cache line of its own and those
  // writes do not take the description's line from the readers.
  alignas(64) std::atomic<std::size_t> next_{0};
  alignas(64) std::atomic<std::uint64_t> gate_{0};
  alignas(64) std::atomic<bool> stopping_{false};
};

}  // namespace

std::size_t threadCount() { return Pool::shared().threads(); }
void setThreadCount(std::size_t n) { Pool::shared().setThreads(n); }

void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (n == 0) return;
  Pool::shared().run(n, std::max<std::size_t>(grain, 1), fn);
}

void parallelTiles(std::size_t M, std::size_t rows, std::size_t align, std::size_t activationRowBytes,
                   std::size_t weightRowBytes,
                   const std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)>& fn) {
  // Bytes of activations and of weights in one tile of a prompt's product.
  constexpr std::size_t kActivationTile = 192 * 1024;
  constexpr std::size_t kWeightTile = 128 * 1024;
  // Least bytes of weights per chunk when decoding. Each chunk starts with a
  // cold burst of fetches and takes a turn at the shared counter, so small
  // chunks cost: with 32 KiB, a product of few long rows (the feed-forward's
  // down projection, 19 KiB a block) ended in chunks of one block and read
  // from memory at about half the speed of the others at 8 threads.
  constexpr std::size_t kDecodeChunk = 96 * 1024;
  if (M == 0 || rows == 0) return;
  align = std::max<std::size_t>(align, 1);
  activationRowBytes = std::max<std::size_t>(activationRowBytes, 1);
  weightRowBytes = std::max<std::size_t>(weightRowBytes, 1);
  const std::size_t blocks = (rows + align - 1) / align;
  if (M * activationRowBytes <= kActivationTile) {
    const std::size_t grain = std::max<std::size_t>(1, kDecodeChunk / (weightRowBytes * M) / align);
    parallelFor(blocks, grain,
                [&](std::size_t b0, std::size_t b1) { fn(0, M, b0 * align, std::min(rows, b1 * align)); });
    return;
  }
  // Tiles of equal size (activation rows in multiples of the kernels' tile
  // of four), and at least a few per thread while weight blocks allow, so
  // that a product with few weight rows (keys and values of grouped
  // attention) still keeps every thread busy and no thread is left with a
  // last tile of its own.
  auto ceilDiv = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
  const std::size_t mTileLimit = std::max<std::size_t>(1, kActivationTile / activationRowBytes);
  const std::size_t mTile = std::min(M, ceilDiv(ceilDiv(M, ceilDiv(M, mTileLimit)), 4) * 4);
  const std::size_t mTiles = ceilDiv(M, mTile);
  std::size_t nTiles = ceilDiv(blocks, std::max<std::size_t>(1, kWeightTile / (weightRowBytes * align)));
  const std::size_t wanted = 3 * threadCount();
  if (mTiles * nTiles < wanted) nTiles = std::min(blocks, ceilDiv(wanted, mTiles));
  const std::size_t nTile = ceilDiv(blocks, nTiles);
  nTiles = ceilDiv(blocks, nTile);
  parallelFor(mTiles * nTiles, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t mt = t % mTiles, nt = t / mTiles;
      fn(mt * mTile, std::min(M, (mt + 1) * mTile), nt * nTile * align, std::min(rows, (nt + 1) * nTile * align));
    }
  });
}

}  // namespace arrays::kernels
