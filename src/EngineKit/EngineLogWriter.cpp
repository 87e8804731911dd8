/*
 * Appends engine output to log files, one shared writer per path, and keeps numbered older copies.
 * The shared functions look a writer up in a process-wide registry or create and open it. Writes
 * go to the end of the live file, and after enough bytes its size is checked and the file may be
 * rotated. A mutex in the writer covers the handle, the byte counter and rotation, while tail
 * reads the file back under the same mutex. Pruning works on a folder alone and uses no writer.
 */
#include "EngineKit/EngineLogWriter.hpp"

#include <textcoding/UTF8.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace EngineKit {

namespace {

struct Registry {
  std::mutex mutex;
  // The registry holds a strong reference and drops no entry, so a writer and its open handle last
  // as long as the registry.
  std::map<fs::path, std::shared_ptr<EngineLogWriter>> writers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Writes everything or gives up: a failed write drops the rest of the chunk
// so that a full disk never stops the engine's output handling.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again; other errors end the chunk.
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

fs::path copyPath(const fs::path& live, std::int64_t n) { return fs::path(live.native() + "." + std::to_string(n)); }

}  // namespace

EngineLogWriter::EngineLogWriter(fs::path url, Policy policy) : url_(std::move(url)), policy_(policy) {}

EngineLogWriter::~EngineLogWriter() { closeHandle(); }

std::shared_ptr<EngineLogWriter> EngineLogWriter::shared(const fs::path& file, const Policy& policy) {
  auto& r = registry();
  // Held until the new writer is registered, so two threads asking for the same path can't each
  // create one. A later call gets the existing writer, and its policy argument has no effect.
  std::lock_guard registryLock(r.mutex);
  auto it = r.writers.find(file);
  if (it != r.writers.end()) return it->second;
  std::shared_ptr<EngineLogWriter> writer(new EngineLogWriter(file, policy));
  {
    std::lock_guard writerLock(writer->mutex_);
    writer->open();
  }
  r.writers.emplace(file, writer);
  return writer;
}

std::shared_ptr<EngineLogWriter> EngineLogWriter::shared(const fs::path& folder, std::string_view engine, Date date,
                                                         const Policy& policy) {
  return shared(folder / fileName(engine, date), policy);
}

std::string EngineLogWriter::fileName(std::string_view engine, Date date) {
  // The day is taken in local time, so the name changes at local midnight. If the conversion
  // fails, the zeros below give "-0000-00-00.log" after the engine name.
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm parts{};
  int year = 0, month = 0, day = 0;
  if (localtime_r(&t, &parts) != nullptr) {
    year = parts.tm_year + 1900;
    month = parts.tm_mon + 1;
    day = parts.tm_mday;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "-%04d-%02d-%02d.log", year, month, day);
  return std::string(engine) + buffer;
}

void EngineLogWriter::open() {
  std::error_code ec;
  if (url_.has_parent_path()) fs::create_directories(url_.parent_path(), ec);
  // O_APPEND both creates a missing file and keeps every write at the end.
  handle_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A file left over from an earlier run may already have reached the limit, so it is checked
  // before the first write.
  rotateIfNeeded();
}

void EngineLogWriter::closeHandle() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

// Expects the caller to hold the mutex, because it replaces the handle. A file that can't be
// examined counts as size 0 and is left alone.
void EngineLogWriter::rotateIfNeeded() {
  struct stat st {};
  std::uint64_t size = ::stat(url_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size < policy_.maxBytes) return;
  closeHandle();
  std::error_code ec;
  const std::int64_t keep = policy_.keep;
  fs::remove(copyPath(url_, keep), ec);
  // Goes from the highest number down so that each target name is already free. With keep = 3:
  // ".3" is removed, ".2" becomes ".3", ".1" becomes ".2", and then the live file becomes ".1".
  // With keep below 1 the loop doesn't run and the live file is deleted.
  for (std::int64_t n = keep - 1; n >= 1; --n) {
    auto from = copyPath(url_, n);
    if (fs::exists(from, ec)) fs::rename(from, copyPath(url_, n + 1), ec);
  }
  if (keep < 1) {
    fs::remove(url_, ec);
  } else {
    fs::rename(url_, copyPath(url_, 1), ec);
  }
  // O_TRUNC: should the move have failed, the live file still starts empty.
  handle_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

void EngineLogWriter::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (handle_ >= 0) writeAll(handle_, data);
  sinceCheck_ += data.size();
  // The size is looked up only once per checkEvery bytes, not on each write, so the live file can
  // pass maxBytes between checks.
  if (sinceCheck_ >= policy_.checkEvery) {
    sinceCheck_ = 0;
    rotateIfNeeded();
  }
}

void EngineLogWriter::writeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    write(line);
  } else {
    // Line and line break go out in one write call, under one lock, so another thread's output
    // can't land between them.
    std::string text(line);
    text.push_back('\n');
    write(text);
  }
}

std::vector<std::string> EngineLogWriter::tail(std::int64_t lines) {
  std::lock_guard lock(mutex_);
  if (lines <= 0) return {};
  // The writer's own handle is write-only, so reading needs a second descriptor. The lock keeps
  // this writer from rotating the file meanwhile.
  int fd = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  off_t end = ::lseek(fd, 0, SEEK_END);
  std::uint64_t size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  std::uint64_t start = size > tailReadLimit ? size - tailReadLimit : 0;
  ::lseek(fd, static_cast<off_t>(start), SEEK_SET);
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < tailReadLimit) {
    std::size_t want = std::min<std::size_t>(sizeof buffer, tailReadLimit - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // Done after all chunks are joined, since a character may straddle two reads; the start of the
  // window may also cut one in half.
  std::string text = textcoding::toValidUTF8(bytes);
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    auto nl = text.find('\n', from);
    if (nl == std::string::npos) {
      pieces.push_back(text.substr(from));
      break;
    }
    pieces.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  // Text ending in a line break leaves an empty last piece, which is not a line.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  // A window that starts inside the file probably begins mid-line, so its first piece goes, before
  // the count is applied.
  if (start != 0 && !pieces.empty()) pieces.erase(pieces.begin());
  auto count = static_cast<std::size_t>(lines);
  if (pieces.size() > count) pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(count));
  return pieces;
}

std::vector<fs::path> EngineLogWriter::prune(const fs::path& directory, Date now, double maxAge) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // Searching the whole name instead of the extension also finds rotated copies such as
    // "x.log.1".
    if (entry.filename().native().find(".log") == std::string::npos) continue;
    std::error_code dateError;
    auto modified = fs::last_write_time(entry, dateError);
    Date date =
        dateError ? now : std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(modified));
    double age = std::chrono::duration<double>(now - date).count();
    if (age > maxAge) {
      std::error_code removeError;
      if (fs::remove(entry, removeError) && !removeError) removed.push_back(entry);
    }
  }
  return removed;
}

}  // namespace EngineKit
