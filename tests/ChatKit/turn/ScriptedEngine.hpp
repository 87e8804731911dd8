// A chat engine that plays a script per request: chunks, failures, moves of a
// manual clock, gates the test opens one at a time, and a wait that lasts
// until the reading side goes away. It records every request it was sent.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/ProducerStream.hpp>
#include <conc/Sleep.hpp>
#include <EngineKit/ChatEngine.hpp>

namespace ChatKitTests {

// Plays prepared replies in place of a real model, so that a test decides what arrives, when it
// arrives and how it ends. Each request is recorded and takes the next script from the queue, and
// a coroutine then works through its steps and yields the chunks into the returned stream.
// Scripts, requests and gate state sit in one shared block under a mutex, because the test and the
// coroutine may run on different threads.
struct Step {
  enum class Kind { chunk, fail, advance, gate, hang };
  Kind kind = Kind::chunk;
  EngineKit::ChatChunk chunk;
  std::exception_ptr error;
  conc::Duration by{};

  static Step text(std::string content) {
    Step s;
    s.chunk.content = std::move(content);
    return s;
  }
  static Step thinking(std::string reasoning) {
    Step s;
    s.chunk.reasoning = std::move(reasoning);
    return s;
  }
  static Step of(EngineKit::ChatChunk chunk) {
    Step s;
    s.chunk = std::move(chunk);
    return s;
  }
  template <class E>
  static Step failure(E error) {
    Step s;
    s.kind = Kind::fail;
    s.error = std::make_exception_ptr(std::move(error));
    return s;
  }
  static Step advance(conc::Duration by) {
    Step s;
    s.kind = Kind::advance;
    s.by = by;
    return s;
  }
  static Step gate() {
    Step s;
    s.kind = Kind::gate;
    return s;
  }
  static Step hang() {
    Step s;
    s.kind = Kind::hang;
    return s;
  }
};

class ScriptedEngine final : public EngineKit::ChatEngine {
 public:
  using Script = std::vector<Step>;

  // Scripts are used in the order of the requests. The clock is not owned, must outlive the
  // streams, and is required if a script has an advance step.
  explicit ScriptedEngine(std::vector<Script> scripts, conc::ManualClock* clock = nullptr)
      : shared_(std::make_shared<Shared>()) {
    shared_->scripts.assign(scripts.begin(), scripts.end());
    shared_->clock = clock;
  }

  conc::AsyncStream<EngineKit::ChatChunk> streamChat(EngineKit::ChatRequest request) const override {
    Script script;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->requests.push_back(std::move(request));
      // With no script left the request is still recorded, and its stream gets no chunks.
      if (!shared_->scripts.empty()) {
        script = std::move(shared_->scripts.front());
        shared_->scripts.pop_front();
      }
    }
    return conc::producerStream<EngineKit::ChatChunk>(
        conc::globalExecutor(), [shared = shared_, script = std::move(script)](auto continuation) {
          return play(shared, script, continuation);
        });
  }

  // Lets the script go past one gate.
  void open() const {
    std::optional<conc::Resumer<void>> waiter;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->waiter) {
        waiter = std::move(shared_->waiter);
        // Moving from an optional leaves it engaged, so without the reset the next open would take
        // the used waiter again.
        shared_->waiter.reset();
      } else {
        ++shared_->permits;
      }
    }
    // Resumed outside the lock, since the script may run on at once and need the mutex for its
    // next gate.
    if (waiter) waiter->resume();
  }

  std::vector<EngineKit::ChatRequest> requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<Script> scripts;
    std::vector<EngineKit::ChatRequest> requests;
    conc::ManualClock* clock = nullptr;
    // Opens that came before their gate. Permits and a waiter do not exist together: open adds a
    // permit when nobody waits, and a gate waits when there is no permit. There is room for one
    // waiter, so one script at a time may stand at a gate.
    int permits = 0;
    std::optional<conc::Resumer<void>> waiter;
  };

  // Taken by value so that the coroutine keeps its own copies while suspended, even after the
  // engine is gone.
  static conc::Task<void> play(std::shared_ptr<Shared> shared, Script script,
                               conc::AsyncStream<EngineKit::ChatChunk>::Continuation out) {
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::Kind::chunk: out.yield(step.chunk); break;
        // Leaves the coroutine, so later steps of the script are not played.
        case Step::Kind::fail: std::rethrow_exception(step.error);
        case Step::Kind::advance: shared->clock->advance(step.by); break;
        case Step::Kind::gate:
          co_await conc::withContinuation<void>([&](conc::Resumer<void> r) {
            std::unique_lock lock(shared->mutex);
            if (shared->permits > 0) {
              --shared->permits;
              lock.unlock();
              r.resume();
            } else {
              shared->waiter = std::move(r);
            }
          });
          break;
        // The hour is far longer than a test should last; cancelling the task is meant to end the
        // wait.
        case Step::Kind::hang: co_await conc::sleepFor(std::chrono::hours(1)); break;
      }
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace ChatKitTests
