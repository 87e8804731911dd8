// The OpenAI relay's throughput and first-byte delay: the llama-server
// stand-in (started by the engine manager) streams a scripted reply of many
// small chunks, read once directly from the engine and once through the local
// server's chat route. Prints chunks per second and the first-byte delay of
// both, and their ratios, measured in one run.
#include <APIServerKit/server/APIServer.hpp>

#include <EngineKit/EngineManager.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Every lookup comes back empty, so the server can learn of no model through its catalog. The
// bench relies instead on the model it loads itself through the engine manager, under the ID that
// the request body names.
class EmptyCatalog : public StorageKit::ModelCatalog {
 public:
  std::optional<StorageKit::LocalModel> model(const std::string&, const std::map<std::string, std::string>&) override {
    return std::nullopt;
  }
  std::vector<StorageKit::ServedModel> servedModels() override { return {}; }
};

struct Run {
  double seconds = 0;
  double firstByteSeconds = 0;
  std::size_t bytes = 0;
};

// The clock starts before the request goes out, so both times include connecting and sending. Each
// call makes its own client, so no connection carries over from an earlier run. firstByteSeconds
// stays 0 if no body bytes arrive.
Run streamFrom(const std::string& url, const std::string& body) {
  http::Client client;
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers.set("Content-Type", "application/json");
  Run run;
  const auto start = Clock::now();
  bool first = true;
  client.streamBytes(
      request, [](const http::ClientResponse&) {},
      [&](std::string_view bytes) {
        if (first) {
          run.firstByteSeconds = std::chrono::duration<double>(Clock::now() - start).count();
          first = false;
        }
        run.bytes += bytes.size();
        return true;
      });
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <llama-server stand-in> [chunks]\n", argv[0]);
    return 2;
  }
  // A relative link target is resolved against the folder of the link, not the working directory,
  // so the path has to be absolute before the symlink below is made.
  const fs::path standIn = fs::absolute(argv[1]);
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 20000;

  const fs::path dir = fs::temp_directory_path() / ("orvane-relay-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "helpers" / "llama-cpp" / "b12451");
  fs::create_symlink(standIn, dir / "helpers" / "llama-cpp" / "b12451" / "llama-server");
  std::ofstream(dir / "model.gguf") << "";
  // Only the path is fixed here. The variable must be set before the manager starts the engine,
  // since a child process gets its environment at launch; the file itself is written later by
  // measure, ahead of each request.
  const fs::path script = dir / "script.json";
  ::setenv("ORVANE_FAKE_ENGINE", ("script=" + script.string()).c_str(), 1);

  json steps = json::array();
  // Each chunk carries four characters, cycling from tok0 to tok9, so the payload is tiny and the
  // cost per chunk dominates. The default gives 20,000 content steps and one closing done step.
  for (int i = 0; i < chunks; ++i) steps.push_back({{"content", "tok" + std::to_string(i % 10)}});
  steps.push_back({{"done", true}});
  const json reply = {{"steps", steps}};

  EngineKit::EngineProcess::Timeouts timeouts;
  auto manager = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
      EngineKit::EngineRegistry(dir / "helpers", std::nullopt), std::nullopt, std::nullopt, {}, timeouts, 2});
  EngineKit::LoadRequest load;
  load.modelID = OrvaneCore::OrvaneModelID("bench");
  load.modelURL = dir / "model.gguf";
  load.format = OrvaneCore::ModelFormat::gguf;
  load.contextLength = 4096;
  // The load runs as a task on the global executor and get() blocks until it finishes, so the
  // model's base URL is ready for the direct requests.
  const auto model = conc::spawn(conc::globalExecutor(), manager->load(load)).get();

  APIServerKit::RouteEnvironment environment;
  environment.engines = manager;
  environment.catalog = std::make_shared<EmptyCatalog>();
  environment.settings = [] {
    APIServerKit::ServerSettings s;
    // Port 0 lets the system pick a free port; start() returns the real one, which the URLs below
    // use.
    s.port = 0;
    return s;
  };
  environment.keys = [] { return std::vector<APIServerKit::APIKeyRecord>{}; };
  APIServerKit::APIServer server(environment, {}, std::nullopt);
  const auto port = server.start();

  const std::string body =
      json{{"model", "bench"}, {"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
          .dump();
  // The script is written afresh before each request, as an array holding one reply, so all four
  // runs start from the same script. The temporary stream closes at the end of its statement, so
  // the file is complete before the request is sent.
  auto measure = [&](const std::string& url) {
    std::ofstream(script, std::ios::trunc) << json::array({reply}).dump();
    return streamFrom(url, body);
  };
  measure(model.baseURL() + "/v1/chat/completions");  // warm-up of both
  measure("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");
  const Run direct = measure(model.baseURL() + "/v1/chat/completions");
  const Run relayed = measure("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");

  std::printf("chunks:                 %d (%zu bytes direct, %zu relayed)\n", chunks, direct.bytes, relayed.bytes);
  std::printf("direct from the engine: %.0f chunks/s, first byte after %.2f ms\n", chunks / direct.seconds,
              direct.firstByteSeconds * 1000);
  std::printf("through the server:     %.0f chunks/s, first byte after %.2f ms\n", chunks / relayed.seconds,
              relayed.firstByteSeconds * 1000);
  // The chunk count cancels out, leaving relayed throughput over direct throughput: 0.4 s direct
  // and 0.5 s relayed print 0.80. Here a value below 1 means the server is slower, while in the
  // next ratio a value above 1 does.
  std::printf("throughput ratio:       %.2f\n", direct.seconds / relayed.seconds);
  std::printf("first-byte ratio:       %.2f (server / direct)\n", relayed.firstByteSeconds / direct.firstByteSeconds);

  // The server stops first, so that it no longer relays when its engine goes away. The folder goes
  // last because it holds the engine's link, model and script.
  server.stop();
  conc::spawn(conc::globalExecutor(), manager->stopAll()).get();
  fs::remove_all(dir);
  return 0;
}
