/*
 * Drives a scripted generation backend through prepare, generate, event reading and finish, and
 * checks what a caller sees at each step. A request has to be prepared first, because generate
 * takes the prepared value. Events are then pulled from the handle's stream until it yields
 * nothing or throws. Scripts and error pointers set on the fake beforehand decide what a later
 * call does.
 */
#include <gtest/gtest.h>

#include "MLXHelperCore/RequestError.hpp"
#include "support/FakeGenerationBackend.hpp"

using namespace MLXHelperCore;
using TestSupport::FakeGenerationBackend;

namespace {

// Returns only once the stream has ended; an error in the stream leaves as an exception and the
// kinds read so far are lost.
std::vector<GenerationEvent::Kind> drain(GenerationEventStream& s) {
  std::vector<GenerationEvent::Kind> kinds;
  while (auto e = s.next()) kinds.push_back(e->kind());
  return kinds;
}

}  // namespace

TEST(FakeGenerationBackendTest, PlaysItsScriptThroughTheBackendInterface) {
  FakeGenerationBackend fake;
  GenerationBackend& backend = fake;
  auto prepared = backend.prepare(ChatCompletionRequest::decode(R"({"messages":[{"role":"user","content":"hi"}]})"));
  auto handle = backend.generate(prepared);
  using K = GenerationEvent::Kind;
  EXPECT_EQ(drain(handle.events()), (std::vector<K>{K::content, K::finished}));
  handle.finish();
  // A repeated finish() must return as well. It still reaches the backend, hence the stopCount of
  // 2 for a single generation.
  handle.finish();
  EXPECT_EQ(fake.prepareCount(), 1);
  EXPECT_EQ(fake.stopCount(), 2);
  EXPECT_EQ(fake.running(), 0);
  EXPECT_EQ(backend.tokenize("ab", true), (std::vector<std::int64_t>{1, 'a', 'b'}));
}

TEST(FakeGenerationBackendTest, StopEndsAGenerationThatRunsUntilStopped) {
  FakeGenerationBackend fake;
  fake.chatScript = [](const ChatCompletionRequest&) {
    FakeGenerationBackend::Script s;
    s.events = {GenerationEvent::content("a")};
    s.untilStopped = true;
    return s;
  };
  auto handle = fake.generate(fake.prepare(ChatCompletionRequest{}));
  // Makes sure that finish() below stops a generation already under way.
  fake.waitUntilRunning(1);
  ASSERT_TRUE(handle.events().next());
  handle.finish();  // returns only once the generation has ended
  EXPECT_EQ(fake.running(), 0);
  // Events stay readable after finish(): "a" was taken above, so the closing statistics come next.
  auto last = handle.events().next();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<GenerationStats>(last->payload).stopReason, StopReason::cancelled);
  EXPECT_FALSE(handle.events().next());
}

TEST(FakeGenerationBackendTest, FailuresSurfaceWhereTheInterfaceSays) {
  FakeGenerationBackend fake;
  fake.prepareError = std::make_exception_ptr(RequestError::invalid("bad prompt"));
  EXPECT_THROW(fake.prepare(CompletionRequest{}), RequestError);
  fake.prepareError = nullptr;
  fake.completionScript = [](const CompletionRequest&) {
    FakeGenerationBackend::Script s = FakeGenerationBackend::reply({"x"});
    // Drops the script's last event, so the read after "x" meets the error.
    s.events.pop_back();
    s.error = std::make_exception_ptr(std::runtime_error("model fault"));
    return s;
  };
  auto handle = fake.generate(fake.prepare(CompletionRequest{}));
  EXPECT_TRUE(handle.events().next());
  EXPECT_THROW(handle.events().next(), std::runtime_error);
  fake.generateError = std::make_exception_ptr(std::runtime_error("no memory"));
  EXPECT_THROW(fake.generate(fake.prepare(CompletionRequest{})), std::runtime_error);
}
