// The helper program's entry linked with a scripted runtime in place of a
// model, for tests that start it as a child process. What a "model folder"
// holds steers the load:
//   wait-for-release  the load waits until a file "release" exists
//   load-error        the load fails with the file's text as its reason
//   load-hangs        the load runs until it is cancelled
//   endless           chat generations run until stopped
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvane_mlx_helper/OrvaneMLXHelper.hpp"
#include "orvane_mlx_helper/HelperModelRuntime.hpp"
#include "support/FakeGenerationBackend.hpp"

namespace {

using namespace MLXHelperCore;
using TestSupport::FakeGenerationBackend;
namespace fs = std::filesystem;

class FakeEmbedder : public EmbeddingBackend {
 public:
  EmbeddingsResult embed(const std::vector<std::string>& input) override {
    EmbeddingsResult r;
    for (std::size_t i = 0; i < input.size(); ++i) r.vectors.push_back({0.5f, 0.5f});
    r.promptTokens = static_cast<std::int64_t>(input.size());
    return r;
  }
  std::optional<std::int64_t> memoryBytes() const override { return 1024; }
};

class ScriptedRuntime : public orvane_mlx_helper::HelperModelRuntime {
 public:
  std::shared_ptr<GenerationBackend> loadBackend(const ModelLoadRequest& request,
                                                 const conc::CancellationToken& token) override {
    follow(request.modelDirectory, token);
    auto backend = std::make_shared<FakeGenerationBackend>();
    bool endless = fs::exists(request.modelDirectory / "endless");
    backend->chatScript = [endless](const ChatCompletionRequest&) {
      if (!endless) return FakeGenerationBackend::reply({"Hel", "lo"});
      FakeGenerationBackend::Script s;
      s.events = {GenerationEvent::content("first")};
      s.untilStopped = true;
      return s;
    };
    return backend;
  }

  LoadedEmbedder loadEmbedder(const fs::path& modelDirectory, std::int64_t contextLength,
                              const conc::CancellationToken& token) override {
    follow(modelDirectory, token);
    return {std::make_shared<FakeEmbedder>(), "mean", std::min<std::int64_t>(contextLength, 512)};
  }

 private:
  static void follow(const fs::path& folder, const conc::CancellationToken& token) {
    if (!fs::is_directory(folder)) throw std::runtime_error("no model folder at " + folder.string());
    auto waitFor = [&](auto done) {
      while (!done()) {
        token.throwIfCancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    if (fs::exists(folder / "wait-for-release")) waitFor([&] { return fs::exists(folder / "release"); });
    if (fs::exists(folder / "load-hangs")) waitFor([] { return false; });
    if (fs::exists(folder / "load-error")) {
      std::ifstream in(folder / "load-error");
      std::stringstream reason;
      reason << in.rdbuf();
      throw std::runtime_error(reason.str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ScriptedRuntime runtime;
  return orvane_mlx_helper::runProgram(std::vector<std::string>(argv + 1, argv + argc), runtime);
}
