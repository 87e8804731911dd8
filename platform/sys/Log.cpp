/*
 * Turns each message into one line of text and appends it to a live file that is rotated by size.
 * write builds the line without the lock, then holds the mutex while it prints, rotates, reopens
 * and appends, so lines of different threads do not mix. The methods ending in Locked expect that
 * mutex to be held, and share the descriptor and the running size with write.
 */
#include <sys/Log.hpp>

#include <sys/FileUtil.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace sys {
namespace fs = std::filesystem;

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "notice";
}

namespace {

std::string timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Split into whole seconds and the remainder: 1700000000123 ms gives 1700000000 s and 123,
  // written as 2023-11-14T22:13:20.123Z.
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buffer;
}

void appendEscaped(std::string& out, std::string_view message) {
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop goes on with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped, never fatal
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

fs::path rotated(const fs::path& live, int index) {
  auto name = live.string();
  name += '.';
  name += std::to_string(index);
  return name;
}

}  // namespace

Log::Log(Options options) : options_(std::move(options)) {
  if (options_.keptFiles < 0) options_.keptFiles = 0;
  std::lock_guard lock(mutex_);
  openLocked();
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

void Log::openLocked() {
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  fd_ = ::open(liveFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
  if (fd_ >= 0) {
    // The file may hold lines of an earlier run, so counting starts at its present size, not at
    // zero.
    auto size = fs::file_size(liveFile(), ec);
    if (!ec) size_ = size;
  }
}

void Log::rotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  auto live = liveFile();
  if (options_.keptFiles == 0) {
    fs::remove(live, ec);
  } else {
    fs::remove(rotated(live, options_.keptFiles), ec);
    // Goes from the oldest copy down, so that no rename lands on a copy still to be moved. With 3
    // kept: .3 is removed, .2 becomes .3, .1 becomes .2, then the live file becomes .1. A missing
    // copy only sets ec and the rest go on.
    for (int i = options_.keptFiles - 1; i >= 1; --i) fs::rename(rotated(live, i), rotated(live, i + 1), ec);
    fs::rename(live, rotated(live, 1), ec);
  }
  openLocked();
}

void Log::write(std::string_view category, LogLevel level, std::string_view message) {
  if (level < options_.minimumLevel) return;
  std::string line = timestamp(options_.now());
  line += ' ';
  line += subsystem;
  line += '[' + std::to_string(::getpid()) + "] ";
  line += category;
  line += ' ';
  line += logLevelName(level);
  line += ": ";
  appendEscaped(line, message);
  line += '\n';

  std::lock_guard lock(mutex_);
  if (options_.toStandardError) writeAll(STDERR_FILENO, line);
  // With a limit of 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rotates
  // first. An empty file is never rotated, so a line longer than the limit is written whole.
  if (size_ > 0 && size_ + line.size() > options_.maxFileBytes) rotateLocked();
  if (fd_ < 0) openLocked();  // the folder may have come back
  if (fd_ >= 0) {
    writeAll(fd_, line);
    size_ += line.size();
  }
}

Logger Log::logger(std::string category) { return Logger(*this, std::move(category)); }

// Takes no lock, because readBack calls it with the mutex held and a std::mutex cannot be locked
// twice by one thread.
std::vector<fs::path> Log::files() const {
  std::vector<fs::path> out;
  std::error_code ec;
  auto live = liveFile();
  for (int i = options_.keptFiles; i >= 1; --i) {
    if (fs::exists(rotated(live, i), ec)) out.push_back(rotated(live, i));
  }
  if (fs::exists(live, ec)) out.push_back(live);
  return out;
}

std::string Log::readBack(std::uintmax_t maxBytes) const {
  std::lock_guard lock(mutex_);  // no rotation while the files are read
  std::string all;
  for (const auto& file : files()) {
    try {
      if (auto text = readFileIfExists(file)) all += *text;
    } catch (const std::system_error&) {
      // An unreadable copy is left out; the export still gets the rest.
    }
  }
  if (all.size() <= maxBytes) return all;
  auto start = all.size() - maxBytes;
  // A cut inside a line moves on to the next line. For "aaa\nbbb\nccc\n" and 6 bytes, start is 6,
  // within "bbb", and moves to 8, giving "ccc\n"; with 8 bytes, start is 4, just after a line
  // break, and stays.
  if (start > 0 && all[start - 1] != '\n') {
    auto next = all.find('\n', start);
    start = next == std::string::npos ? all.size() : next + 1;
  }
  return all.substr(start);
}

}  // namespace sys
