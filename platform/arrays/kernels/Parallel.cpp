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

using Job = std::function<void(std::size_t, std::size_t)>;

// One job at a time, split into one part per thread taking part (the
// caller's first, then one per worker wanted). Each thread walks its own
// part from the front in pieces that shrink towards its end, so it streams
// one contiguous range; when its part is taken it takes pieces of the
// others, so a worker that is late or descheduled only loses the pieces it
// has not begun. A part's next index sits in a word of its own, with the
// job's number: a piece is taken by a compare-and-swap that names the job,
// and the word of a part whose last piece is taken holds a mark that no
// index passes. So a worker that wakes late finds the job's parts used up
// (or another job's number) and never touches it, and cannot hold the
// caller up; the caller waits only for the pieces taken to be done
// (`done_` counts their items, on from job to job).
// Idle workers watch `state_`, the job's number and whether it is open.
// Between jobs the caller closes it, rewrites the job's description and the
// parts, and opens it with the new number: a thread that read the
// description after seeing the job open and then takes a piece knows the
// description was that job's (the job cannot have ended before the piece was
// taken, and the next description is only written after it ends). Idle
// workers and the waiting caller spin briefly, then sleep on a futex
// (std::atomic::wait); the caller only touches the sleepers' word when
// someone sleeps.
class Pool {
 public:
  static constexpr std::size_t kMaxThreads = 256;
  // Items of one job; longer ranges go as several jobs.
  static constexpr std::size_t kMaxItems = std::size_t(1) << 31;

  static Pool& shared() {
    static Pool pool;
    return pool;
  }

  std::size_t threads() const { return threads_.load(std::memory_order_relaxed); }
  void setThreads(std::size_t n) { threads_.store(std::min(n == 0 ? defaultThreads() : n, kMaxThreads)); }

  void run(std::size_t n, std::size_t grain, const Job& fn) {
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
    // Calls from inside the job run inline, on the caller as on a worker.
    insideWorker = true;
    struct InsideJob {
      ~InsideJob() { insideWorker = false; }
    } inside;
    for (std::size_t offset = 0; offset < n; offset += kMaxItems) {
      const std::size_t count = std::min(kMaxItems, n - offset);
      if (count == n) {
        runJob(fn, n, grain, want);
      } else {
        const Job part = [&](std::size_t b, std::size_t e) { fn(offset + b, offset + e); };
        runJob(part, count, grain, std::min(want, (count + grain - 1) / grain));
      }
    }
  }

  ~Pool() {
    stopping_.store(true);
    state_.store((jobNumber_ + 1) << 32 | kClosed);
    wake_.fetch_add(1);
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  static constexpr std::uint64_t kClosed = 1;
  // A part's index once its last piece is taken.
  static constexpr std::uint64_t kUsedUp = 0xFFFFFFFFu;

  struct alignas(64) Part {
    std::atomic<std::uint64_t> next{kUsedUp};  // job << 32 | next index (or kUsedUp)
    std::atomic<std::size_t> end{0};
  };

  Pool() : threads_(std::min(defaultThreads(), kMaxThreads)), parts_(new Part[kMaxThreads]) {}

  static std::uint32_t jobOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

  void runJob(const Job& fn, std::size_t n, std::size_t grain, std::size_t want) {
    const std::uint64_t previous = jobNumber_, job = ++jobNumber_;
    const auto target = static_cast<std::uint32_t>(doneTarget_ + n);
    doneTarget_ = target;
    state_.store(previous << 32 | kClosed);
    job_.store(&fn, std::memory_order_release);
    // The last pieces of a part are half the grain: small enough that the
    // threads run out of work nearly together, large enough that a piece
    // taken from another part does not start cold too often.
    piece_.store(std::max<std::size_t>(1, grain / 2), std::memory_order_release);
    partCount_.store(want, std::memory_order_release);
    target_.store(target, std::memory_order_release);
    stage_.store(currentStage(), std::memory_order_release);
    for (std::size_t p = 0; p < want; ++p) {
      const std::size_t begin = n * p / want, end = n * (p + 1) / want;
      parts_[p].end.store(end, std::memory_order_release);
      parts_[p].next.store(job << 32 | (begin < end ? begin : kUsedUp), std::memory_order_release);
    }
    state_.store(job << 32);
    if (sleepers_.load() != 0) {
      wake_.fetch_add(1);
      wake_.notify_all();
    }
    work(0);
    const StageScope waiting(Stage::barrier);
    while (done_.load(std::memory_order_acquire) != target) {
      if (spinFor([&] { return done_.load(std::memory_order_acquire) == target; })) break;
      callerSleeping_.store(true);
      for (std::uint32_t d = done_.load(); d != target; d = done_.load()) done_.wait(d);
      callerSleeping_.store(false);
    }
  }

  void ensureWorkers(std::size_t count) {
    while (workers_.size() < count) {
      const std::size_t index = workers_.size();
      // The worker starts from the job there is now, so a job published
      // before the thread first runs is not missed.
      const std::uint32_t seen = jobOf(state_.load());
      workers_.emplace_back([this, index, seen] { loop(index, seen); });
    }
  }

  // Takes pieces of the open job's parts, `own` first, until none is left.
  void work(std::size_t own) {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    if ((state & kClosed) != 0) return;
    const std::uint64_t job = state >> 32;
    const Job* fn = job_.load(std::memory_order_acquire);
    const std::size_t piece = piece_.load(std::memory_order_acquire);
    const std::size_t parts = partCount_.load(std::memory_order_acquire);
    const std::uint32_t target = target_.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < parts; ++k) {
      Part& part = parts_[(own + k) % parts];
      std::uint64_t next = part.next.load(std::memory_order_acquire);
      for (;;) {
        if ((next >> 32) != (job & 0xFFFFFFFFu) || (next & kUsedUp) == kUsedUp) break;
        const std::size_t begin = next & kUsedUp, last = part.end.load(std::memory_order_acquire);
        // Large pieces first, a quarter of what is left, down to `piece`.
        const std::size_t end = std::min(last, begin + std::max(piece, (last - begin) / 4));
        const std::uint64_t after = (next & ~kUsedUp) | (end >= last ? kUsedUp : end);
        if (!part.next.compare_exchange_weak(next, after, std::memory_order_acq_rel, std::memory_order_acquire))
          continue;
        (*fn)(begin, end);
        const auto count = static_cast<std::uint32_t>(end - begin);
        if (done_.fetch_add(count) + count == target && callerSleeping_.load()) done_.notify_all();
        next = part.next.load(std::memory_order_acquire);
      }
    }
  }

  void loop(std::size_t index, std::uint32_t seen) {
    insideWorker = true;
    auto published = [&] { return jobOf(state_.load(std::memory_order_acquire)) != seen; };
    for (;;) {
      if (!published() && !spinFor(published)) {
        sleepers_.fetch_add(1);
        for (;;) {
          const std::uint32_t wake = wake_.load();
          if (jobOf(state_.load()) != seen) break;
          wake_.wait(wake);
        }
        sleepers_.fetch_sub(1);
      }
      seen = jobOf(state_.load(std::memory_order_acquire));
      if (stopping_.load()) return;
      // Jobs of few parts want fewer workers than the pool has.
      if (index + 1 >= partCount_.load(std::memory_order_acquire)) continue;
      if (stageClockRunning()) {
        const Stage stage = stage_.load(std::memory_order_acquire);
        const std::int64_t start = stageClockNow();
        work(index + 1);
        addWorkerTime(stage, stageClockNow() - start);
      } else {
        work(index + 1);
      }
    }
  }

  std::atomic<std::size_t> threads_;
  std::unique_ptr<Part[]> parts_;
  std::mutex runMutex_;
  std::vector<std::thread> workers_;
  std::uint64_t jobNumber_ = 0;
  std::uint32_t doneTarget_ = 0;
  // The word idle workers watch and the job's description (written by the
  // caller while the word is closed) on one line.
  alignas(64) std::atomic<std::uint64_t> state_{kClosed};
  std::atomic<const Job*> job_{nullptr};
  std::atomic<std::size_t> piece_{1}, partCount_{0};
  std::atomic<std::uint32_t> target_{0};
  std::atomic<Stage> stage_{Stage::other};
  // Words written by many threads have a cache line each.
  alignas(64) std::atomic<std::uint32_t> done_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> callerSleeping_{false};
  std::atomic<bool> stopping_{false};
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
  // Bytes of weights per thread taking part when decoding (the pool's
  // grain; its last pieces are half of it). A piece that does not follow on
  // from the thread's last starts with a cold burst of fetches, so small
  // pieces cost: with 32 KiB chunks taken from one shared counter, a product
  // of few long rows (the feed-forward's down projection, 19 KiB a block)
  // ended in chunks of one block and read from memory at about half the
  // speed of the others at 8 threads.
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
