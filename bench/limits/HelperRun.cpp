/*
 * Starts a model helper as a pinned child process on a free loopback port and measures its prompt
 * and decode speed over HTTP. The child counts as ready only once its health check answers 200, so
 * the measurements meet a loaded model. The rates are those the helper reports in its replies, and
 * each result is the median of several runs. A second set of decode runs can follow while spinning
 * threads keep chosen cores busy. The helper lives for one measurement and is stopped when that
 * ends.
 */
#include "HelperRun.hpp"

#include <http/Client.hpp>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace limits {
namespace {

using namespace std::chrono_literals;

// Port 0 in the zeroed address lets the kernel choose, and `getsockname` reads the choice back.
// The socket is closed again so that the helper can bind the port itself.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The helper as a child of this process, pinned by taskset (which execs it,
// so the child's PID is the helper's). Only that PID is ever signalled.
class Helper {
 public:
  explicit Helper(const HelperSettings& s) : port_(freePort()) {
    std::vector<std::string> args = {"taskset",         "-c",     coreList(s.cores),     s.program.string(), "--model",
                                     s.folder.string(), "--port", std::to_string(port_), "--context",        "4096"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("ORVANE_THREADS=", 0) != 0) env.emplace_back(*e);
    env.push_back("ORVANE_THREADS=" + std::to_string(s.threads));
    // These point into the strings of `args` and `env`, which must not change until the spawn;
    // both lists end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The result covers only starting taskset. If taskset cannot run the helper, the child exits
    // and `waitUntilLoaded` notices.
    const int rc = posix_spawnp(&pid_, "taskset", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start taskset");
    waitUntilLoaded();
  }

  ~Helper() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows 500 waits of 10 ms, about five seconds, for an orderly exit before SIGKILL. On both
    // paths waitpid reaps the child, so no zombie stays.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    http::ClientRequest r;
    r.method = "POST";
    r.url = url(path);
    r.body = body.dump();
    r.timeout = 600s;
    r.headers.set("Content-Type", "application/json");
    const auto response = http::Client().send(r);
    if (response.status != 200)
      throw std::runtime_error(path + " answered " + std::to_string(response.status) + ": " + response.body);
    return nlohmann::json::parse(response.body);
  }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void waitUntilLoaded() {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Checked before each probe, so a helper that dies while loading is reported without waiting
      // out the deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("the helper ended while loading");
      try {
        http::ClientRequest health;
        health.url = url("/health");
        if (http::Client().send(health).status == 200) return;
      } catch (const http::ClientError&) {}
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the helper did not load its model within 5 minutes");
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Words of random lower-case letters: every seed gives another text, so no
// two prompts share a prefix the helper could take from its cache.
std::string randomText(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    const int length = 2 + int(random() % 7);
    for (int i = 0; i < length; ++i) text += char('a' + random() % 26);
    text += ' ';
  }
  // Cuts the last word to reach the exact size. For one seed, a longer text therefore begins with
  // the shorter one.
  text.resize(bytes);
  return text;
}

// A text the helper's tokenizer makes exactly `tokens` tokens of (or as close
// as whole bytes allow), from the seed.
std::string promptOf(const Helper& helper, int tokens, unsigned seed) {
  // Starts at one byte per token and moves the length by the token gap. For 1,000 tokens, if 1,000
  // bytes give 500, the next try is 1,500 bytes. The closest text is kept in case none of the 24
  // attempts hits exactly.
  std::size_t bytes = std::size_t(tokens);
  std::string best;
  int bestGap = 1 << 30;
  for (int attempt = 0; attempt < 24; ++attempt) {
    std::string text = randomText(bytes, seed);
    const int count = int(helper.post("/tokenize", {{"content", text}})["tokens"].size());
    const int gap = count - tokens;
    if (std::abs(gap) < std::abs(bestGap)) best = text, bestGap = gap;
    if (gap == 0) break;
    const long next = long(bytes) - gap;
    bytes = std::size_t(std::max(1L, next == long(bytes) ? next - 1 : next));
  }
  return best;
}

struct Timings {
  std::int64_t promptN = 0, predictedN = 0;
  double promptPerSecond = 0, predictedPerSecond = 0;
};

Timings complete(const Helper& helper, const std::string& prompt, int maxTokens) {
  const auto reply =
      helper.post("/v1/completions", {{"prompt", prompt}, {"max_tokens", maxTokens}, {"temperature", 0}});
  const auto& t = reply.at("timings");
  return {t.at("prompt_n").get<std::int64_t>(), t.at("predicted_n").get<std::int64_t>(),
          t.at("prompt_per_second").get<double>(), t.at("predicted_per_second").get<double>()};
}

template <class T>
T median(std::vector<T> values) {
  // Orders by rate alone, so the token count stays with its own run. An even number takes the
  // upper middle (index 2 of 4). The list must not be empty, so `runs` has to be at least 1.
  std::sort(values.begin(), values.end(), [](const T& a, const T& b) { return a.first < b.first; });
  return values[values.size() / 2];
}

// Threads spinning on `cores` while alive.
class BusyCores {
 public:
  explicit BusyCores(const std::vector<int>& cores) {
    for (int core : cores)
      threads_.emplace_back([this, core] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        volatile std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~BusyCores() {
    // Must come before the joins, or the threads would never end.
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

// Cores 2 and 3 become "2,3", the list form that taskset -c takes.
std::string coreList(const std::vector<int>& cores) {
  std::string list;
  for (int c : cores) list += (list.empty() ? "" : ",") + std::to_string(c);
  return list;
}

HelperFigures measureHelper(const HelperSettings& s) {
  Helper helper(s);
  HelperFigures f;
  // A short greedy reply first, so that every buffer the roads use is made.
  complete(helper, randomText(64, 1), 8);

  std::vector<std::pair<double, std::int64_t>> prompts;
  for (int run = 0; run < s.runs; ++run) {
    // One output token leaves the prompt as nearly all the work, and the seed changes with each
    // run so that no prompt is repeated.
    const Timings t = complete(helper, promptOf(helper, s.promptTokens, 100 + unsigned(run)), 1);
    prompts.emplace_back(t.promptPerSecond, t.promptN);
  }
  std::tie(f.promptPerSecond, f.promptTokens) = median(prompts);

  // Repeats the same short prompt: only the rate of the generated tokens is used, so a cached
  // prompt does not matter.
  auto decodeRuns = [&] {
    std::vector<std::pair<double, std::int64_t>> runs;
    for (int run = 0; run < s.runs; ++run) {
      const Timings t = complete(helper, randomText(32, 7), s.decodeTokens);
      runs.emplace_back(t.predictedPerSecond, t.predictedN);
    }
    return median(runs);
  };
  std::tie(f.decodePerSecond, f.decodeTokens) = decodeRuns();
  if (!s.busyCores.empty()) {
    // Spins during the second decode set only. With no busy cores given, `decodeBusyPerSecond`
    // keeps its initial value.
    const BusyCores busy(s.busyCores);
    f.decodeBusyPerSecond = decodeRuns().first;
  }
  return f;
}

}  // namespace limits
