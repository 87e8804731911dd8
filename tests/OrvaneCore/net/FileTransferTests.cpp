/*
 * Runs FileTransfer::run against a real HTTP server on the loopback address and checks the bytes
 * on disk, the headers the server saw and the count or error that comes back. A test first sets up
 * the server or seeds the destination file, then starts the transfer through the fixture's
 * helpers, and last reads the file, the progress list and the recorded requests. Requests are
 * recorded on the server's side and progress on the transfer's side, so both lists are filled
 * under a mutex. The server's body, range mode and redirect target have no lock, so they are set
 * before the request that reads them.
 */
#include <OrvaneCore/net/FileTransfer.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Server.hpp>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace OrvaneCore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The i / 26 term shifts the pattern by one letter every 26 bytes, so pieces joined at a wrong
// offset show up. Byte 0 is 'a' and byte 26 is 'b'; byte 100 is 'b' too, since (700 + 3) % 26 is
// 1, so a resume at 100 that got the start of the body again would not compare equal.
std::string sampleBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held but does not make its folder, so callers create that first. The
// temporary stream closes at the end of the statement, which puts the bytes in the file before a
// transfer looks at its size.
void putFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// A file server on 127.0.0.1 that records what each request carried.
struct FileServer {
  // With ignore, "/file" answers 200 and the whole body even when the request asks for a range.
  enum class Ranges { honour, ignore };
  struct Seen {
    std::string path;
    std::optional<std::string> range, authorization, custom;
  };

  // The sizes in the tests lean on these 1000 bytes: 1000 is exact, 600 too small and 4000 too
  // large.
  std::string body = sampleBytes(1000);
  Ranges ranges = Ranges::honour;
  std::string redirectTarget;  // where "/elsewhere" sends the client
  // Guards seen alone, which handlers append to while a test may be reading it.
  std::mutex mutex;
  std::vector<Seen> seen;
  std::unique_ptr<http::Server> server;

  FileServer() {
    http::Router router;
    // Captures this, so the server object must stay where it is while routes can run. Each route
    // records before it builds its reply, so a request is in the list by the time the client has
    // the answer.
    auto record = [this](http::RequestContext& ctx) {
      std::lock_guard lock(mutex);
      seen.push_back({ctx.path, ctx.header("Range"), ctx.header("Authorization"), ctx.header("X-Custom")});
    };
    router.get("/file", [this, record](http::RequestContext& ctx) {
      record(ctx);
      auto range = ctx.header("Range");
      if (!range || ranges == Ranges::ignore) return http::Response::text(200, body, "application/octet-stream");
      // Skips the six characters of "bytes=" and lets stoul stop at the dash, so "bytes=100-"
      // gives 100. An end offset after the dash would be ignored.
      std::size_t from = std::stoul(range->substr(6));
      // An offset equal to the size is refused as well: "bytes=1000-" on 1000 bytes leaves nothing
      // to send.
      if (from >= body.size()) return http::Response::text(416, "", "text/plain");
      auto reply = http::Response::text(206, body.substr(from), "application/octet-stream");
      // The last position is inclusive, hence the minus one: from 100 this reads "bytes
      // 100-999/1000".
      reply.headers.set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                             std::to_string(body.size()));
      return reply;
    });
    router.get("/status/:code", [record](http::RequestContext& ctx) {
      record(ctx);
      return http::Response::text(static_cast<unsigned>(std::stoul(ctx.param("code"))), "no", "text/plain");
    });
    router.get("/here", [record](http::RequestContext& ctx) {
      record(ctx);
      http::Response reply = http::Response::text(302, "", "text/plain");
      // A relative target keeps the redirect on the same scheme, host and port.
      reply.headers.set("Location", "/file");
      return reply;
    });
    router.get("/elsewhere", [this, record](http::RequestContext& ctx) {
      record(ctx);
      http::Response reply = http::Response::text(307, "", "text/plain");
      // Read when the request comes in, so a test can set the target after the server has started.
      reply.headers.set("Location", redirectTarget);
      return reply;
    });
    // 100 bytes at once, then one byte every 20 ms until the client goes.
    router.get("/trickle", [record](http::RequestContext& ctx) {
      record(ctx);
      return http::Response::streamed(200, "application/octet-stream", [](http::BodyWriter& writer) {
        // A write that returns false ends the stream at once.
        if (!writer.write(std::string(100, 'x'))) return;
        // The cap of 500 turns ends the stream after some ten seconds even if the client stays,
        // and limits it to 600 bytes in total.
        for (int i = 0; i < 500 && !writer.cancelled(); ++i) {
          std::this_thread::sleep_for(20ms);
          if (!writer.write("y")) return;
        }
      });
    });
    // The router is moved into the server, so every route has to be added above.
    server = std::make_unique<http::Server>(std::move(router));
    server->start();
  }
  // Stops the server while the body, the mutex and the list still exist, because the handlers
  // reach them through this.
  ~FileServer() { server->stop(0ms); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
  // Returns a copy made under the lock, so the caller can index it freely; each call is a fresh
  // snapshot.
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Gives each test its own server, scratch folder and empty progress list. Member order matters:
// folder is initialised from scratch_, so scratch_ has to be declared before it.
class FileTransferTest : public ::testing::Test {
 protected:
  TestSupport::TempDirectory scratch_;
  fs::path folder = scratch_.path();
  fs::path destination;
  FileServer server;
  std::mutex progressMutex;
  std::vector<std::uint64_t> progress;

  // The "nested" folder does not exist yet, so a plain transfer has to create it. Tests that seed
  // a partial file create it themselves.
  void SetUp() override { destination = folder / "nested" / "model.bin"; }

  // The callback runs on the transfer's side, hence the lock. Tests read the list without it, but
  // only after run has returned.
  FileTransfer::Progress recorder() {
    return [this](std::uint64_t bytes) {
      std::lock_guard lock(progressMutex);
      progress.push_back(bytes);
    };
  }

  // Turns the asynchronous transfer into a blocking call: one worker runs it, and get() waits for
  // the byte count or rethrows the transfer's exception. An expected size of 0 stands for a size
  // that is not known.
  std::uint64_t run(const std::string& url, std::uint64_t expected, FileTransfer::Headers headers = {}) {
    conc::ThreadPool pool(1);
    return conc::spawn(pool, FileTransfer::run(url, destination, expected, std::move(headers), {}, recorder())).get();
  }

  // The error `run` ends with; fails the test when it ends without one.
  TransferError failure(const std::string& url, std::uint64_t expected) {
    // Only TransferError is caught; another exception leaves this helper and fails the test under
    // its own type.
    try {
      run(url, expected);
    } catch (const TransferError& error) {
      return error;
    }
    // ADD_FAILURE records the failure but does not return, so a placeholder error follows to
    // satisfy the return type.
    ADD_FAILURE() << "the transfer did not fail with a TransferError";
    return TransferError::io("none");
  }
};

TEST_F(FileTransferTest, DownloadsIntoANewFolderReportingGrowingProgress) {
  EXPECT_EQ(run(server.url("/file"), 1000), 1000u);
  EXPECT_EQ(contents(destination), server.body);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1000u);
  // With no file on disk there is nothing to resume, so no Range header is sent.
  EXPECT_FALSE(server.requests().at(0).range);
}

// When the file already has the expected size, the count comes from disk alone, with no request
// and no progress call.
TEST_F(FileTransferTest, CompleteFileIsAnsweredWithoutARequest) {
  fs::create_directories(destination.parent_path());
  putFile(destination, server.body);
  EXPECT_EQ(run(server.url("/file"), 1000), 1000u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(FileTransferTest, PartialFileResumesFromItsEndOn206) {
  // Seeds the first 100 of 1000 bytes, so the server sends the other 900 and they must be appended
  // after the seed.
  fs::create_directories(destination.parent_path());
  putFile(destination, server.body.substr(0, 100));
  // An extra "Range" header of the caller's gives way to the resume offset.
  EXPECT_EQ(run(server.url("/file"), 1000, {{"range", "bytes=0-"}}), 1000u);
  EXPECT_EQ(contents(destination), server.body);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "bytes=100-");
  // Stops here on an empty list, since front() and back() below need at least one element.
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front(), 100u);  // the resumed part counts from the first chunk on
  EXPECT_EQ(progress.back(), 1000u);
}

TEST_F(FileTransferTest, ServerThatIgnoresTheRangeRestartsTheFileOn200) {
  server.ranges = FileServer::Ranges::ignore;
  fs::create_directories(destination.parent_path());
  // The body holds only lower-case letters, so one 'Z' left over from the old file would break the
  // comparison.
  putFile(destination, std::string(100, 'Z'));
  EXPECT_EQ(run(server.url("/file"), 1000), 1000u);
  EXPECT_EQ(server.requests().at(0).range, "bytes=100-");
  EXPECT_EQ(contents(destination), server.body);
  // After a restart the old bytes no longer count. If they did, a body arriving in one chunk would
  // report 100 + 1000 = 1100.
  EXPECT_LE(progress.front(), 1000u);
}

TEST_F(FileTransferTest, LongerFileThanExpectedIsDownloadedWholeWithoutARange) {
  fs::create_directories(destination.parent_path());
  // 1500 bytes cannot be the start of a 1000-byte file, so the transfer starts afresh and must
  // also cut off the old tail.
  putFile(destination, std::string(1500, 'Z'));
  EXPECT_EQ(run(server.url("/file"), 1000), 1000u);
  EXPECT_FALSE(server.requests().at(0).range);
  EXPECT_EQ(contents(destination), server.body);
}

TEST_F(FileTransferTest, UnknownSizeWithACompleteFileMeets416AndKeepsTheFile) {
  fs::create_directories(destination.parent_path());
  putFile(destination, server.body);
  // Without an expected size the transfer cannot tell that the file is complete. It asks from byte
  // 1000 on, and the 416 becomes an error that carries that offset while the file stays untouched.
  EXPECT_EQ(failure(server.url("/file"), 0), TransferError::rangeNotSatisfiable(1000, std::nullopt));
  EXPECT_EQ(server.requests().at(0).range, "bytes=1000-");
  EXPECT_EQ(contents(destination), server.body);
}

TEST_F(FileTransferTest, UnknownSizeTakesWhatTheServerSends) {
  EXPECT_EQ(run(server.url("/file"), 0), 1000u);
  EXPECT_EQ(contents(destination), server.body);
}

// A body that ends early is not an error here: 1000 of 4000 expected bytes return normally, so a
// caller has to compare the count itself.
TEST_F(FileTransferTest, ShortTransferGivesTheSmallerCount) { EXPECT_EQ(run(server.url("/file"), 4000), 1000u); }

TEST_F(FileTransferTest, MoreBytesThanExpectedEndTheTransferWithoutWritingThem) {
  EXPECT_EQ(failure(server.url("/file"), 600), TransferError::oversized());
  // How much is kept depends on how the body was split into chunks, and it may be nothing. What is
  // there must be a clean prefix of the body and within the 600 bytes.
  auto kept = contents(destination);
  EXPECT_LE(kept.size(), 600u);
  EXPECT_EQ(kept, server.body.substr(0, kept.size()));
}

TEST_F(FileTransferTest, UnacceptedStatusesAreHTTPFailuresNotCancellations) {
  // 204 belongs to the 2xx class, yet it is a failure here like the 4xx and 5xx codes.
  for (int status : {404, 403, 500, 204}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(failure(server.url("/status/" + std::to_string(status)), 0), TransferError::http(status));
  }
}

TEST_F(FileTransferTest, CredentialsFollowRedirectsOnlyWithinTheirOrigin) {
  // Two servers on 127.0.0.1: another port is another origin.
  FileServer other;
  // Points the redirect at the second server, which must receive the custom header but not the
  // Authorization one.
  server.redirectTarget = other.url("/file");
  FileTransfer::Headers headers{{"Authorization", "Bearer hf_secret"}, {"X-Custom", "kept"}};

  EXPECT_EQ(run(server.url("/elsewhere"), 1000, headers), 1000u);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].authorization);
  EXPECT_EQ(other.requests()[0].custom, "kept");
  EXPECT_EQ(server.requests().at(0).authorization, "Bearer hf_secret");

  // Without this the finished 1000-byte file would be accepted from disk and no request would be
  // made.
  fs::remove(destination);
  EXPECT_EQ(run(server.url("/here"), 1000, headers), 1000u);
  auto seen = server.requests();
  // The first server has now seen "/elsewhere" from the first run, then "/here" and "/file" from
  // this one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/file");
  EXPECT_EQ(seen[2].authorization, "Bearer hf_secret");
  EXPECT_EQ(contents(destination), server.body);

  // The same server by another host name, same port: another origin too.
  FileServer third;
  // Both names reach the same machine and port, so only the host text differs. That alone must be
  // enough to drop the credentials.
  third.redirectTarget = "http://localhost:" + std::to_string(third.server->port()) + "/file";
  fs::remove(destination);
  EXPECT_EQ(run(third.url("/elsewhere"), 1000, headers), 1000u);
  seen = third.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer hf_secret");
  EXPECT_EQ(seen[1].path, "/file");
  EXPECT_FALSE(seen[1].authorization);
  EXPECT_EQ(seen[1].custom, "kept");
}

TEST_F(FileTransferTest, CancellingTheAwaitingTaskStopsAndKeepsThePartialFile) {
  conc::ThreadPool pool(1);
  std::mutex mutex;
  std::condition_variable arrived;
  std::uint64_t latest = 0;
  auto handle =
      conc::spawn(pool, FileTransfer::run(server.url("/trickle"), destination, 0, {}, {}, [&](std::uint64_t bytes) {
                    std::lock_guard lock(mutex);
                    latest = bytes;
                    arrived.notify_all();
                  }));
  {
    std::unique_lock lock(mutex);
    // Waits until at least the first 100 bytes are reported, so there is a partial file to keep.
    // The predicate covers a report that came before the wait began, and the time limit stops a
    // stalled transfer from hanging the test.
    ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return latest >= 100; }));
  }
  handle.cancel();
  EXPECT_THROW(handle.get(), conc::CancellationError);
  EXPECT_GE(fs::file_size(destination), 100u);
  // The full stream is 100 + 500 = 600 bytes, so a smaller file shows that cancelling cut it
  // short.
  EXPECT_LT(fs::file_size(destination), 600u);
}

TEST_F(FileTransferTest, TaskCancelledBeforeItStartsSendsNothing) {
  conc::ThreadPool pool(1);
  conc::CancellationToken parent;
  // The token is cancelled before the task is spawned under it, so the transfer must end before it
  // contacts the server.
  parent.cancel();
  auto handle = conc::spawn(pool, FileTransfer::run(server.url("/file"), destination, 1000), parent);
  EXPECT_THROW(handle.get(), conc::CancellationError);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileTransferTest, ServerThatIsGoneIsANetworkFailure) {
  std::string url;
  {
    // Lives only long enough to lend its port. Once the scope ends nothing listens there, and the
    // connection is refused.
    FileServer gone;
    url = gone.url("/file");
  }
  auto error = failure(url, 1000);
  EXPECT_EQ(error.kind(), TransferError::Case::network);
  EXPECT_EQ(error.code(), CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(error.description().empty());
}

TEST_F(FileTransferTest, FileErrorsBeforeAndDuringTheTransfer) {
  // The folder cannot be made: the file system's own error.
  fs::create_directories(folder);
  // A regular file stands where a folder is needed. This error is not a TransferError, so the test
  // below calls run directly and not the failure helper.
  putFile(folder / "plain", "x");
  destination = folder / "plain" / "model.bin";
  EXPECT_THROW(run(server.url("/file"), 1000), fs::filesystem_error);
  EXPECT_TRUE(server.requests().empty());

  // The destination cannot be opened for writing once the answer is in.
  destination = folder / "a-folder";
  // The destination is itself a folder, so it cannot be opened as a file. This time the error is
  // wrapped as an io case.
  fs::create_directories(destination);
  auto error = failure(server.url("/file"), 0);
  EXPECT_EQ(error.kind(), TransferError::Case::io);
  EXPECT_FALSE(error.description().empty());
}

}  // namespace
}  // namespace OrvaneCore
