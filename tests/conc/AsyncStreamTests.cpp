/*
 * Exercises a stream of ints whose continuation yields values on one side while a coroutine awaits
 * next() on the other. The tests cover what the buffer keeps, the order of values across threads,
 * and the ways a stream ends: finish, an error, a dropped stream, dropped continuations, or
 * cancellation. Readers are spawned as tasks that hold the stream by reference, so the stream has
 * to outlive them. The last two tests use a stream that comes with its own producer task.
 */
#include <conc/AsyncStream.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/ProducerStream.hpp>
#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Stream = conc::AsyncStream<int>;

// An empty optional from next() marks the end of the stream and leaves the loop; an error would be
// thrown out of the co_await, and the values collected so far would be lost with it.
conc::Task<std::vector<int>> drain(Stream& stream) {
  std::vector<int> out;
  while (auto v = co_await stream.next()) out.push_back(*v);
  co_return out;
}

// results holds the answer to each of the five yields, delivered what a reader that starts after
// finish() still gets.
struct PolicyCase {
  const char* name;
  conc::Buffering buffering;
  std::vector<conc::YieldResult> results;
  std::vector<int> delivered;
};

TEST(AsyncStream, BufferingPoliciesKeepWhatTheyPromiseWhileNobodyReads) {
  using R = conc::YieldResult;
  // With room for two, both bounded policies answer alike from the third yield on, but "newest"
  // evicts an older value (yielding 2 pushes out 0) and ends with 3 and 4, while "oldest" refuses
  // the new one and keeps 0 and 1.
  const std::vector<PolicyCase> cases = {
      {"unbounded",
       conc::Buffering::unbounded(),
       {R::enqueued, R::enqueued, R::enqueued, R::enqueued, R::enqueued},
       {0, 1, 2, 3, 4}},
      {"newest 2", conc::Buffering::newest(2), {R::enqueued, R::enqueued, R::dropped, R::dropped, R::dropped}, {3, 4}},
      {"oldest 2", conc::Buffering::oldest(2), {R::enqueued, R::enqueued, R::dropped, R::dropped, R::dropped}, {0, 1}},
      {"newest 0", conc::Buffering::newest(0), {R::dropped, R::dropped, R::dropped, R::dropped, R::dropped}, {}},
  };
  conc::ThreadPool pool(1);
  for (const auto& c : cases) {
    auto [stream, cont] = Stream::make(c.buffering);
    std::vector<conc::YieldResult> results;
    for (int i = 0; i < 5; ++i) results.push_back(cont.yield(i));
    // The stream is finished before the reader is spawned, so the buffer alone decides what is
    // delivered, and drain() is sure to end.
    cont.finish();
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_EQ(conc::spawn(pool, drain(stream)).get(), c.delivered) << c.name;
  }
}

TEST(AsyncStream, AWaitingConsumerGetsEveryValueWhateverThePolicy) {
  conc::ThreadPool pool(2);
  // A buffer of size zero keeps nothing, so a yield can succeed here only by handing its value
  // straight to a waiting reader.
  auto [stream, cont] = Stream::make(conc::Buffering::newest(0));
  auto reader = conc::spawn(pool, [](Stream& s) -> conc::Task<int> {
    auto v = co_await s.next();
    co_return v.value_or(-1);
  }(stream));
  // Yield until the reader is waiting; a dropped value means it was not yet.
  while (cont.yield(9) == conc::YieldResult::dropped) std::this_thread::yield();
  EXPECT_EQ(reader.get(), 9);
}

TEST(AsyncStream, UnboundedStreamDeliversEveryValueInOrderAcrossThreads) {
  conc::ThreadPool pool(2);
  auto [stream, cont] = Stream::make();
  auto reader = conc::spawn(pool, drain(stream));
  std::thread producer([cont = std::move(cont)] {
    for (int i = 0; i < 20000; ++i) cont.yield(i);
    cont.finish();
  });
  // get() returns once the producer's finish() has ended the drain; the thread itself is joined
  // afterwards.
  auto got = reader.get();
  producer.join();
  ASSERT_EQ(got.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(got[i], i);
}

conc::Task<std::vector<int>> drainExpectingError(Stream& stream) {
  std::vector<int> out;
  try {
    while (auto v = co_await stream.next()) out.push_back(*v);
    // Reached only if the stream ends in the ordinary way, without throwing the producer's error.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine failed");
  }
  // The error is delivered once; afterwards the stream is simply over.
  EXPECT_FALSE(co_await stream.next());
  co_return out;
}

TEST(AsyncStream, ProducerErrorArrivesAfterTheBufferedValues) {
  conc::ThreadPool pool(1);
  auto [stream, cont] = Stream::make();
  std::vector<conc::Termination> terminations;
  cont.onTermination([&](conc::Termination t) { terminations.push_back(t); });
  cont.yield(1);
  cont.yield(2);
  cont.finish(std::make_exception_ptr(std::runtime_error("engine failed")));
  EXPECT_EQ(cont.yield(3), conc::YieldResult::terminated);
  EXPECT_EQ(conc::spawn(pool, drainExpectingError(stream)).get(), (std::vector<int>{1, 2}));
  // Ending with an error is still reported as finished, not as cancelled, and the handler has run
  // just once.
  EXPECT_EQ(terminations, std::vector<conc::Termination>{conc::Termination::finished});
}

TEST(AsyncStream, DroppingTheStreamTerminatesItForTheProducer) {
  std::vector<conc::Termination> terminations;
  std::optional<Stream::Continuation> keep;
  {
    auto [stream, cont] = Stream::make();
    cont.onTermination([&](conc::Termination t) { terminations.push_back(t); });
    cont.yield(1);
    // This copy of the continuation outlives the block, so the stream is gone while its producer
    // side can still be used.
    keep.emplace(cont);
  }
  EXPECT_EQ(terminations, std::vector<conc::Termination>{conc::Termination::cancelled});
  EXPECT_EQ(keep->yield(2), conc::YieldResult::terminated);
  keep->finish();  // no second termination
  EXPECT_EQ(terminations.size(), 1u);
}

TEST(AsyncStream, DroppingEveryContinuationEndsTheStream) {
  conc::ThreadPool pool(1);
  auto pair = Stream::make();
  auto stream = std::move(pair.stream);
  pair.continuation.yield(4);
  { auto gone = std::move(pair.continuation); }
  // The buffered 4 is still delivered, and then the stream ends although finish() was not called;
  // otherwise drain() would wait forever.
  EXPECT_EQ(conc::spawn(pool, drain(stream)).get(), std::vector<int>{4});
}

conc::Task<void> produceUntilCancelled(Stream::Continuation c) {
  for (int i = 0;; ++i) {
    // The loop has no exit of its own: the exception thrown here on cancellation is what ends the
    // task.
    co_await conc::checkCancellation();
    c.yield(i);
    co_await conc::hopTo(conc::globalExecutor());
  }
}

TEST(AsyncStream, CancellingTheWaitingReaderEndsTheStreamAndStopsTheProducerTask) {
  conc::MainExecutor main;
  auto [stream, cont] = Stream::make();
  std::vector<conc::Termination> terminations;

  auto reader = conc::spawn(main, drain(stream));
  main.runUntilIdle();  // the reader now waits in next()
  ASSERT_FALSE(reader.isDone());

  // Registered while the reader is already waiting and before the cancel, so that the handler sees
  // this termination.
  cont.onTermination([&](conc::Termination why) { terminations.push_back(why); });
  reader.cancel();
  main.runUntilIdle();
  ASSERT_TRUE(reader.isDone());
  EXPECT_TRUE(reader.get().empty());  // ends without error
  EXPECT_EQ(terminations, std::vector<conc::Termination>{conc::Termination::cancelled});
  EXPECT_EQ(cont.yield(1), conc::YieldResult::terminated);
}

TEST(AsyncStream, TerminationByTheConsumerCancelsAProducerTask) {
  conc::ThreadPool pool(2);
  auto [stream, cont] = Stream::make();
  auto producer = conc::spawn(pool, produceUntilCancelled(cont));
  // The handler keeps its own copy of the task handle, which links the end of the stream to the
  // producer task.
  cont.onTermination([producer](conc::Termination) { producer.cancel(); });

  auto reader = conc::spawn(pool, [](Stream& s) -> conc::Task<int> {
    int sum = 0;
    // The unbounded buffer drops nothing, so the first hundred values are 0 to 99, whose sum is
    // 4950.
    for (int n = 0; n < 100; ++n) sum += *co_await s.next();
    co_return sum;
  }(stream));
  EXPECT_EQ(reader.get(), 4950);
  stream.cancel();  // the consumer is done
  EXPECT_THROW(producer.get(), conc::CancellationError);
}

TEST(ProducerStream, EndsWithTheProducersErrorAfterItsValues) {
  conc::ThreadPool pool(2);
  auto stream = conc::producerStream<int>(pool, [](Stream::Continuation c) -> conc::Task<void> {
    c.yield(1);
    c.yield(2);
    throw std::runtime_error("engine failed");
    // Not reached, but it makes the lambda a coroutine; without it the throw would leave the call
    // itself instead of being carried by the task.
    co_return;
  });
  EXPECT_EQ(conc::spawn(pool, drainExpectingError(stream)).get(), (std::vector<int>{1, 2}));
}

TEST(ProducerStream, DroppingTheStreamCancelsTheProducerTask) {
  conc::ThreadPool pool(2);
  conc::ManualClock clock;
  std::latch stopped(1);
  {
    auto stream = conc::producerStream<int>(pool, [&](Stream::Continuation c) -> conc::Task<void> {
      c.yield(1);
      try {
        // Nobody advances this clock, so cancellation is the only way out of the sleep.
        co_await conc::sleepFor(std::chrono::hours(1), clock);
      } catch (const conc::CancellationError&) {
        stopped.count_down();
        throw;
      }
    });
    // Waits until the producer is asleep, so that dropping the stream meets it inside the try
    // block.
    clock.waitForPendingTimers(1);
  }
  stopped.wait();
}

}  // namespace
