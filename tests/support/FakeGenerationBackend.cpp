/*
 * Plays a scripted list of events into a stream from a separate thread for each generation.
 * prepare picks the script and wraps it with the request, and generate copies it out, counts the
 * run and starts the thread. The returned handle's stop action owns the run, while the counters
 * are shared, so a thread can still update them after the backend is gone. Stopping is
 * cooperative: the thread looks for a request before each event.
 */
#include "support/FakeGenerationBackend.hpp"

#include <thread>

namespace TestSupport {

using namespace MLXHelperCore;

namespace {

// One running generation. Owned by the handle's stop action; the thread
// only borrows it, and the destructor stops and joins the thread.
struct Run {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopRequested = false;
  // Serializes callers of stopAndJoin. It is separate from mutex because the thread takes that one
  // to look for a stop; holding it during the join would deadlock.
  std::mutex joinMutex;
  std::thread thread;

  void requestStop() {
    {
      std::lock_guard lock(mutex);
      stopRequested = true;
    }
    changed.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex);
    return stopRequested;
  }
  // May be called again, since a joined thread is no longer joinable. It must not run on the
  // generation's own thread, which cannot join itself.
  void stopAndJoin() {
    requestStop();
    std::lock_guard lock(joinMutex);
    if (thread.joinable()) thread.join();
  }
  ~Run() { stopAndJoin(); }
};

GenerationStats smallStats(StopReason reason) {
  GenerationStats s;
  s.promptTokens = 5;
  s.completionTokens = 2;
  s.promptTime = 0.01;
  s.generateTime = 0.02;
  s.stopReason = reason;
  return s;
}

}  // namespace

FakeGenerationBackend::Script FakeGenerationBackend::reply(const std::vector<std::string>& pieces, StopReason reason) {
  Script s;
  for (const auto& p : pieces) s.events.push_back(GenerationEvent::content(p));
  s.events.push_back(GenerationEvent::finished(smallStats(reason)));
  return s;
}

FakeGenerationBackend::FakeGenerationBackend() : counters_(std::make_shared<Counters>()) {
  chatScript = [](const ChatCompletionRequest&) { return reply({"ok"}); };
  completionScript = [](const CompletionRequest&) { return reply({"ok"}); };
}

FakeGenerationBackend::~FakeGenerationBackend() = default;

GenerationBackend::Prepared FakeGenerationBackend::prepare(const ChatCompletionRequest& request) {
  // Counted before the error check, so failed calls are included.
  ++counters_->prepares;
  if (prepareError) std::rethrow_exception(prepareError);
  auto p = std::make_shared<Prepared>();
  p->script = chatScript(request);
  p->chat = request;
  return p;
}

GenerationBackend::Prepared FakeGenerationBackend::prepare(const CompletionRequest& request) {
  ++counters_->prepares;
  if (prepareError) std::rethrow_exception(prepareError);
  auto p = std::make_shared<Prepared>();
  p->script = completionScript(request);
  p->completion = request;
  return p;
}

std::vector<std::int64_t> FakeGenerationBackend::tokenize(const std::string& text, bool addSpecial) {
  std::vector<std::int64_t> ids;
  if (addSpecial) ids.push_back(1);
  // The unsigned type keeps bytes above 127 from becoming negative ids. "Hi" with addSpecial gives
  // 1, 72, 105.
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

GenerationHandle FakeGenerationBackend::generate(const GenerationBackend::Prepared& prepared) {
  ++counters_->generates;
  if (generateError) std::rethrow_exception(generateError);
  auto* fake = dynamic_cast<const Prepared*>(prepared.get());
  // A request prepared by some other type gets an empty script, and its stream ends without
  // events.
  Script script = fake ? fake->script : Script{};

  auto [stream, sink] = makeGenerationEventStream();
  auto run = std::make_shared<Run>();
  // Weak, because the run's thread holds the sink; a strong pointer in the sink's callback could
  // keep the run alive through its own thread.
  std::weak_ptr<Run> weak = run;
  sink.onAbandon([weak] {
    if (auto r = weak.lock()) r->requestStop();
  });
  {
    std::lock_guard lock(counters_->mutex);
    // Counted before the thread starts, so the thread's decrement cannot come first.
    ++counters_->running;
    counters_->mostRunning = std::max(counters_->mostRunning, counters_->running);
  }
  counters_->changed.notify_all();

  // The thread takes a raw pointer to its run. If it shared ownership, it could drop the last
  // reference and the destructor would then try to join the thread from within itself.
  run->thread = std::thread([r = run.get(), sink = sink, script = std::move(script), counters = counters_] {
    bool cancelled = false;
    for (const auto& e : script.events) {
      if (r->stopping()) {
        cancelled = true;
        break;
      }
      sink.push(e);
    }
    if (script.untilStopped && !cancelled) {
      std::unique_lock lock(r->mutex);
      // The condition is tested under the lock, so a stop requested before the wait begins is not
      // missed.
      r->changed.wait(lock, [&] { return r->stopRequested; });
      cancelled = true;
    }
    if (cancelled) sink.push(GenerationEvent::finished(smallStats(StopReason::cancelled)));
    {
      // Counted as ended before the stream ends, so that a reader who
      // sees the end also sees the generation gone.
      std::lock_guard lock(counters->mutex);
      --counters->running;
    }
    counters->changed.notify_all();
    // A scripted error ends the stream even after a cancelled event.
    if (script.error)
      sink.fail(script.error);
    else
      sink.finish();
  });

  auto counters = counters_;
  return GenerationHandle(std::move(stream), [run, counters] {
    // Counts each call of the stop action, even when the generation has already ended.
    ++counters->stops;
    run->stopAndJoin();
  });
}

int FakeGenerationBackend::running() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->running;
}

int FakeGenerationBackend::mostRunningAtOnce() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->mostRunning;
}

void FakeGenerationBackend::waitUntilRunning(int count) const {
  std::unique_lock lock(counters_->mutex);
  // There is no timeout, so this blocks for good if the count is not reached. Scripts with
  // untilStopped keep generations running long enough to be seen.
  counters_->changed.wait(lock, [&] { return counters_->running >= count; });
}

}  // namespace TestSupport
