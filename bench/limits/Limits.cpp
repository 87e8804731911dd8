// How close the helper's two roads come to what this machine can do, in one
// run: the read bandwidth and the int8 multiply-accumulate peak at 1, 2, 4
// and 8 threads and on all cores, then the helper itself (a 0.49B
// Llama-shaped folder in 4-bit group-64 weights, made once by the tiny-model
// maker) pinned with taskset at 2 and 8 threads: decode bytes per second ÷
// read bandwidth, prompt multiply-accumulates per second ÷ int8 peak, decode
// with half the cores spinning ÷ idle decode, and the stage split of one
// decode step and one prompt. Every figure is the median of --runs runs;
// the machine is shared, so compare the fractions, which put a limit and the
// helper measured minutes apart side by side, and mind the load printed
// with each line.
// --products prints the quantised products alone at the model's shapes
// against the same limits instead; with --cached each matrix is read from
// the caches, so the figures show the kernels' own speed; --only q,down times
// only the shapes named. --dispatch prints
// only what handing one job to the pool and waiting for it costs.
// Usage: limits [--cores 0-7 | 0,2,4,...] [--runs N] [--prompt N] [--decode N]
//               [--helper PATH] [--folder DIR] [--no-helper] [--no-split]
//               [--products [--cached] [--only SHAPE,...]] [--dispatch]
#include "HelperRun.hpp"
#include "MachineLimits.hpp"
#include "ProductFigures.hpp"
#include "StageSplit.hpp"

#include <tinymodel/TinyModel.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <BenchModels.hpp>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Options {
  std::vector<int> cores;
  int runs = 3;
  int promptTokens = 512;
  int decodeTokens = 64;
  fs::path helper;
  fs::path folder;
  bool helperRuns = true;
  bool split = true;
  bool products = false;          // only the products at the model's shapes
  bool cached = false;            // those products from the caches
  std::vector<std::string> only;  // the products' shapes to time (all when empty)
  bool dispatch = false;          // only the pool's cost of one hand-off
  fs::path splitFolder;           // set: only print the stage split (the child's role)
};

std::vector<int> allowedCores() {
  cpu_set_t set;
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// "0-7", "0,2,4" or a mix.
std::vector<int> parseCores(const std::string& text) {
  std::vector<int> cores;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) cores.push_back(c);
  }
  return cores;
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

fs::path defaultFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const fs::path root = cache && *cache ? fs::path(cache) / "orvane-bench" : fs::path("/tmp/orvane-bench");
  return root / "llama-0.5b-q4";
}

// Bytes of the tensors in the folder's weight file: what a decode step reads
// (the tied embedding is read whole as the output head; its lookup of one
// row is left out).
double weightBytes(const fs::path& folder) {
  const fs::path file = folder / "model.safetensors";
  std::ifstream in(file, std::ios::binary);
  std::uint64_t header = 0;
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  return double(fs::file_size(file) - sizeof header - header);
}

// Multiply-accumulates of one prompt token through the layers' matrices (the
// output head runs for the last position only).
double layerMacs(const fs::path& folder) {
  std::ifstream in(folder / "config.json");
  const auto c = nlohmann::json::parse(in);
  const double hidden = c["hidden_size"], layers = c["num_hidden_layers"], ffn = c["intermediate_size"];
  const double heads = c["num_attention_heads"], kvHeads = c["num_key_value_heads"];
  const double head = c.contains("head_dim") ? double(c["head_dim"]) : hidden / heads;
  return layers * hidden * (2 * heads * head + 2 * kvHeads * head + 3 * ffn);
}

std::vector<int> firstCores(const std::vector<int>& cores, std::size_t n) {
  return {cores.begin(), cores.begin() + std::ptrdiff_t(std::min(n, cores.size()))};
}

// Runs this program again as `taskset -c cores limits --stage-split ...`
// with ORVANE_THREADS, its output going to ours.
void runStageSplit(const Options& o, const std::vector<int>& cores) {
  std::vector<std::string> args = {"taskset",
                                   "-c",
                                   limits::coreList(cores),
                                   fs::read_symlink("/proc/self/exe").string(),
                                   "--stage-split",
                                   o.folder.string(),
                                   "--prompt",
                                   std::to_string(o.promptTokens),
                                   "--decode",
                                   std::to_string(o.decodeTokens)};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("ORVANE_THREADS=", 0) != 0) env.emplace_back(*e);
  env.push_back("ORVANE_THREADS=" + std::to_string(cores.size()));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "taskset", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    std::printf("  (cannot start the stage split)\n");
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

int run(const Options& o) {
  const std::vector<int> all = allowedCores();
  std::printf("cores %s of %zu allowed; load %s\n", limits::coreList(o.cores).c_str(), all.size(),
              loadAverage().c_str());

  // The limits at each thread count, on the first cores of the set (and on
  // every allowed core).
  struct Limit {
    std::size_t threads;
    double bandwidth, peak;
  };
  std::vector<Limit> table;
  std::vector<std::size_t> counts;
  for (std::size_t n : {1, 2, 4, 8})
    if (n <= o.cores.size()) counts.push_back(n);
  std::printf("\nmachine limits (one pinned thread per core)\n");
  for (std::size_t n : counts) {
    const auto cores = firstCores(o.cores, n);
    table.push_back({n, limits::readBandwidth(cores), limits::int8Peak(cores)});
    std::printf("  %2zu threads: read %6.1f GB/s   int8 %6.1f GMAC/s   load %s\n", n, table.back().bandwidth,
                table.back().peak, loadAverage().c_str());
  }
  std::printf("  all %2zu    : read %6.1f GB/s   int8 %6.1f GMAC/s   load %s\n", all.size(), limits::readBandwidth(all),
              limits::int8Peak(all), loadAverage().c_str());
  if (!o.helperRuns) return 0;

  if (!fs::exists(o.folder / "config.json")) {
    std::printf("\nmaking %s ...\n", o.folder.c_str());
    std::fflush(stdout);
    tinymodel::writeFolder(o.folder, benchsupport::halfBillionOptions());
  }
  const double bytes = weightBytes(o.folder), macs = layerMacs(o.folder);
  std::printf("\nhelper on %s: %.1f MB read per decoded token, %.0f M multiply-accumulates per prompt token\n",
              o.folder.c_str(), bytes / 1e6, macs / 1e6);
  for (std::size_t n : {std::size_t(2), std::size_t(8)}) {
    if (n > o.cores.size()) continue;
    const auto cores = firstCores(o.cores, n);
    limits::HelperSettings s;
    s.program = o.helper;
    s.folder = o.folder;
    s.cores = cores;
    s.threads = n;
    s.promptTokens = o.promptTokens;
    s.decodeTokens = o.decodeTokens;
    s.runs = o.runs;
    if (n == 8) s.busyCores = {cores.begin() + 4, cores.end()};
    // The limits again on these cores just before and just after the
    // helper's runs; the higher of each (other load only ever lowers them)
    // is what the helper's figures are held against.
    const double bandwidthBefore = limits::readBandwidth(cores), peakBefore = limits::int8Peak(cores);
    const limits::HelperFigures f = limits::measureHelper(s);
    const double bandwidthAfter = limits::readBandwidth(cores), peakAfter = limits::int8Peak(cores);
    const double bandwidth = std::max(bandwidthBefore, bandwidthAfter), peak = std::max(peakBefore, peakAfter);
    const double decodeRate = f.decodePerSecond * bytes / 1e9;
    const double promptRate = f.promptPerSecond * macs / 1e9;
    std::printf(
        "  %zu threads (cores %s), read %.1f GB/s (%.1f before, %.1f after), int8 %.1f GMAC/s (%.1f, %.1f), load %s\n",
        n, limits::coreList(cores).c_str(), bandwidth, bandwidthBefore, bandwidthAfter, peak, peakBefore, peakAfter,
        loadAverage().c_str());
    std::printf("    decode %3lld tokens: %7.1f tok/s = %5.1f GB/s = %5.1f %% of the read bandwidth\n",
                static_cast<long long>(f.decodeTokens), f.decodePerSecond, decodeRate, 100 * decodeRate / bandwidth);
    std::printf("    prompt %3lld tokens: %7.1f tok/s = %5.1f GMAC/s = %5.1f %% of the int8 peak\n",
                static_cast<long long>(f.promptTokens), f.promptPerSecond, promptRate, 100 * promptRate / peak);
    if (f.decodeBusyPerSecond > 0)
      std::printf("    decode with cores %s spinning: %7.1f tok/s = %5.1f %% of idle decode\n",
                  limits::coreList(s.busyCores).c_str(), f.decodeBusyPerSecond,
                  100 * f.decodeBusyPerSecond / f.decodePerSecond);
    std::fflush(stdout);
  }
  if (!o.split) return 0;
  std::printf("\nstage split\n");
  for (std::size_t n : {std::size_t(2), std::size_t(8)}) {
    if (n > o.cores.size()) continue;
    std::printf(" %zu threads, load %s\n", n, loadAverage().c_str());
    runStageSplit(o, firstCores(o.cores, n));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--cores")
        o.cores = parseCores(value());
      else if (arg == "--runs")
        o.runs = std::max(1, std::stoi(value()));
      else if (arg == "--prompt")
        o.promptTokens = std::stoi(value());
      else if (arg == "--decode")
        o.decodeTokens = std::stoi(value());
      else if (arg == "--helper")
        o.helper = value();
      else if (arg == "--folder")
        o.folder = value();
      else if (arg == "--no-helper")
        o.helperRuns = false;
      else if (arg == "--no-split")
        o.split = false;
      else if (arg == "--products")
        o.products = true;
      else if (arg == "--cached")
        o.cached = true;
      else if (arg == "--only") {
        std::stringstream names(value());
        for (std::string name; std::getline(names, name, ',');) o.only.push_back(name);
      } else if (arg == "--dispatch")
        o.dispatch = true;
      else if (arg == "--stage-split")
        o.splitFolder = value();
      else
        throw std::invalid_argument("unknown argument " + arg);
    }
    if (!o.splitFolder.empty()) {
      limits::printStageSplit(o.splitFolder, o.promptTokens, o.decodeTokens);
      return 0;
    }
    if (o.cores.empty()) o.cores = firstCores(allowedCores(), 8);
    if (o.folder.empty()) o.folder = defaultFolder();
    if (o.helper.empty())
      o.helper = fs::read_symlink("/proc/self/exe").parent_path() / "../../src/orvane_mlx_helper/orvane-mlx-helper";
    o.helper = fs::weakly_canonical(o.helper);
    if (o.dispatch) {
      std::printf("the pool's hand-off, load %s\n", loadAverage().c_str());
      // Widest first: the workers keep the cores they were started on.
      for (std::size_t n : {std::size_t(8), std::size_t(4), std::size_t(2)})
        if (n <= o.cores.size()) {
          std::printf("  %zu threads\n", n);
          limits::printDispatchFigure(firstCores(o.cores, n));
        }
      return 0;
    }
    if (o.products) {
      std::printf("products at the model's shapes%s, load %s\n", o.cached ? " from the caches" : "",
                  loadAverage().c_str());
      for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(8)})
        if (n <= o.cores.size()) limits::printProductFigures(firstCores(o.cores, n), o.cached, o.only);
      return 0;
    }
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "limits: %s\n", e.what());
    return 1;
  }
}
