// Time and peak memory of the document readers on hostile files, each read
// through the attachment route (DocumentExtractor::extract) in a fresh
// process of its own, so that its peak resident size is its own. A reader
// still running after the time cap is stopped, and the address space of each
// is capped, so that a reader without bounds cannot take the machine down.
//
//   ChatKit_hostile_documents_bench [--seconds N] [--memory-gib N] [only-name]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ChatKit/documents/DocumentExtractor.hpp>

#include "HostileDocuments.hpp"

namespace fs = std::filesystem;
namespace H = ChatKitTests::Hostile;

namespace {

// One row of the table. The name is what the command-line filter searches, and make is a function
// rather than ready bytes, so a fixture that is filtered out costs nothing to build.
struct Fixture {
  std::string name;
  std::string fileName;
  std::function<std::string()> make;
};

std::vector<Fixture> fixtures() {
  return {
      {"docx entity expansion", "entities.docx", [] { return H::docxEntityExpansion(); }},
      {"pptx entity expansion", "entities.pptx", [] { return H::pptxEntityExpansion(); }},
      {"xlsx shared-string entity expansion", "entities.xlsx", [] { return H::xlsxSharedStringEntityExpansion(); }},
      {"xlsx last-column rows, small", "padded-small.xlsx", [] { return H::xlsxLastColumnRows(300'000); }},
      {"xlsx last-column rows, large", "padded-large.xlsx", [] { return H::xlsxLastColumnRows(6'000'000); }},
      {"pptx of 65,534 slides", "slides.pptx", [] { return H::pptxManySlides(); }},
      {"xlsx of 65,534 empty sheets", "sheets.xlsx", [] { return H::xlsxManySheets(); }},
      {"epub of 65,000 entries", "entries.epub", [] { return H::epubManyEntries(); }},
      {"docx of empty paragraphs", "paragraphs.docx", [] { return H::docxEmptyParagraphs(40'000'000); }},
      {"epub inflating past its budget", "inflating.epub", [] { return H::epubInflating(); }},
  };
}

// Runs in the child: one extraction, its outcome on standard output.
int readOne(const fs::path& file) {
  // The bad_alloc handler has to stand before the std::exception one, its base class, or running
  // into the memory cap would be reported as a refusal.
  try {
    const auto document = ChatKit::DocumentExtractor::extract(file, false);
    std::printf("text of %zu bytes", document.text.size());
  } catch (const std::bad_alloc&) {
    std::printf("allocation failed at the address-space cap");
  } catch (const std::exception& e) {
    std::printf("refused: %s", e.what());
  }
  std::fflush(stdout);
  return 0;
}

// Runs this same program again on one file and returns what it printed, or how it died. The two
// out-parameters are written only once the child has been reaped, so the caller sets them to zero
// for the case where the pipe cannot be made.
std::string runChild(const std::string& self, const fs::path& file, int seconds, long memoryGiB, double& elapsed,
                     long& peakKiB) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // Both limits and the pending alarm survive exec, so they are set here and bind the reader.
    // With 4 GiB the shift gives 4,294,967,296 bytes.
    rlimit cap{static_cast<rlim_t>(memoryGiB) << 30, static_cast<rlim_t>(memoryGiB) << 30};
    setrlimit(RLIMIT_AS, &cap);
    alarm(static_cast<unsigned>(seconds));
    execl(self.c_str(), self.c_str(), "--read", file.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. Unlike exit, _exit does not flush the copy of the parent's
    // buffered table rows, which would otherwise be printed into the pipe.
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(out[1]);
  std::string outcome;
  char buffer[512];
  // Reads to end of file before waiting, so the child cannot block on a full pipe while the parent
  // waits for it to exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where getrusage over all children would carry the
  // largest earlier peak into later rows. Linux counts ru_maxrss in KiB.
  wait4(child, &status, 0, &usage);
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  peakKiB = usage.ru_maxrss;
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM) return "still running at the time cap, stopped";
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
           (outcome.empty() ? "" : ": " + outcome);
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  // The child's entry, matching the arguments runChild passes to execl.
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return readOne(argv[2]);
  int seconds = 60;
  long memoryGiB = 4;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--memory-gib") == 0 && i + 1 < argc)
      memoryGiB = std::atol(argv[++i]);
    else
      only = argv[i];
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path folder = fs::temp_directory_path() / ("orvane-hostile-" + std::to_string(getpid()));
  fs::create_directories(folder);

  std::printf("time cap %d s, address-space cap %ld GiB\n", seconds, memoryGiB);
  std::printf("| fixture | file | time | peak memory | outcome |\n|---|---|---|---|---|\n");
  for (const auto& fixture : fixtures()) {
    // A case-sensitive substring match: "xlsx" runs four fixtures, "epub" two.
    if (!only.empty() && fixture.name.find(only) == std::string::npos) continue;
    const fs::path file = folder / fixture.fileName;
    {
      // The inner scope frees the fixture's bytes before the child starts, and the temporary
      // stream closes the file at the end of its statement, so the child reads it whole.
      const std::string bytes = fixture.make();
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    double elapsed = 0;
    long peakKiB = 0;
    const std::string outcome = runChild(self, file, seconds, memoryGiB, elapsed, peakKiB);
    // The peak goes from KiB to units of 1024 KiB, so 204,800 prints as 200.0. The file's size is
    // read here, before the file is removed.
    std::printf("| %s | %.1f KB | %.2f s | %.1f MB | %s |\n", fixture.name.c_str(),
                static_cast<double>(fs::file_size(file)) / 1000.0, elapsed, static_cast<double>(peakKiB) / 1024.0,
                outcome.c_str());
    std::fflush(stdout);
    fs::remove(file);
  }
  fs::remove_all(folder);
  return 0;
}
