/*
 * Carries the helper process from its arguments to its exit status. runProgram blocks the shutdown
 * signals, parses the options and calls run, which starts the HTTP server, then a Loader thread,
 * and then waits for a signal on the calling thread. Server and loader meet in a shared
 * HelperState that the loader marks ready. Threads started after the blocking inherit the mask,
 * which leaves the signals pending for sigwait.
 */
#include "orvane_mlx_helper/OrvaneMLXHelper.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <http/Server.hpp>

#include "MLXHelperCore/HelperLog.hpp"
#include "MLXHelperCore/HelperRouter.hpp"
#include "MLXHelperCore/HelperState.hpp"

namespace orvane_mlx_helper {

using namespace MLXHelperCore;

namespace {

// Used both for blocking and for sigwait, so the two sets cannot drift apart. A signal that was
// waited for but not blocked could end the process by its default action.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// sysconf gives -1 for a value it cannot tell, and then the result is 0. Both factors are widened
// before multiplying: 4194304 pages of 4096 bytes make 17179869184, which does not fit in 32 bits.
std::uint64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// Longer text is cut to 255 characters, since snprintf keeps the last byte for the terminator.
std::string formatted(const char* format, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

void writeStandardOutput(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so that a reader on a pipe need not wait for the buffer to fill.
  std::fflush(stdout);
}

// Loads the model on its own thread and hands it to the state. A failure ends
// the process at once; a cancelled load ends quietly.
class Loader {
 public:
  Loader(ModelRuntime& runtime, std::shared_ptr<HelperState> state, const HelperOptions& options)
      : done_(std::make_shared<std::atomic<bool>>(false)) {
    ModelLoadRequest request;
    // Needs a model folder in the options; run() checks for one before it builds a Loader.
    request.modelDirectory = *options.modelURL();
    request.contextLength = options.context;
    request.modelID = options.resolvedAlias();
    request.promptCacheStore = options.promptCacheStore();
    request.draftModel = options.draftModelURL();
    request.draftTokens = options.draftTokens;
    // The thread holds its own copies of the state pointer, request, token and done flag, so it
    // can outlive the Loader once detached. Only the runtime is captured by reference and has to
    // outlive the thread.
    thread_ = std::thread([&runtime, state, request, embeddings = options.embeddings, token = token_, done = done_] {
      load(runtime, *state, request, embeddings, token);
      *done = true;
    });
  }

  // Cancels the load without waiting for it: true when it has already ended.
  bool cancel() {
    // One call is needed before the Loader is destroyed, because destroying a joinable std::thread
    // terminates the process. A second call would throw at join or detach.
    token_.cancel();
    // The flag is set by the last statement of the thread's body, so this join has next to nothing
    // to wait for.
    if (*done_) {
      thread_.join();
      return true;
    }
    thread_.detach();
    return false;
  }

 private:
  static void load(ModelRuntime& runtime, HelperState& state, const ModelLoadRequest& request, bool embeddings,
                   const conc::CancellationToken& token) {
    auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    try {
      if (embeddings) {
        auto loaded = runtime.loadEmbedder(request.modelDirectory, request.contextLength, token);
        state.setReady(loaded.embedder);
        MLXHelperCore::log(formatted("embedding model loaded in %.1f s (%s pooling, %lld tokens)", seconds(),
                                     loaded.pooling.c_str(), static_cast<long long>(loaded.tokenLimit)));
      } else {
        auto backend = runtime.loadBackend(request, token);
        state.setReady(backend);
        MLXHelperCore::log(formatted("model loaded in %.1f s", seconds()));
      }
    } catch (const conc::CancellationError&) {
    } catch (...) {
      MLXHelperCore::log("error: failed to load model: " + describe(std::current_exception()));
      // _Exit flushes no streams and runs no destructors or exit handlers, so standard output is
      // flushed by hand first.
      std::fflush(stdout);
      std::_Exit(failure);
    }
  }

  conc::CancellationToken token_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

}  // namespace

void OrvaneMLXHelper::run(ModelRuntime& runtime) {
  if (options.printVersion) {
    VersionInfo info{runtime.helperVersion(), engineAPIVersion, runtime.runtimeVersion(), runtime.modelTypes(),
                     runtime.capabilities()};
    writeStandardOutput(info.json() + "\n");
    return;
  }
  if (options.logFile) MLXHelperCore::log.open(*options.logFile);
  auto modelURL = options.modelURL();
  // Comes after the version branch, so that asking for the version needs no model folder.
  if (!modelURL) throw OptionError("--model is required");

  auto state = std::make_shared<HelperState>();
  HelperConfiguration configuration;
  configuration.alias = options.resolvedAlias();
  configuration.contextLength = options.context;
  configuration.created = static_cast<std::int64_t>(std::time(nullptr));
  configuration.host = options.host;
  configuration.shutdown = [] {
    MLXHelperCore::log("shutdown requested");
    // To the process, not this thread: the signal is blocked here and
    // waited for on the main thread.
    ::kill(::getpid(), SIGTERM);
  };

  http::ServerConfig serverConfig;
  serverConfig.host = options.host;
  serverConfig.port = static_cast<std::uint16_t>(options.port);
  serverConfig.serverName = std::string(commandName);
  serverConfig.maxBodyBytes = maxRequestBodyBytes;
  http::Server server(HelperRouter::make(state, configuration), serverConfig);

  auto store = options.promptCacheStore();
  runtime.configureMemory(physicalMemory());
  MLXHelperCore::log("version " + runtime.helperVersion() + ", loading " + modelURL->string() + " (context " +
                     std::to_string(options.context) + ")");
  if (store)
    MLXHelperCore::log("prompt cache: " + store->directory().string() + " (max " +
                       std::to_string(store->maxBytes() >> 20) + " MB)");

  // Listening first, so that health answers "loading" while the model loads.
  server.start();
  Loader loader(runtime, state, options);

  auto signals = shutdownSignals();
  int received = 0;
  // sigwait returns an error number rather than setting errno; the loop repeats until a signal has
  // really been taken.
  while (sigwait(&signals, &received) != 0) {}
  server.stop(shutdownGrace);
  if (!loader.cancel()) {
    // A cancelled load may take a while to wind down; the process does not
    // wait for it.
    std::fflush(stdout);
    // Leaves without unwinding, since the detached thread may still be using the runtime that the
    // caller owns.
    std::_Exit(success);
  }
}

int runProgram(const std::vector<std::string>& arguments, ModelRuntime& runtime) {
  auto signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client or a log reader that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto usageError_ = [](const std::string& message) {
    std::string text = "Error: " + message + "\n" + HelperCommandLine::usage(commandName);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return usageError;
  };
  OrvaneMLXHelper helper;
  try {
    auto commandLine = HelperCommandLine::parse(arguments);
    if (commandLine.showHelp) {
      writeStandardOutput(HelperCommandLine::help(commandName, abstract));
      return success;
    }
    commandLine.options.validate();
    helper.options = commandLine.options;
  } catch (const OptionError& e) {
    return usageError_(e.what());
  }
  try {
    helper.run(runtime);
  } catch (const OptionError& e) {
    // An option error found only while running, such as a missing model folder, still prints the
    // usage and gives 64; other standard exceptions give 1.
    return usageError_(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return failure;
  }
  return success;
}

}  // namespace orvane_mlx_helper
