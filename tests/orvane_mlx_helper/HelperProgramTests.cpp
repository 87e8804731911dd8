// The helper program started as a child process: the real executable for
// what needs no scripted model (--version, --help, option errors, a refused
// model folder), and the same entry linked with a scripted runtime for
// serving, loading, the log and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <future>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "MLXHelperCore/HelperOptions.hpp"
#include "MLXHelperCore/ModelRuntime.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using testing::HasSubstr;
using testing::Not;
using TestSupport::TempDirectory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string realHelper = ORVANE_HELPER_PROGRAM;
const std::string scriptedHelper = ORVANE_SCRIPTED_HELPER_PROGRAM;
// The rejected-options test compares standard error with this text in full, so a helper option
// that is added, renamed or moved has to change here too.
const std::string usageText =
    "Usage: orvane-mlx-helper [--model <model>] [--context <context>] [--host <host>] [--port <port>] "
    "[--alias <alias>] [--log-file <log-file>] [--prompt-cache-dir <prompt-cache-dir>] "
    "[--prompt-cache-max-mb <prompt-cache-max-mb>] [--draft-model <draft-model>] [--draft-tokens <draft-tokens>] "
    "[--embeddings] [--version]\n"
    "  See 'orvane-mlx-helper --help' for more information.\n";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on disk before the next step. The parent folder must exist already, because a failed
// open is not reported.
void touch(const fs::path& file, const std::string& text = "") { std::ofstream(file) << text; }

// True when `text` is `before`, a number of seconds with one decimal, then
// `after` (in place of a regular-expression matcher, which hangs under the
// sanitizers).
bool withSeconds(const std::string& text, const std::string& before, const std::string& after) {
  // The 3 is the length of the shortest number accepted, such as "0.4". It keeps `before` and
  // `after` from overlapping in `text`, and gives `seconds` enough characters for the indexing
  // below.
  if (text.size() < before.size() + after.size() + 3 || !text.starts_with(before) || !text.ends_with(after))
    return false;
  auto seconds = text.substr(before.size(), text.size() - before.size() - after.size());
  // The first dot must be the second-to-last character. "12.3" passes with its dot at index 2 of
  // 4; "12.34" fails because index 3 holds a digit, and "1.2.3" fails because its first dot is at
  // index 1, not 3.
  return seconds[seconds.size() - 2] == '.' && seconds.front() != '.' &&
         seconds.find_first_not_of("0123456789.") == std::string::npos && seconds.find('.') == seconds.size() - 2;
}

const std::string linePrefix = "orvane-mlx-helper: ";

// A scripted helper on a free port over a model folder in a temporary folder.
class RunningHelper : public ::testing::Test {
 protected:
  // The model folder starts out empty. Tests steer the scripted runtime by putting marker files in
  // it, those that shape the load before start() is called.
  void SetUp() override { fs::create_directories(model); }

  // Takes a new port on each call and puts `extra` after the standard arguments. A second call
  // destroys the previous ChildProcess before making the new one, so anything needed from the
  // first run's output must be copied out beforehand.
  void start(std::vector<std::string> extra = {}) {
    port = HelperTests::freePort();
    std::vector<std::string> arguments{"--model", model.string(), "--port", std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    child.emplace(scriptedHelper, arguments);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Gives nullopt when the request itself fails, as it does while nothing listens on the port yet.
  // An error status such as 503 still comes back as a response.
  std::optional<http::ClientResponse> get(const std::string& path) {
    try {
      http::Client client;
      http::ClientRequest request;
      request.url = url(path);
      request.timeout = 10s;
      return client.send(request);
    } catch (const http::ClientError&) {
      return std::nullopt;
    }
  }

  // Unlike get(), lets a ClientError through so that it fails the test. Call it once the server is
  // known to answer.
  http::ClientResponse post(const std::string& path, const std::string& body) {
    http::Client client;
    http::ClientRequest request;
    request.method = "POST";
    request.url = url(path);
    request.body = body;
    request.timeout = 10s;
    request.headers.set("Content-Type", "application/json");
    return client.send(request);
  }

  // The health reply once the server answers at all.
  http::ClientResponse health() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Any status ends the wait, 503 included, which is how tests catch the helper while it is
      // still loading.
      if (auto r = get("/health")) return *r;
      // Throws because the ASSERT macros can only be used in functions that return void.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the helper never answered");
      std::this_thread::sleep_for(10ms);
    }
  }

  // The health route answers 503 during the load and 200 after it. A failed ASSERT leaves only
  // this function, so the calling test still goes on to its next line.
  void waitUntilReady() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (health().status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(10ms);
    }
  }

  // The whole first log line with its line break. The default of 4096 is the context the helper
  // reports when no --context is given.
  std::string startLine(std::int64_t context = 4096) const {
    return linePrefix + "version 3.32.3+9, loading " + model.string() + " (context " + std::to_string(context) + ")\n";
  }

  // The order of these members matters: `model` is built from `dir`, and `child` comes last so
  // that it is destroyed first, while the folder still exists.
  TempDirectory dir;
  // The last two folder names form the model id that /v1/models reports, "org/Tiny-Model".
  fs::path model = dir.path() / "org" / "Tiny-Model";
  std::uint16_t port = 0;
  std::optional<ChildProcess> child;
};

}  // namespace

TEST(HelperProgram, VersionPrintsOneLineOfJSONAndStartsNothing) {
  TempDirectory dir;
  auto logFile = dir.path() / "logs" / "helper.log";
  // A context of 1 is below the minimum of 256 and there is no --model, so exit status 0 shows
  // that --version is handled before the options are checked.
  ChildProcess child(realHelper, {"--log-file", logFile.string(), "--version", "--context", "1"});
  ASSERT_EQ(child.wait(), 0);
  auto out = child.standardOutput();
  ASSERT_FALSE(out.empty());
  // The first line break being the last character means there is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto info = MLXHelperCore::VersionInfo::decode(out);
  EXPECT_EQ(info.version, "3.32.3+9");
  EXPECT_EQ(info.engineAPI, 1);
  EXPECT_EQ(info.runtimeVersion, "3.32.3");
  EXPECT_TRUE(std::is_sorted(info.modelTypes.begin(), info.modelTypes.end()));
  // Only a subset is required, so new model types can be added without touching this test. The
  // capabilities below are compared exactly, order included.
  EXPECT_THAT(info.modelTypes, testing::IsSupersetOf({"acereason", "bert", "llama", "mistral", "nomic_bert", "qwen2",
                                                      "qwen2_5_vl", "qwen2_vl", "qwen3"}));
  EXPECT_EQ(info.capabilities,
            (std::vector<std::string>{"tools", "vision", "json_schema", "completions", "tokenize", "prompt_cache_dir",
                                      "sampling", "embeddings", "draft_model", "prompt_progress"}));
  // Decoding would accept any key order or spacing, so the raw text is checked too: compact JSON
  // with its keys in alphabetical order.
  EXPECT_TRUE(out.starts_with(R"({"capabilities":["tools",)")) << out;
  EXPECT_THAT(out, HasSubstr(R"("engine_api":1,"lm_runtime_version":"3.32.3","model_types":[)"));
  EXPECT_EQ(child.standardError(), "");
  // The test never creates the "logs" folder, so its absence shows that --version leaves the log
  // file unopened.
  EXPECT_FALSE(fs::exists(logFile.parent_path()));
}

TEST(HelperProgram, HelpGoesToStandardOutputAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    // The port value alone would be refused with status 64; help wins even though it comes after
    // it.
    ChildProcess child(realHelper, {"--port", "nonsense", flag});
    ASSERT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.standardOutput().starts_with(
        "OVERVIEW: Serves an MLX model over the Orvane Engine API.\n\nUSAGE: orvane-mlx-helper [--model <model>]"))
        << child.standardOutput();
    EXPECT_THAT(child.standardOutput(),
                HasSubstr("  --embeddings              Load an embedding model and serve /v1/embeddings\n"
                          "                            instead of completions.\n"));
    EXPECT_EQ(child.standardError(), "");
  }
}

TEST(HelperProgram, RejectedOptionsExitWith64AndTheMessageAndUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The paths need not exist, as options are refused before a model folder is looked at. The
  // second case has two bad values, a context of 10 and a port above 65535, and expects only the
  // context message, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {{}, "--model is required"},
      {{"--model", "/m", "--context", "10", "--port", "70000"}, "--context must be at least 256"},
      {{"--model", "/m", "--draft-model", "/d", "--embeddings"}, "--draft-model cannot be used with --embeddings"},
      {{"--model", "/m", "--port", "http"}, "The value 'http' is invalid for '--port <port>'"},
      {{"--model", "/m", "--modle", "/m"}, "Unknown option '--modle'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ChildProcess child(realHelper, c.arguments);
    ASSERT_EQ(child.wait(), 64);
    EXPECT_EQ(child.standardError(), "Error: " + c.message + "\n" + usageText);
    EXPECT_EQ(child.standardOutput(), "");
  }
}

TEST(HelperProgram, TheRealProgramServesThenRefusesAFolderWithoutConfigJSONWithStatus1) {
  TempDirectory dir;
  ChildProcess child(realHelper, {"--model", dir.path().string(), "--port", std::to_string(HelperTests::freePort())});
  ASSERT_EQ(child.wait(), 1);
  // The start line comes before the folder is examined, so a failed load still leaves both lines,
  // in this order.
  EXPECT_EQ(child.standardError(),
            linePrefix + "version 3.32.3+9, loading " + dir.path().string() + " (context 4096)\n" + linePrefix +
                "error: failed to load model: Missing config.json in " + dir.path().string() + "\n");
}

TEST_F(RunningHelper, ServesWhileLoadingLogsTheLoadAndStopsCleanlyOnSIGTERM) {
  // Holds the scripted load until a file named "release" appears, so the 503 checks below do not
  // race against a fast load.
  touch(model / "wait-for-release");
  start({"--context", "2048"});
  auto loading = health();
  EXPECT_EQ(loading.status, 503);
  EXPECT_EQ(loading.body, R"({"status":"loading"})");
  EXPECT_EQ(loading.header("Server"), "orvane-mlx-helper");
  EXPECT_TRUE(loading.header("Date"));
  EXPECT_THAT(get("/v1/models")->body, HasSubstr(R"("id":"org/Tiny-Model")"));

  touch(model / "release");
  waitUntilReady();
  auto reply = post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["choices"][0]["message"]["content"], "Hello");

  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0);
  auto err = child->standardError();
  ASSERT_TRUE(err.starts_with(startLine(2048))) << err;
  // What follows the start line must match the loaded line to its end, so any extra line, such as
  // one about the signal, would fail the test.
  auto loaded = err.substr(startLine(2048).size());
  EXPECT_TRUE(withSeconds(loaded, "orvane-mlx-helper: model loaded in ", " s\n")) << err;
}

TEST_F(RunningHelper, ASignalWhileLoadingEndsTheProcessQuietlyWithStatus0) {
  touch(model / "load-hangs");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    start();
    // Waiting for this reply makes sure the signal arrives with the server up and the load still
    // running.
    EXPECT_EQ(health().status, 503);
    child->signal(signal);
    ASSERT_EQ(child->wait(), 0);
    // The log is the start line alone: an interrupted load is reported neither as loaded nor as
    // failed.
    EXPECT_EQ(child->standardError(), startLine());
  }
}

TEST_F(RunningHelper, AFailedLoadEndsTheProcessWithStatus1AfterServing) {
  touch(model / "wait-for-release");
  // The text of this file becomes the reason in the error line. Both markers must be in place
  // before start(), and "release" comes only after the 503, so the failure falls after serving has
  // begun.
  touch(model / "load-error", "config.json has no model_type");
  start();
  EXPECT_EQ(health().status, 503);
  touch(model / "release");
  ASSERT_EQ(child->wait(), 1);
  EXPECT_EQ(child->standardError(),
            startLine() + linePrefix + "error: failed to load model: config.json has no model_type\n");
}

TEST_F(RunningHelper, TheShutdownRouteLogsAndEndsTheProcessWithStatus0) {
  start();
  waitUntilReady();
  auto reply = post("/orvane/shutdown", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"shutting_down"})");
  ASSERT_EQ(child->wait(), 0);
  // Only the end is compared, because the loaded line before it holds a time that varies.
  EXPECT_THAT(child->standardError(), testing::EndsWith(linePrefix + "shutdown requested\n"));
}

TEST_F(RunningHelper, ASignalDuringAStreamEndsItWithinTheGraceTime) {
  // The scripted reply never finishes by itself, so only the signal can end the stream.
  touch(model / "endless");
  start();
  waitUntilReady();
  std::promise<void> firstEvent;
  // The stream is read on its own thread, leaving the test free to signal the helper in the middle
  // of it.
  auto stream = std::async(std::launch::async, [&] {
    http::Client client;
    http::ClientRequest request;
    request.method = "POST";
    request.url = url("/v1/chat/completions");
    request.body = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
    bool first = true;
    std::vector<std::string> lines;
    // The cut connection may surface as a ClientError; the lines gathered until then are still
    // returned.
    try {
      client.streamLines(request, [&](const http::ClientResponse&, std::string_view line) {
        lines.emplace_back(line);
        // The flag lets the promise be set once only, since a second set_value would throw.
        if (first && line.starts_with("data: ")) {
          first = false;
          firstEvent.set_value();
        }
        return true;
      });
    } catch (const http::ClientError&) {}
    return lines;
  });
  // An event has to arrive first, or the signal might come before the stream has begun.
  ASSERT_EQ(firstEvent.get_future().wait_for(20s), std::future_status::ready);
  auto signalled = std::chrono::steady_clock::now();
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0);
  // The stream is cut short once the grace time has passed.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
  auto lines = stream.get();
  // The closing marker belongs to a reply that ran to its end, so it must be missing from one that
  // was cut.
  EXPECT_THAT(lines, Not(testing::Contains("data: [DONE]")));
}

TEST_F(RunningHelper, TheLogFileGetsTheSameLinesAfterWhatItHeld) {
  // Neither "new" nor "folder" exists, so the helper has to create the whole path to its log.
  auto logFile = dir.path() / "new" / "folder" / "helper.log";
  auto cache = dir.path() / "cache";
  // The context of 300 shows up twice in the log: in the start line and as "300 tokens" in the
  // loaded line.
  start({"--embeddings", "--context", "300", "--prompt-cache-dir", cache.string(), "--prompt-cache-max-mb", "64",
         "--log-file", logFile.string()});
  waitUntilReady();
  auto embedded = post("/v1/embeddings", R"({"input":"a"})");
  EXPECT_EQ(embedded.status, 200) << embedded.body;
  child->signal(SIGINT);
  ASSERT_EQ(child->wait(), 0);

  auto err = child->standardError();
  auto expectedStart = startLine(300) + linePrefix + "prompt cache: " + cache.string() + " (max 64 MB)\n";
  ASSERT_TRUE(err.starts_with(expectedStart)) << err;
  EXPECT_TRUE(withSeconds(err.substr(expectedStart.size()), "orvane-mlx-helper: embedding model loaded in ",
                          " s (mean pooling, 300 tokens)\n"))
      << err;
  EXPECT_EQ(contents(logFile), err);

  // A second run appends to what the file holds.
  start({"--log-file", logFile.string()});
  waitUntilReady();
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0);
  // `err` still holds the first run's output, although start() has replaced the child it came
  // from.
  EXPECT_EQ(contents(logFile), err + child->standardError());
}

TEST_F(RunningHelper, APortInUseEndsTheProcessWithStatus1AfterTheStartLine) {
  // The port stays zero in `addr`, so the system picks a free one; getsockname then reads back
  // which it was. The socket keeps listening until the helper has exited.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &length);
  // Started directly, because start() would choose a free port instead of the blocked one.
  ChildProcess busy(scriptedHelper, {"--model", model.string(), "--port", std::to_string(ntohs(addr.sin_port))});
  EXPECT_EQ(busy.wait(), 1);
  ::close(blocker);
  auto err = busy.standardError();
  ASSERT_TRUE(err.starts_with(startLine() + "Error: ")) << err;
  EXPECT_THAT(err, HasSubstr("in use"));
  EXPECT_EQ(err.back(), '\n');
}

TEST(HelperProgram, TheMemoryCacheLimitIsASixteenthBetween512MiBAnd2GiB) {
  constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  struct Case {
    std::uint64_t memory, limit;
  };
  // A sixteenth of 4 GiB is 256 MiB, raised to 512 MiB; 24 GiB gives 1536 MiB unchanged; 64 GiB
  // gives 4 GiB, cut to 2 GiB. The 8 and 32 GiB cases land exactly on the two bounds, and zero
  // memory gets the lower one.
  for (auto c : std::vector<Case>{{0, 512 * MiB},
                                  {4 * GiB, 512 * MiB},
                                  {8 * GiB, 512 * MiB},
                                  {16 * GiB, 1 * GiB},
                                  {24 * GiB, 1536 * MiB},
                                  {32 * GiB, 2 * GiB},
                                  {64 * GiB, 2 * GiB}}) {
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(MLXHelperCore::memoryCacheLimit(c.memory), c.limit);
  }
}
