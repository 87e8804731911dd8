/*
 * Exercises the gate that lets one generation run at a time. The first tests take and release the
 * permit directly, with threads queued behind it; the later ones let the gate wrap a body or a
 * whole generation on a fake backend. In each of them the gate has to end up free, whether the
 * body returns, fails, stops early or is cancelled. The threaded tests wait for a visible state,
 * such as a queue length or a running generation, before the next step, so the order of events
 * does not depend on timing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <conc/CancellationToken.hpp>

#include "MLXHelperCore/RequestGate.hpp"
#include "support/FakeGenerationBackend.hpp"

using namespace MLXHelperCore;
using TestSupport::FakeGenerationBackend;

namespace {

// Polls until the count matches exactly and has no time limit, so callers must wait for a number
// that is sure to be reached and to hold.
void waitForWaiting(RequestGate& gate, std::size_t count) {
  while (gate.waitingNow() != count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waiter threads append while the test reads, so both take the lock, and snapshot returns a copy
// that can be compared after it is released.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

}  // namespace

TEST(RequestGate, PermitPassesToWaitersFirstInFirstOutAndACancelledWaiterLeavesTheQueue) {
  auto gate = RequestGate::make();
  gate->acquireBlocking();
  EXPECT_TRUE(gate->isBusyNow());
  EXPECT_EQ(gate->waitingNow(), 0u);

  Log log;
  conc::CancellationToken tokenB;
  auto waiter = [&](std::string name, conc::CancellationToken token) {
    // name and token are parameters that end when this lambda returns, before the thread does, so
    // they are captured by value. The gate and the log outlive the threads.
    return std::thread([&, name, token] {
      try {
        gate->acquireBlocking(token);
        log.add(name);
      } catch (const conc::CancellationError&) {
        log.add(name + " cancelled");
      }
    });
  };
  auto a = waiter("A", {});
  // Waiting for the queue to grow before starting the next thread fixes the order as A, B, C.
  waitForWaiting(*gate, 1);
  auto b = waiter("B", tokenB);
  waitForWaiting(*gate, 2);
  auto c = waiter("C", {});
  waitForWaiting(*gate, 3);

  tokenB.cancel();
  b.join();
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"B cancelled"});
  EXPECT_EQ(gate->waitingNow(), 2u);

  // A does not release after logging, so each further step is a release made here. The permit is
  // not tied to the thread that took it.
  gate->releaseBlocking();
  a.join();
  EXPECT_TRUE(gate->isBusyNow());  // handed over, never freed in between
  EXPECT_EQ(gate->waitingNow(), 1u);
  gate->releaseBlocking();
  c.join();
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"B cancelled", "A", "C"}));
  gate->releaseBlocking();
  EXPECT_FALSE(gate->isBusyNow());
  gate->releaseBlocking();  // a release on a free gate leaves it free
  EXPECT_FALSE(gate->isBusyNow());
}

TEST(RequestGate, ACancelledTaskTakesAFreePermitButNeverQueuesBehindAHeldOne) {
  auto gate = RequestGate::make();
  conc::CancellationToken cancelled;
  cancelled.cancel();
  // A free permit is granted even with a cancelled token. Only the second call, which would have
  // to wait, throws, and it leaves no entry in the queue.
  gate->acquireBlocking(cancelled);
  EXPECT_TRUE(gate->isBusyNow());
  EXPECT_THROW(gate->acquireBlocking(cancelled), conc::CancellationError);
  EXPECT_EQ(gate->waitingNow(), 0u);
  gate->releaseBlocking();
  EXPECT_FALSE(gate->isBusyNow());
}

TEST(RequestGate, WithPermitReleasesWhenTheBodyFails) {
  auto gate = RequestGate::make();
  EXPECT_EQ(gate->withPermit([] { return 7; }), 7);
  EXPECT_THROW(gate->withPermit([]() -> int { throw std::runtime_error("embedding failed"); }), std::runtime_error);
  EXPECT_FALSE(gate->isBusyNow());
}

TEST(RequestGate, AFailedGenerateReachesTheBodyAsAStreamErrorAndTheGateIsReleased) {
  auto gate = RequestGate::make();
  FakeGenerationBackend backend;
  backend.generateError = std::make_exception_ptr(std::runtime_error("no memory"));
  auto prepared = backend.prepare(CompletionRequest::decode(R"({"prompt":"x"})"));
  std::string seen;
  gate->withGeneration(prepared, backend, [&](GenerationEventStream& events) {
    try {
      // The backend's failure comes out of next(), inside the body. The body handles it and
      // returns normally, so withGeneration does not throw.
      events.next();
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    return 0;
  });
  EXPECT_EQ(seen, "no memory");
  EXPECT_FALSE(gate->isBusyNow());
}

TEST(RequestGate, ABodyThatStopsEarlyEndsTheGenerationBeforeThePermitIsReleased) {
  auto gate = RequestGate::make();
  FakeGenerationBackend backend;
  backend.completionScript = [](const CompletionRequest&) {
    FakeGenerationBackend::Script s;
    s.events = {GenerationEvent::content("a"), GenerationEvent::content("b")};
    s.untilStopped = true;
    return s;
  };
  auto prepared = backend.prepare(CompletionRequest::decode(R"({"prompt":"x"})"));
  // The body takes one of the two scripted events and returns. The counts are checked right after
  // without waiting, so the generation must have ended by the time withGeneration returns.
  auto first = gate->withGeneration(prepared, backend, [](GenerationEventStream& events) { return *events.next(); });
  EXPECT_EQ(first, GenerationEvent::content("a"));
  EXPECT_EQ(backend.running(), 0);
  EXPECT_GE(backend.stopCount(), 1);
  EXPECT_FALSE(gate->isBusyNow());
}

TEST(RequestGate, CancellingTheTokenStopsARunningGenerationAndFreesTheGate) {
  auto gate = RequestGate::make();
  FakeGenerationBackend backend;
  backend.completionScript = [](const CompletionRequest&) {
    FakeGenerationBackend::Script s;
    s.untilStopped = true;
    return s;
  };
  auto prepared = backend.prepare(CompletionRequest::decode(R"({"prompt":"x"})"));
  conc::CancellationToken token;
  std::thread reader([&] {
    gate->withGeneration(
        prepared, backend,
        [](GenerationEventStream& events) {
          while (events.next()) {}
          return 0;
        },
        token);
  });
  // Cancelling earlier could hit the wait for the permit instead of a running generation.
  backend.waitUntilRunning(1);
  token.cancel();
  // The thread catches nothing, and an escaping exception would terminate the program. Cancelling
  // therefore has to end the loop through an empty next().
  reader.join();
  EXPECT_EQ(backend.running(), 0);
  EXPECT_FALSE(gate->isBusyNow());
}

TEST(RequestGate, AGenerationCancelledWhileWaitingNeverCallsTheBackend) {
  auto gate = RequestGate::make();
  FakeGenerationBackend backend;
  auto prepared = backend.prepare(CompletionRequest::decode(R"({"prompt":"x"})"));
  // Holding the permit here forces the generation to queue, so the cancellation reaches it before
  // the backend is called.
  gate->acquireBlocking();
  conc::CancellationToken token;
  bool cancelled = false;
  std::thread waiter([&] {
    try {
      gate->withGeneration(
          prepared, backend, [](GenerationEventStream&) { return 0; }, token);
    } catch (const conc::CancellationError&) {
      cancelled = true;
    }
  });
  waitForWaiting(*gate, 1);
  token.cancel();
  waiter.join();
  // A plain bool is enough, since it is read only after join.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(gate->waitingNow(), 0u);
  EXPECT_EQ(backend.generateCount(), 0);
  gate->releaseBlocking();
  EXPECT_FALSE(gate->isBusyNow());
}
