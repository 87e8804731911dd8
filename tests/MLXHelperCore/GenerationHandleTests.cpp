/*
 * Checks the event stream that joins a producer to its reader, and a handle that carries such a
 * stream. The producer pushes events into the sink and closes with finish or fail; the reader
 * takes them with next, which hands out what is queued before it reports the end or throws the
 * error. Dropping the stream marks the sink as abandoned, and a waker set on the stream is called
 * when an event arrives.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "MLXHelperCore/GenerationHandle.hpp"

using namespace MLXHelperCore;

TEST(GenerationEventStreamTest, DeliversEventsInOrderThenTheEndOrTheError) {
  auto [stream, sink] = makeGenerationEventStream();
  std::thread producer([sink = sink] {
    for (int i = 0; i < 100; ++i) sink.push(GenerationEvent::content(std::to_string(i)));
    sink.fail(std::make_exception_ptr(std::runtime_error("model failed")));
    sink.push(GenerationEvent::content("late"));  // ignored after the end
  });
  for (int i = 0; i < 100; ++i) {
    auto e = stream.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<GenerationEvent::Content>(e->payload).text, std::to_string(i));
  }
  // The error waits behind the 100 queued events, so a failure does not swallow text produced
  // before it.
  EXPECT_THROW(stream.next(), std::runtime_error);
  producer.join();

  auto [normal, normalSink] = makeGenerationEventStream();
  normalSink.push(GenerationEvent::content("x"));
  normalSink.finish();
  EXPECT_TRUE(normal.ready());
  EXPECT_TRUE(normal.next());
  EXPECT_FALSE(normal.next());
}

TEST(GenerationEventStreamTest, WakerFiresAndAbandoningTellsTheProducer) {
  std::atomic<int> wakes = 0;
  std::atomic<bool> cancelled = false;
  // Only the sink leaves this lambda; the stream is destroyed on return, which is what abandons
  // the generation.
  GenerationEventSink keep = [&] {
    auto [stream, sink] = makeGenerationEventStream();
    sink.onAbandon([&] { cancelled = true; });
    stream.setWaker([&] { ++wakes; });
    EXPECT_FALSE(stream.ready());
    sink.push(GenerationEvent::reasoning("r"));
    // No waiting here: the waker has to have run by the time push() returns.
    EXPECT_EQ(wakes, 1);
    return sink;
  }();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(keep.abandoned());
  keep.push(GenerationEvent::content("dropped"));  // harmless after abandonment
}

TEST(GenerationHandleTest, FailedHandleEndsAtOnceWithTheError) {
  auto handle = GenerationHandle::failed(std::make_exception_ptr(std::logic_error("no")));
  EXPECT_TRUE(handle.events().ready());
  EXPECT_THROW(handle.events().next(), std::logic_error);
  handle.finish();
  handle.finish();
}

TEST(GenerationEventStreamTest, NoWakerCallOutlivesTheReader) {
  for (int round = 0; round < 50; ++round) {
    auto [stream, sink] = makeGenerationEventStream();
    std::thread producer([sink = sink] {
      for (int i = 0; i < 2000 && !sink.abandoned(); ++i) sink.push(GenerationEvent::content("x"));
    });
    {
      // Locals are destroyed in reverse order, so the counter must stay declared above the reader.
      // Moving the stream into this scope makes it end while the producer may still be pushing.
      auto wakes = std::make_unique<int>(0);
      GenerationEventStream reader = std::move(stream);
      reader.setWaker([count = wakes.get()] { ++*count; });
      std::this_thread::yield();
    }  // reader dropped, then the counter it pointed at: a later call would be a use after free
    producer.join();
  }
}
