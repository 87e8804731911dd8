/*
 * Runs downloadFile against a local test hub and checks what lands in the partial file, which
 * Range headers were sent and what was said before each wait. The download runs on a thread pool
 * while the test thread moves a manual clock, so waits of up to a minute pass in milliseconds. A
 * partial file written before the run stands for an earlier, interrupted download. The promised
 * size is set per test and may differ from what the hub serves, with 0 for unknown.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>

#include <DownloadKit/DownloadFailure.hpp>
#include <sys/Sha256.hpp>
#include <DownloadKit/FileDownload.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

using namespace DownloadKit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fixed seed gives the same bytes on each run. Their lack of a pattern matters: a piece
// written at the wrong offset would go unnoticed in repeating content.
std::string randomBytesForDownload(std::size_t n) {
  std::mt19937 rng(96);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string fileTextForDownload(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileDownloadTest : public testing::Test {
 protected:
  FileDownloadTest() : source(randomBytesForDownload(300'000)) {
    hub.setFile("owner/name", "main", "dir/model.gguf", source);
    partial = dir.path() / ".partial" / "JOB" / "dir" / "model.gguf";
  }

  DownloadFile file(std::uint64_t size) const {
    return DownloadFile::huggingFace("owner/name", "dir/model.gguf", size, std::nullopt, false, "main", hub.baseURL());
  }

  // The callback may run on a pool thread, hence the lock around the notes. It captures the
  // fixture and the attempts hold a pointer to its clock, so a download must end before the
  // fixture does.
  FileAttempts attempts(std::vector<DownloadRetry::Duration> delays) {
    FileAttempts a;
    a.retryDelays = std::move(delays);
    a.clock = &clock;
    a.onRetry = [this](const std::string& note, const std::exception_ptr&) {
      std::lock_guard lock(mutex);
      notes.push_back(note);
    };
    return a;
  }

  // Runs the download while advancing the manual clock through every wait.
  std::uint64_t run(DownloadFile f, FileAttempts a) {
    auto handle = conc::spawn(pool, downloadFile(std::move(f), partial, std::move(a)));
    while (!handle.isDone()) {
      // The step of 61 s is longer than the longest standard delay, 60 s, so one advance ends
      // whichever wait is pending. The short real sleep lets the pool threads work in between.
      if (clock.pendingTimers() > 0) clock.advance(61s);
      std::this_thread::sleep_for(2ms);
    }
    return handle.get();
  }

  // A request without a Range header shows up as an empty string, so the list also tells how many
  // requests were sent and in which order.
  std::vector<std::string> rangesSent() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.headers.get("Range").value_or(""));
    return out;
  }

  testsupport::TestHub hub;
  TestSupport::TempDirectory dir;
  conc::ManualClock clock;
  conc::ThreadPool pool{2};
  std::string source;
  fs::path partial;
  std::mutex mutex;
  std::vector<std::string> notes;
};

}  // namespace

TEST_F(FileDownloadTest, ResumesWithRangeAfterACutAndEndsIdentical) {
  // Each reply breaks off after 100,000 bytes, so the 300,000-byte file takes three, starting at
  // 0, 100,000 and 200,000.
  hub.setCutAfter(100'000);
  EXPECT_EQ(run(file(source.size()), attempts(DownloadRetry::standardDelays())), source.size());
  EXPECT_EQ(fileTextForDownload(partial), source);
  EXPECT_EQ(rangesSent(), (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}));
  // Each cut made progress, so each wait was the first one again. The third
  // body ends complete but its connection still breaks; the next attempt finds
  // the file whole and sends nothing.
  EXPECT_EQ(notes, (std::vector<std::string>(3, "Connection problem. Trying again in 2 s (try 1 of 4)")));
}

TEST_F(FileDownloadTest, AServerThatIgnoresTheRangeRestartsTheFile) {
  fs::create_directories(partial.parent_path());
  // The old content differs from the source, so leftovers or an append would show in the
  // comparison.
  std::ofstream(partial, std::ios::binary) << std::string(1000, 'x');
  hub.setRangesHonoured(false);
  // No retry delays are given: the restart has to happen within the first attempt, using the full
  // reply that has already arrived.
  EXPECT_EQ(run(file(source.size()), attempts({})), source.size());
  EXPECT_EQ(fileTextForDownload(partial), source);
  EXPECT_EQ(rangesSent(), (std::vector<std::string>{"bytes=1000-"}));
}

TEST_F(FileDownloadTest, ACompletePartialFileNeedsNoRequest) {
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary) << source;
  EXPECT_EQ(run(file(source.size()), attempts({})), source.size());
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(FileDownloadTest, AShortFileIsRetriedThenEndsEarly) {
  hub.setRangesHonoured(false);  // every attempt rewrites the same 300,000 bytes: no progress
  try {
    run(file(source.size() + 10), attempts(DownloadRetry::standardDelays()));
    ADD_FAILURE() << "a short file passed";
  } catch (const DownloadFailure& e) {
    EXPECT_EQ(e, DownloadFailure::endedEarly(source.size(), source.size() + 10));
  }
  // The first attempt plus one after each of the four delays. Without progress the try count isn't
  // set back, unlike after the cuts above.
  EXPECT_EQ(hub.requestCount(), 5u);
  EXPECT_EQ(notes, (std::vector<std::string>{"Connection problem. Trying again in 2 s (try 1 of 4)",
                                             "Connection problem. Trying again in 8 s (try 2 of 4)",
                                             "Connection problem. Trying again in 30 s (try 3 of 4)",
                                             "Connection problem. Trying again in 60 s (try 4 of 4)"}));
}

TEST_F(FileDownloadTest, StatusesDecideWhetherToTryAgain) {
  struct Case {
    int status;
    std::size_t requests;
  };
  // 404 and 401 won't change by waiting, so one request is enough. 503 and 429 may pass, so both
  // delays are used up: 1 + 2 = 3 requests.
  const Case cases[] = {{404, 1}, {401, 1}, {503, 3}, {429, 3}};
  for (const auto& c : cases) {
    hub.reset();
    hub.clearRequests();
    notes.clear();
    hub.setFault("/owner", {c.status, "no"});
    try {
      run(file(source.size()), attempts({1s, 1s}));
      ADD_FAILURE() << c.status;
    } catch (const OrvaneCore::TransferError& e) {
      EXPECT_EQ(e, OrvaneCore::TransferError::http(c.status));
    }
    EXPECT_EQ(hub.requestCount(), c.requests) << c.status;
  }
}

// A resumed reply must start where the partial file ends: one from another
// byte is never appended, and the file starts over from the first byte.
TEST_F(FileDownloadTest, AResumedReplyFromTheWrongByteStartsTheFileOver) {
  // Both with the size unknown and with it known, the reply's starting byte has to be checked.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{300'000}}) {
    SCOPED_TRACE(size);
    hub.clearRequests();
    fs::create_directories(partial.parent_path());
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << source.substr(0, 1000);
    // The partial file ends at 1000 but the reply will begin at 500. Appended, it would repeat 500
    // bytes.
    hub.setRangeStart(500);
    EXPECT_EQ(run(file(size), attempts({})), source.size());
    EXPECT_EQ(fileTextForDownload(partial), source);
    // The second request goes out although no retry delays were given, so starting over doesn't
    // count as a retry.
    EXPECT_EQ(rangesSent(), (std::vector<std::string>{"bytes=1000-", ""}));
    hub.setRangeStart(std::nullopt);
  }
}

// 416 names the server's size: a partial file of that size is whole, a longer
// one starts over, and a listing that promises more than the server has ends
// with what happened rather than "try again later".
TEST_F(FileDownloadTest, ARefusedRangeSaysWhatTheServerHas) {
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << source;
  EXPECT_EQ(run(file(0), attempts({})), source.size());  // the size unknown: the server has nothing more
  EXPECT_EQ(fileTextForDownload(partial), source);

  hub.clearRequests();
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << source << "stale tail";
  EXPECT_EQ(run(file(0), attempts({})), source.size());
  EXPECT_EQ(fileTextForDownload(partial), source);
  // The ten extra bytes make the file 300,010 long, which is past the server's end. The stale file
  // is dropped and fetched whole.
  EXPECT_EQ(rangesSent(), (std::vector<std::string>{"bytes=300010-", ""}));

  fs::remove(partial);
  try {
    // The first reply delivers 300,000 bytes, ten short of the promise. The next attempt asks for
    // the rest, and the refusal names 300,000 as the full size, so further tries are pointless.
    run(file(source.size() + 10), attempts(DownloadRetry::standardDelays()));
    ADD_FAILURE() << "a file the server cannot complete passed";
  } catch (const DownloadFailure& e) {
    EXPECT_EQ(e, DownloadFailure::smallerOnServer(source.size(), source.size() + 10));
    EXPECT_EQ(std::string(e.what()), "the file on the server is smaller than expected (300000 of 300010 bytes)");
  }
}

TEST_F(FileDownloadTest, OversizedAndCancelledTransfersStop) {
  try {
    // The hub sends 300,000 bytes for a file listed with 1000. Trying again would bring the same,
    // so one request is made although delays are available.
    run(file(1000), attempts(DownloadRetry::standardDelays()));
    ADD_FAILURE();
  } catch (const OrvaneCore::TransferError& e) {
    EXPECT_EQ(e, OrvaneCore::TransferError::oversized());
  }
  EXPECT_EQ(hub.requestCount(), 1u);

  // Cancelled during a wait: the wait ends at once.
  hub.setFault("/owner", {503, "busy"});
  auto handle = conc::spawn(pool, downloadFile(file(source.size()), partial, attempts({30s})));
  // Waiting for the timer makes sure the cancel arrives during the wait. The clock isn't advanced
  // here, so the 30 s can't run out and the cancel alone ends it.
  clock.waitForPendingTimers(1);
  handle.cancel();
  EXPECT_THROW(handle.get(), conc::CancellationError);
}
