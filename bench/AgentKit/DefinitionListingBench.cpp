// What the composer does on each keystroke: list the 100 command files and
// the 50 agent files of the four folders and parse them. Reported against a
// plain read of the same bytes (listing the folders and reading every file),
// measured in the same run: the parsing should stay within a small multiple.
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/commands/CustomCommand.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace AgentKit;
using Source = CustomCommand::Source;

namespace {

struct Fixture {
  fs::path root;
  CustomCommandLibrary commands;
  CustomAgentLibrary agents;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // folder name only after the call.
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    auto project = root / "project";
    auto home = root / "home";
    // All four sources are switched on, matching the four folders filled for each library. A
    // source left out here could leave files that the plain read counts but the listing skips.
    const std::set<Source> all{Source::project, Source::user, Source::projectClaude, Source::claudeUser};
    commands = {root / "commands", project, home, all, {"new", "model", "agent"}};
    agents = {root / "agents", project, home, all};
    const fs::path commandFolders[] = {project / ".agents/commands", root / "commands", project / ".claude/commands",
                                       home / ".claude/commands"};
    const fs::path agentFolders[] = {project / ".agents/agents", root / "agents", project / ".claude/agents",
                                     home / ".claude/agents"};
    for (const auto& f : commandFolders) fs::create_directories(f);
    for (const auto& f : agentFolders) fs::create_directories(f);
    // Twelve lines of 85 bytes make about 1 kB. A command file holds this once and an agent file
    // twice, so the files stay small and the front matter is a real share of the work.
    std::string paragraph;
    for (int i = 0; i < 12; ++i)
      paragraph += "Read the files the user names, explain what they do and suggest small, safe changes.\n";
    for (int i = 0; i < 100; ++i) {
      // The remainder spreads the files over the folders: 100 commands give 25 in each, while the
      // 50 agents below give 13, 13, 12 and 12.
      std::ofstream(commandFolders[i % 4] / ("command-" + std::to_string(i) + ".md"))
          << "---\ndescription: Command " << i
          << "\nargument-hint: <file>\ntools: Read, Grep, Bash\nmodel: qwen3\n---\n"
          << "Look at $1 and $ARGUMENTS.\n"
          << paragraph;
    }
    for (int i = 0; i < 50; ++i) {
      // The front matter mixes a comment line, inline lists, a quoted item containing a comma and
      // an indented list, so the parser meets several notations in each file.
      std::ofstream(agentFolders[i % 4] / ("agent-" + std::to_string(i) + ".md"))
          << "---\n# made by hand\ndescription: Agent " << i
          << "\ntools: [\"read_file\", \"search\", \"git_*\"]\nmodel: qwen3-8b\napprovals: bash=ask, write=deny\n"
             "knowledge: docs, \"notes, old\"\nabilities:\n  - web\n  - code\nstarters: [\"Review my diff\", "
             "\"Explain\"]\n"
             "---\n\n"
          << paragraph << paragraph;
    }
  }
  ~Fixture() {
    // The overload with an error code does not throw on a file system error, which matters because
    // an exception leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Lists the same folders and reads every file into memory, nothing more.
  std::size_t plainRead() const {
    std::size_t bytes = 0;
    // These must stay the same eight folders that the constructor fills, or the two sides of the
    // ratio would cover different files.
    const fs::path folders[] = {root / "project/.agents/commands", root / "commands",
                                root / "project/.claude/commands", root / "home/.claude/commands",
                                root / "project/.agents/agents",   root / "agents",
                                root / "project/.claude/agents",   root / "home/.claude/agents"};
    std::string buffer;
    for (const auto& folder : folders)
      for (const auto& entry : fs::directory_iterator(folder)) {
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // One read per file is enough, because the generated files are only a few kilobytes, far
        // below 64 KiB. The buffer is reused, so it is allocated once and not for each file.
        buffer.resize(65536);
        auto n = ::read(fd, buffer.data(), buffer.size());
        ::close(fd);
        if (n > 0) bytes += static_cast<std::size_t>(n);
      }
    return bytes;
  }

  // Adding both sizes gives a single result that depends on both listings, so the caller can keep
  // the compiler from dropping either one.
  std::size_t listing() const { return commands.suggestions("/").size() + agents.agents().size(); }
};

// The files are written at the first call and then shared by all benchmarks here; the static's
// destructor removes them at exit.
const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().plainRead());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

void BM_ListCommandsAndAgents(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().listing());
}
BENCHMARK(BM_ListCommandsAndAgents)->Unit(benchmark::kMicrosecond);

// Both in turns within one run, so that load on the machine affects them alike.
void BM_ListingToPlainReadRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration without an initializer would hold an indeterminate value, and
  // the loop only adds to these.
  Clock::duration plain{}, parsed{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(fixture().plainRead());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(fixture().listing());
    auto t2 = Clock::now();
    plain += t1 - t0;
    parsed += t2 - t1;
  }
  // Both sums cover the same number of rounds, so the count cancels out: 2 ms of reading and 6 ms
  // of listing in total give 3.0.
  state.counters["ratio"] = static_cast<double>(parsed.count()) / static_cast<double>(plain.count());
}
BENCHMARK(BM_ListingToPlainReadRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
