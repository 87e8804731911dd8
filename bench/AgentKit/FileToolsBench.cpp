// The agent's search over a generated tree of 20,000 text files, reported
// against a plain read of the same bytes (walking the folders and reading
// every file); and the line diff of two 1 MiB texts with 1 % of the lines
// changed, reported against splitting both texts into lines. Each pair runs
// in turns within one measurement, so load on the machine affects both alike.
#include <AgentKit/diff/UnifiedDiff.hpp>
#include <AgentKit/files/FileTools.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace AgentKit;

namespace {

// Writes 200 folders of 100 files with 40 lines each, and keeps the total size in bytes for the
// report. The destructor removes the folder again.
struct Tree {
  fs::path root;
  std::size_t bytes = 0;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    // The fixed seed makes every run search the same text, so figures from different runs can be
    // compared.
    std::mt19937 random(7);
    for (int folder = 0; folder < 200; ++folder) {
      fs::create_directories(root / ("pkg" + std::to_string(folder)));
      for (int file = 0; file < 100; ++file) {
        std::string text;
        for (int line = 0; line < 40; ++line)
          text += "    let value" + std::to_string(random() % 1000) + " = compute(" + std::to_string(line) +
                  ", options) // step\n";
        // Every 500th file gets the marker, which makes 40 of the 20,000. As 500 is a multiple of
        // 100, it is always file0 of every fifth folder: pkg0, pkg5, pkg10 and so on.
        if ((folder * 100 + file) % 500 == 0) text += "    // needle42 marks this file\n";
        bytes += text.size();
        std::ofstream(root / ("pkg" + std::to_string(folder)) / ("file" + std::to_string(file) + ".swift")) << text;
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Two nested loops suffice because the tree is exactly two levels deep. Each file is read in
  // pieces of up to 64 KiB until read returns 0 or an error, and the total is returned so that the
  // work has a visible result.
  std::size_t plainRead() const {
    std::size_t total = 0;
    std::string buffer(1 << 16, '\0');
    for (const auto& folder : fs::directory_iterator(root))
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
        ::close(fd);
      }
    return total;
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_SearchToPlainReadRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Calling tree() here builds the files before the loop starts. Left to the first round, their
  // generation would be counted as reading time.
  FileTools tools{ProjectRoot(tree().root)};
  Clock::duration plain{}, searched{};
  std::size_t results = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(tree().plainRead());
    auto t1 = Clock::now();
    // The pattern matches only the marker lines, since the generated code lines never contain the
    // word needle. The search therefore has to go through many files to find few hits.
    auto text = tools.search("needle\\d+", std::nullopt);
    auto t2 = Clock::now();
    // Counts the lines of the answer, taking the last one to have no newline: two newlines mean
    // three lines. An empty answer would also count as 1.
    results = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    plain += t1 - t0;
    searched += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(searched.count()) / static_cast<double>(plain.count());
  // The sum is divided by the rounds, fixed at 5 below, so 500 ms in total reports 100 ms per
  // search.
  state.counters["search_ms"] = std::chrono::duration<double, std::milli>(searched).count() / state.iterations();
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(plain).count() / state.iterations();
  state.counters["results"] = static_cast<double>(results);
  state.counters["MiB"] = static_cast<double>(tree().bytes) / (1 << 20);
}
BENCHMARK(BM_SearchToPlainReadRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

struct Texts {
  std::string before, after;
  Texts() {
    std::mt19937 random(11);
    std::size_t line = 0;
    // With 20 to 59 filler letters a line averages some 52 bytes, so 1 MiB takes about 20,000
    // lines, of which about 200 get the suffix. The running number keeps the lines distinct, so a
    // line has just one true counterpart in the other text.
    while (before.size() < (1 << 20)) {
      std::string text = "line " + std::to_string(line++) + ": " + std::string(20 + random() % 40, 'a' + random() % 26);
      before += text + "\n";
      after += (random() % 100 == 0 ? text + " changed" : text) + "\n";
    }
  }
};

const Texts& texts() {
  static Texts t;
  return t;
}

void BM_DiffToSplitRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration split{}, diffed{};
  std::size_t changed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = UnifiedDiff::lines(texts().before);
    auto b = UnifiedDiff::lines(texts().after);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    auto t1 = Clock::now();
    // The diff gets the whole texts and not the split lines, so the ratio compares it with the
    // split as a separate piece of work on the same input.
    UnifiedDiff diff("f.txt", texts().before, texts().after);
    auto t2 = Clock::now();
    // No line is inserted or dropped between the texts, so the added lines stand for the changed
    // ones.
    changed = diff.addedCount();
    split += t1 - t0;
    diffed += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(diffed.count()) / static_cast<double>(split.count());
  state.counters["diff_ms"] = std::chrono::duration<double, std::milli>(diffed).count() / state.iterations();
  state.counters["split_ms"] = std::chrono::duration<double, std::milli>(split).count() / state.iterations();
  state.counters["changed_lines"] = static_cast<double>(changed);
}
BENCHMARK(BM_DiffToSplitRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
