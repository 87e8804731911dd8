// The language-model runtime's log: records with a level and a category go to
// standard error, or to a sink that the host program (or a test) installs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace LMCommon {

enum class LogLevel { debug, info, warning, error };

struct LogRecord {
  LogLevel level;
  std::string category;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` (an empty one restores standard error) and returns the
// previous one. Records may arrive from any thread.
LogSink setRuntimeLogSink(LogSink sink);

void runtimeLog(LogLevel level, std::string_view category, std::string message);

}  // namespace LMCommon
