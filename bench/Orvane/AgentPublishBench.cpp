// The cost of one streamed text piece in the agent controller, with 1 KB of
// reply already received and with 300 KB: 50,000 one-token pieces each, on a
// manual clock that moves 0.1 ms per piece (so the shown text is published at
// its normal interval). Appending must touch only the received text, so the
// ratio of the two costs should stay near 1. Both runs take turns within one
// measurement; the ratio is the figure to read.
#include <Orvane/agent/AgentController.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int pieces = 50'000;

fs::path makeTemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "orvane-publish-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Seconds per piece after `already` bytes were received.
double costPerPiece(const fs::path& folder, std::size_t already) {
  conc::MainExecutor main;
  conc::ManualClock clock;
  fs::create_directories(folder / "project");
  auto store = std::make_shared<ChatKit::ChatStore>(nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), true,
                                                    ChatKit::AttachmentStore(folder / "a", folder / "p"));
  ChatKit::StoredAgentSession stored;
  stored.permissionMode = "ask";
  auto controller = Orvane::AgentController::make(OrvaneCore::UUID::random(), stored,
                                                   AgentKit::ProjectRoot(folder / "project"), store,
                                                   folder / "session", main, clock);
  auto feed = [&](std::string text) {
    auto handle = conc::spawn(main, controller->handleAgentEvent(AgentKit::AgentEvents::Text{std::move(text)}));
    while (!handle.isDone()) main.runUntilIdle();
  };
  feed(std::string(already, 'x'));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pieces; ++i) {
    feed(" tok");
    clock.advance(std::chrono::microseconds(100));
    main.runUntilIdle();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  controller->shutDown();
  while (!controller->consumer()->isDone()) main.runUntilIdle();
  return seconds / pieces;
}

}  // namespace

int main() {
  const fs::path folder = makeTemporaryFolder();
  double small = 0;
  double large = 0;
  for (int round = 0; round < 3; ++round) {
    small += costPerPiece(folder / ("small" + std::to_string(round)), 1'000);
    large += costPerPiece(folder / ("large" + std::to_string(round)), 300'000);
  }
  fs::remove_all(folder);
  std::printf("per piece with 1 KB received:   %.2f us\n", small / 3 * 1e6);
  std::printf("per piece with 300 KB received: %.2f us\n", large / 3 * 1e6);
  std::printf("ratio (300 KB / 1 KB):          %.2f\n", large / small);
  return 0;
}
