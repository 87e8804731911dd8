// A scripted stand-in for a loaded model: prepare records the request and
// picks a script, generate plays the script's events on its own thread, and
// the counters show how the caller drove it (prepares, generations, stops,
// generations running at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MLXHelperCore/GenerationBackend.hpp"

namespace TestSupport {

class FakeGenerationBackend : public MLXHelperCore::GenerationBackend {
 public:
  struct Script {
    std::vector<MLXHelperCore::GenerationEvent> events;
    // After the events, keep running until stopped, then finish as cancelled.
    bool untilStopped = false;
    // Ends the stream with this error after the events.
    std::exception_ptr error;
  };

  struct Prepared : MLXHelperCore::PreparedRequest {
    Script script;
    std::optional<MLXHelperCore::ChatCompletionRequest> chat;
    std::optional<MLXHelperCore::CompletionRequest> completion;
  };

  // Content events for the pieces, then a finished event with small statistics.
  static Script reply(const std::vector<std::string>& pieces,
                      MLXHelperCore::StopReason reason = MLXHelperCore::StopReason::stop);

  FakeGenerationBackend();
  ~FakeGenerationBackend() override;

  // Settings; change them before requests arrive.
  bool images = false;
  std::optional<std::int64_t> memory;
  std::function<Script(const MLXHelperCore::ChatCompletionRequest&)> chatScript;
  std::function<Script(const MLXHelperCore::CompletionRequest&)> completionScript;
  std::exception_ptr prepareError;   // thrown by both prepare calls
  std::exception_ptr generateError;  // thrown by generate

  bool supportsImages() const override { return images; }
  MLXHelperCore::GenerationBackend::Prepared prepare(const MLXHelperCore::ChatCompletionRequest& request) override;
  MLXHelperCore::GenerationBackend::Prepared prepare(const MLXHelperCore::CompletionRequest& request) override;
  // Token ids are the text's bytes; a leading 1 stands for the special tokens.
  std::vector<std::int64_t> tokenize(const std::string& text, bool addSpecial) override;
  MLXHelperCore::GenerationHandle generate(const MLXHelperCore::GenerationBackend::Prepared& prepared) override;
  std::optional<std::int64_t> memoryBytes() const override { return memory; }

  int prepareCount() const { return counters_->prepares; }
  int generateCount() const { return counters_->generates; }
  int stopCount() const { return counters_->stops; }
  int running() const;
  int mostRunningAtOnce() const;
  // Waits until `count` generations are running at the same time.
  void waitUntilRunning(int count) const;

  struct Counters {
    std::atomic<int> prepares = 0, generates = 0, stops = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int running = 0, mostRunning = 0;
  };

 private:
  std::shared_ptr<Counters> counters_;
};

}  // namespace TestSupport
