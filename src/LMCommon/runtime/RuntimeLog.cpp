#include <LMCommon/runtime/RuntimeLog.hpp>

#include <cstdio>
#include <mutex>

namespace LMCommon {

namespace {
// The one installed sink is process-wide by nature: the host chooses where
// the runtime's records go.
std::mutex sinkMutex;
LogSink installedSink;

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "";
}
}  // namespace

LogSink setRuntimeLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex);
  std::swap(installedSink, sink);
  return sink;
}

void runtimeLog(LogLevel level, std::string_view category, std::string message) {
  LogRecord record{level, std::string(category), std::move(message)};
  LogSink sink;
  {
    std::lock_guard lock(sinkMutex);
    sink = installedSink;
  }
  if (sink) {
    sink(record);
    return;
  }
  std::fprintf(stderr, "[%s] %s: %s\n", levelName(level), record.category.c_str(), record.message.c_str());
}

}  // namespace LMCommon
