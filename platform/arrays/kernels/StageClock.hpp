// Where a model's time goes, by stage of the work: the thread that runs the
// model marks what it is doing with StageScope, the pool's workers count
// their time on a job under the stage of whoever handed it out, and the time
// a caller waits for workers to finish a job is counted as a barrier. Off
// unless a measurement turns it on; when off a scope costs a thread-local
// write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace arrays::kernels {

enum class Stage : std::uint8_t {
  other,        // outside any marked stage: array bookkeeping, embedding, glue
  projection,   // products with weight matrices
  attention,    // attention over the cache, with the cache update
  elementwise,  // norms, rotary embeddings, element-wise operations
  sampling,     // logit processing and drawing the token
  barrier,      // a caller waiting for the pool's workers to finish a job
};
inline constexpr std::size_t kStageCount = 6;

const char* stageName(Stage stage);

// Thread time per stage between startStageClock and stopStageClock, summed
// over the thread that started the clock and the pool's workers.
struct StageTimes {
  std::array<double, kStageCount> seconds{};
  // The part of it on the thread that runs the model, which adds up to the
  // wall time: where the elapsed time goes.
  std::array<double, kStageCount> callerSeconds{};
  double wall = 0;          // elapsed time on the clock
  std::size_t threads = 0;  // pool size while measuring
  // Thread time the workers spent outside any job: threads × wall less
  // everything counted.
  double idle() const;
};

// Starts counting afresh. Call from the thread that runs the model, outside
// any StageScope.
void startStageClock();
StageTimes stopStageClock();

// The stage the calling thread is in.
Stage currentStage();

// Marks the calling thread's work as `stage` until the scope ends. The
// outermost stage wins (a norm inside a marked projection stays a
// projection), except barriers, which always count as barriers.
class StageScope {
 public:
  explicit StageScope(Stage stage);
  ~StageScope();
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;

 private:
  bool active_ = false;
  Stage previous_ = Stage::other;
  std::int64_t start_ = 0;
  std::int64_t nested_ = 0;
  StageScope* parent_ = nullptr;
};

// Adds a worker's time on a job of `stage`.
void addWorkerTime(Stage stage, std::int64_t nanoseconds);
// Whether the clock is running (workers only time their jobs then).
bool stageClockRunning();
// Nanoseconds on the monotonic clock.
std::int64_t stageClockNow();

}  // namespace arrays::kernels
