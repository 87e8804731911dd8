// The application's log: lines of subsystem "com.brisvale.orvane", one
// category per component, with a level, written to standard error and to
// "orvane.log" in the logs folder, which is rotated by size. The recent log
// can be read back for the diagnostics export.
#pragma once

#include <sys/Folders.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

enum class LogLevel { debug, info, notice, error, fault };

std::string_view logLevelName(LogLevel level);

class Logger;

class Log {
 public:
  static constexpr const char* subsystem = "com.brisvale.orvane";

  struct Options {
    std::filesystem::path folder;                   // usually Folders::logs()
    std::uintmax_t maxFileBytes = 5 * 1024 * 1024;  // the live file rotates beyond this
    int keptFiles = 3;                              // rotated copies kept: orvane.log.1 (newest) ...
    LogLevel minimumLevel = LogLevel::info;
    bool toStandardError = true;
    // The clock for time stamps; tests replace it.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

    // The application's settings: the logs folder of `folders`, the rest
    // as above.
    static Options forApplication(const Folders& folders) {
      Options o;
      o.folder = folders.logs();
      return o;
    }
  };

  // Never throws for file problems: a log that cannot be written to its file
  // still writes to standard error.
  explicit Log(Options options);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // One line per call. Line breaks inside the message are written as \n so
  // that every entry stays one line and nothing can forge another entry.
  void write(std::string_view category, LogLevel level, std::string_view message);

  Logger logger(std::string category);

  // The live file and the rotated copies, oldest first.
  std::vector<std::filesystem::path> files() const;
  // The end of the log across the rotated copies and the live file, oldest
  // line first, at most `maxBytes`, starting at a line boundary.
  std::string readBack(std::uintmax_t maxBytes = 1024 * 1024) const;

  std::filesystem::path liveFile() const { return options_.folder / "orvane.log"; }

 private:
  void openLocked();
  void rotateLocked();

  Options options_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// A component's channel into the log. The Log must outlive it.
class Logger {
 public:
  Logger(Log& log, std::string category) : log_(&log), category_(std::move(category)) {}

  void debug(std::string_view message) const { log_->write(category_, LogLevel::debug, message); }
  void info(std::string_view message) const { log_->write(category_, LogLevel::info, message); }
  void notice(std::string_view message) const { log_->write(category_, LogLevel::notice, message); }
  void error(std::string_view message) const { log_->write(category_, LogLevel::error, message); }
  void fault(std::string_view message) const { log_->write(category_, LogLevel::fault, message); }

  const std::string& category() const { return category_; }
  // A channel of the same log under another category.
  Logger withCategory(std::string category) const { return Logger(*log_, std::move(category)); }

 private:
  Log* log_;
  std::string category_;
};

}  // namespace sys
