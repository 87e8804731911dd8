/*
 * Exercises the ChatEngine streaming contract with a scripted engine in place of a real model. The
 * engine's producer coroutine runs on a thread pool and yields text pieces, while the reader pulls
 * them with next() until the stream ends or throws. One test checks order, the finish reason and a
 * late error; the other drops the stream early and waits for the producer to notice. The pool is
 * declared before the engines, which keep a plain pointer to it.
 */
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/EngineClientError.hpp>

#include <conc/ProducerStream.hpp>
#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace EngineKit {
namespace {

// An engine that replies with the given pieces of text, then fails with
// `error` when one is given, or keeps the stream open until cancelled when
// `hang` is set.
class ScriptedEngine : public ChatEngine {
 public:
  // The executor is not owned, so it must outlive the engine and its streams.
  ScriptedEngine(conc::Executor& executor, std::vector<std::string> pieces,
                 std::optional<EngineClientError> error = std::nullopt, bool hang = false)
      : executor_(&executor), pieces_(std::move(pieces)), error_(std::move(error)), hang_(hang) {}

  // Shared with the producer, which may still be running after the reader has gone, so the flag
  // has to stay alive for whichever of them ends last.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  conc::AsyncStream<ChatChunk> streamChat(ChatRequest) const override {
    // The lambda captures copies and not `this`, so the producer does not touch the engine's
    // members once it has started.
    return conc::producerStream<ChatChunk>(*executor_,
                                           [pieces = pieces_, error = error_, hang = hang_, cancelled = cancelled](
                                               conc::AsyncStream<ChatChunk>::Continuation out) -> conc::Task<void> {
                                             for (const auto& p : pieces)
                                               out.yield(ChatChunk{p, "", {}, {}, {}, {}, {}});
                                             // Thrown after the pieces are yielded, so the text
                                             // comes first and the error then surfaces from the
                                             // reader's next().
                                             if (error) throw *error;
                                             // The sleep blocks a pool thread while this loop
                                             // runs; the tests use two threads, so one is left for
                                             // the reader. On cancellation the coroutine returns
                                             // without the closing "stop" chunk.
                                             while (hang) {
                                               if (co_await conc::isCancelled()) {
                                                 *cancelled = true;
                                                 co_return;
                                               }
                                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                             }
                                             out.yield(ChatChunk{"", "", {}, "stop", {}, {}, {}});
                                           });
  }

 private:
  conc::Executor* executor_;
  std::vector<std::string> pieces_;
  std::optional<EngineClientError> error_;
  bool hang_;
};

struct EngineReply {
  std::string text;
  std::optional<std::string> finishReason;
  std::optional<EngineClientError> error;
};

// The coroutine holds just a reference to the engine, so the engine must live until the spawned
// task has finished. The tests ensure this by waiting with get().
conc::Task<EngineReply> collect(const ChatEngine& engine) {
  EngineReply r;
  auto stream = engine.streamChat(ChatRequest("m", {ChatMessage(ChatRole::user, "hi")}));
  // An EngineClientError becomes part of the reply beside the text gathered so far; other
  // exceptions leave the coroutine and reach the caller.
  try {
    while (auto chunk = co_await stream.next()) {
      r.text += chunk->content;
      if (chunk->finishReason) r.finishReason = chunk->finishReason;
    }
  } catch (const EngineClientError& e) {
    r.error = e;
  }
  co_return r;
}

TEST(ChatEngine, StreamsChunksInOrderAndEndsNormallyOrWithTheEnginesError) {
  conc::ThreadPool pool(2);
  ScriptedEngine ok(pool, {"Hel", "lo"});
  auto reply = conc::spawn(pool, collect(ok)).get();
  EXPECT_EQ(reply.text, "Hello");
  EXPECT_EQ(reply.finishReason, "stop");
  EXPECT_FALSE(reply.error);

  ScriptedEngine failing(pool, {"Hel"}, EngineClientError::server("The model stopped."));
  reply = conc::spawn(pool, collect(failing)).get();
  EXPECT_EQ(reply.text, "Hel");  // what was delivered stays delivered
  EXPECT_EQ(reply.error, EngineClientError::server("The model stopped."));
}

TEST(ChatEngine, DroppingTheStreamCancelsTheProducer) {
  conc::ThreadPool pool(2);
  ScriptedEngine engine(pool, {"a"}, std::nullopt, /*hang=*/true);
  // The stream is a local variable of this coroutine, so it is destroyed when the coroutine
  // returns after one chunk, and that is the drop under test. The engine comes in as a parameter
  // because captures would live in the temporary lambda object and could be gone when the
  // coroutine resumes.
  auto first = conc::spawn(pool, [](const ChatEngine& e) -> conc::Task<std::string> {
    auto stream = e.streamChat(ChatRequest("m", {}));
    auto chunk = co_await stream.next();
    co_return chunk ? chunk->content : "";
  }(engine));
  EXPECT_EQ(first.get(), "a");
  // Cancellation reaches the producer on another thread, so the flag is polled for up to 2000
  // rounds of at least 1 ms, ending as soon as it is set.
  for (int i = 0; i < 2000 && !*engine.cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*engine.cancelled);
}

}  // namespace
}  // namespace EngineKit
