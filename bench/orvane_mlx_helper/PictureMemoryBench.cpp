// The helper's peak memory while it takes large pictures: the real helper
// program serves a tiny Qwen2-VL folder on 127.0.0.1, and one, then (in a
// fresh process) two chat requests at once each carry a PNG of side x side
// pixels (8000 x 8000, 64 megapixels, about 200 KB: a flat picture with a few
// stripes). Printed per run: the helper's peak resident memory (VmHWM) once
// the model is loaded and once the answers are in.
//
//   orvane_mlx_helper_picture_memory_bench [helper program] [side]
#include <http/Client.hpp>
#include <textcoding/Base64.hpp>
#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "support/PictureFiles.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> flatPicture(int side) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * side + x) * 4;
      const bool stripe = (y / 500) % 2 == 0;
      p[0] = stripe ? 200 : 40;
      p[1] = 120;
      p[2] = stripe ? 60 : 220;
      p[3] = 255;
    }
  return TestSupport::pngFile(side, side, rgba);
}

// The peak resident memory of a process, in megabytes.
double peakMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The helper program on a port of its own, ready once its health route
// answers; stopped (only this process) at the end.
struct Helper {
  std::uint16_t port = HelperTests::freePort();
  std::optional<HelperTests::ChildProcess> process;

  Helper(const std::string& program, const std::filesystem::path& folder) {
    process.emplace(program, std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      try {
        http::ClientRequest health;
        health.url = url("/health");
        if (http::Client().send(health).status == 200) break;
      } catch (const http::ClientError&) {}
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the helper did not get ready");
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Helper() {
    process->signal(SIGTERM);
    process->wait(60s);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

void run(const std::string& program, const std::filesystem::path& folder, const std::string& body, int requests) {
  Helper helper(program, folder);
  const double loaded = peakMegabytes(helper.process->pid());
  std::vector<std::thread> clients;
  std::vector<int> statuses(static_cast<std::size_t>(requests));
  for (int i = 0; i < requests; ++i)
    clients.emplace_back([&, i] {
      http::ClientRequest r;
      r.method = "POST";
      r.url = helper.url("/v1/chat/completions");
      r.body = body;
      r.timeout = 600s;
      r.headers.set("Content-Type", "application/json");
      statuses[static_cast<std::size_t>(i)] = http::Client().send(r).status;
    });
  for (auto& client : clients) client.join();
  const double peak = peakMegabytes(helper.process->pid());
  std::printf("%d picture%s at once: peak %.0f MB (%.0f MB once loaded), status", requests, requests > 1 ? "s" : "",
              peak, loaded);
  for (int status : statuses) std::printf(" %d", status);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : ORVANE_HELPER_PROGRAM;
  const int side = argc > 2 ? std::stoi(argv[2]) : 8000;
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-picture-bench-" + std::to_string(::getpid()));
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen2VL;
  tinymodel::writeFolder(folder, options);

  const auto picture = flatPicture(side);
  std::printf("%d x %d PNG of %zu KB\n", side, side, picture.size() / 1024);
  const std::string url = "data:image/png;base64," + textcoding::base64Encode(std::span<const std::uint8_t>(picture));
  const nlohmann::json body = {{"messages",
                                {{{"role", "user"},
                                  {"content",
                                   {{{"type", "text"}, {"text", "what is in the picture?"}},
                                    {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}}},
                               {"temperature", 0},
                               {"max_tokens", 1}};
  const std::string text = body.dump();
  for (int requests : {1, 2}) run(program, folder, text, requests);
  std::filesystem::remove_all(folder);
  return 0;
}
