// Capturing a command snapshot of a generated project of 4,000 files and
// 100 MiB (the agent session's limits), reported against a plain copy of the
// same bytes (walking the folders, reading every file and writing a copy).
// Both run in turns within one measurement, so load on the machine affects
// them alike; the ratio is the figure to read.
//
// And the memory that comparing a snapshot takes after a command grew a
// captured 6-byte file to 1 GiB: the growth of the process's peak resident
// size while the changes are taken, which stays near the saved copy's size
// however large the file became.
#include <AgentKit/shell/CommandSnapshot.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 4000;
constexpr std::size_t fileBytes = 104'857'600 / fileCount;

fs::path makeTemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "orvane-snapshot-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

struct Project {
  fs::path top = makeTemporaryFolder();
  fs::path root = top / "proj";

  Project() {
    std::string bytes(fileBytes, 'x');
    for (int i = 0; i < fileCount; ++i) {
      const fs::path folder = root / ("pkg" + std::to_string(i / 100));
      fs::create_directories(folder);
      bytes[0] = static_cast<char>('a' + i % 26);
      std::ofstream(folder / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << bytes;
    }
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

void plainCopy(const fs::path& root, const fs::path& into) {
  std::vector<char> buffer(1 << 16);
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int in = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((into / std::to_string(n++)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
      if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) std::abort();
    ::close(in);
    ::close(out);
  }
}

void BM_SnapshotAgainstPlainCopy(benchmark::State& state) {
  Project project;
  const AgentKit::FileTools tools{AgentKit::ProjectRoot(project.root)};
  const AgentKit::CommandSnapshot::Limits limits{4000, 2'097'152, 104'857'600};
  double snapshotSeconds = 0, copySeconds = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path snapshotFolder = project.top / ("snap" + std::to_string(round));
    const fs::path copyFolder = project.top / ("copy" + std::to_string(round++));
    fs::create_directories(snapshotFolder);
    fs::create_directories(copyFolder);
    auto t0 = std::chrono::steady_clock::now();
    auto snapshot = AgentKit::CommandSnapshot::capture(tools, snapshotFolder, limits);
    auto t1 = std::chrono::steady_clock::now();
    plainCopy(project.root, copyFolder);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(snapshot.entries.size());
    if (snapshot.uncovered != 0 || snapshot.entries.size() != fileCount)
      state.SkipWithError("not every file was copied");
    snapshotSeconds += std::chrono::duration<double>(t1 - t0).count();
    copySeconds += std::chrono::duration<double>(t2 - t1).count();
    fs::remove_all(snapshotFolder);
    fs::remove_all(copyFolder);
  }
  state.counters["snapshot_s"] = snapshotSeconds / round;
  state.counters["plain_copy_s"] = copySeconds / round;
  state.counters["ratio"] = snapshotSeconds / copySeconds;
}
BENCHMARK(BM_SnapshotAgainstPlainCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

double peakResidentMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_ChangesAfterACommandWroteOneGiB(benchmark::State& state) {
  const fs::path top = makeTemporaryFolder();
  const fs::path root = top / "proj";
  fs::create_directories(root / "src");
  std::ofstream(root / "a.txt", std::ios::binary) << "small\n";
  for (int i = 0; i < 50; ++i) std::ofstream(root / "src" / ("f" + std::to_string(i) + ".c")) << "int x;\n";
  const AgentKit::FileTools tools{AgentKit::ProjectRoot(root)};
  const AgentKit::CommandSnapshot::Limits limits{4000, 2'097'152, 104'857'600};
  constexpr std::int64_t written = std::int64_t{1} << 30;
  double growth = 0;
  std::size_t changes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = top / ("snap" + std::to_string(round++));
    fs::create_directories(folder);
    std::ofstream(root / "a.txt", std::ios::binary | std::ios::trunc) << "small\n";
    auto snapshot = AgentKit::CommandSnapshot::capture(tools, folder, limits);
    // What `head -c 1073741824 /dev/zero >> a.txt` leaves: the same file,
    // 1 GiB longer (its new part a hole, so the benchmark needs no disk).
    fs::resize_file(root / "a.txt", written);
    const double before = peakResidentMiB();
    state.ResumeTiming();
    auto found = snapshot.changes(tools);
    state.PauseTiming();
    growth = std::max(growth, peakResidentMiB() - before);
    changes = found.size();
    if (changes != 1 || found[0].before != "small\n") state.SkipWithError("the grown file was not reported");
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(written) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = growth;
  state.counters["changes"] = static_cast<double>(changes);
  std::error_code ec;
  fs::remove_all(top, ec);
}
BENCHMARK(BM_ChangesAfterACommandWroteOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
