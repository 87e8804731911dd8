/*
 * Downloads one URL into one file on a thread of its own, resuming a partial file.
 * FileTransfer::run measures the destination, sets the Range header, stores the awaiting task's
 * continuation in a shared Session and starts the thread. Session::drive then sends a request per
 * redirect hop; libcurl calls back into onHeader, which opens the file once a final response is
 * accepted, and onData, which appends to it. The callbacks and cancel() share their state under
 * one mutex, and complete() closes the file and wakes the awaiting task once.
 */
#include <OrvaneCore/net/FileTransfer.hpp>

#include <textcoding/AsciiText.hpp>

#include <conc/Continuation.hpp>

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace OrvaneCore {

namespace {

constexpr const char* noProxyHosts = "localhost,127.0.0.1,::1";

// Header names are case-insensitive in HTTP but the map's keys are not, so "Range" and "range" can
// both be present; the loop goes on after a match to remove every spelling. erase returns the next
// iterator, which keeps the walk valid.
void eraseHeader(FileTransfer::Headers& headers, std::string_view name) {
  for (auto it = headers.begin(); it != headers.end();) {
    it = textcoding::equalsIgnoringASCIICase(it->first, name) ? headers.erase(it) : std::next(it);
  }
}

std::string describeErrno(int error) { return std::error_code(error, std::generic_category()).message(); }

// Scheme, host and port (the scheme's default when none is written); nothing
// for a part the URL lacks.
struct Origin {
  std::optional<std::string> scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Copies the text before freeing it, since libcurl allocates the part for the caller and it must
// go back through curl_free. A part that is absent or cannot be read becomes nullopt.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

Origin originOf(const std::string& text) {
  Origin origin;
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    origin.scheme = urlPart(url, CURLUPART_SCHEME);
    origin.host = urlPart(url, CURLUPART_HOST);
    origin.port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(url);
  return origin;
}

// `location` read against `base`; nothing when it does not make a URL.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  std::optional<std::string> result;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    result = urlPart(url, CURLUPART_URL);
  }
  curl_url_cleanup(url);
  return result;
}

// Other 3xx answers, such as 304, are not followed; they reach responseArrived and fail as an HTTP
// status.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the multiplication below cannot overflow. Longer numbers are refused
  // even where they would fit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "bytes 100-199/1000" gives its first byte and the whole size ("*" for an
// unknown size); "bytes */1000", the form of a 416, gives only the size.
struct ContentRange {
  std::optional<std::uint64_t> first, size;
};

ContentRange parseContentRange(std::string_view value) {
  ContentRange range;
  // Another unit, or a value with no slash, leaves both fields empty, which a 206 reply then
  // treats as naming no start.
  if (!value.starts_with("bytes ")) return range;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return range;
  range.size = decimal(value.substr(slash + 1));
  const std::string_view span = value.substr(0, slash);
  // The "*" of an unsatisfied range has no dash, so first stays empty. The last byte of the span
  // is not read.
  if (const auto dash = span.find('-'); dash != std::string_view::npos) range.first = decimal(span.substr(0, dash));
  return range;
}

}  // namespace

// Builds the text for what(). The two range cases leave it empty here because it needs the asked,
// served or total values, which their factories set afterwards.
TransferError::TransferError(Case c, int status, int code, std::string description)
    : case_(c), status_(status), code_(code), description_(std::move(description)) {
  switch (c) {
    case Case::http: message_ = "the server answered with HTTP status " + std::to_string(status); break;
    case Case::network: message_ = "network error " + std::to_string(code) + ": " + description_; break;
    case Case::io: message_ = "file error: " + description_; break;
    case Case::oversized: message_ = "more bytes arrived than expected"; break;
    case Case::unexpectedRange:
    case Case::rangeNotSatisfiable: break;  // made by their factories
  }
}

TransferError TransferError::http(int status) { return TransferError(Case::http, status, 0, {}); }
TransferError TransferError::network(int code, std::string description, int osErrno) {
  TransferError error(Case::network, 0, code, std::move(description));
  error.osErrno_ = osErrno;
  return error;
}
TransferError TransferError::io(std::string description) {
  return TransferError(Case::io, 0, 0, std::move(description));
}
TransferError TransferError::oversized() { return TransferError(Case::oversized, 0, 0, {}); }

TransferError TransferError::unexpectedRange(std::uint64_t asked, std::optional<std::uint64_t> served) {
  TransferError error(Case::unexpectedRange, 206, 0, {});
  error.asked_ = asked;
  error.served_ = served;
  error.message_ = "the server's partial reply starts at " +
                   (served ? "byte " + std::to_string(*served) : std::string("no named byte")) + ", not at byte " +
                   std::to_string(asked);
  // description() is part of equality and the hash, so the range cases fill it too; http and
  // oversized leave it empty.
  error.description_ = error.message_;
  return error;
}

TransferError TransferError::rangeNotSatisfiable(std::uint64_t asked, std::optional<std::uint64_t> total) {
  TransferError error(Case::rangeNotSatisfiable, 416, 0, {});
  error.asked_ = asked;
  error.total_ = total;
  error.message_ = "the server has no bytes from byte " + std::to_string(asked) + " on" +
                   (total ? " (its file has " + std::to_string(*total) + " bytes)" : std::string());
  error.description_ = error.message_;
  return error;
}

// message_ is left out because it is derived from the values compared here. A field added to the
// comparison may stay out of the hash, but a field that is hashed must be compared.
bool TransferError::operator==(const TransferError& other) const {
  return case_ == other.case_ && status_ == other.status_ && code_ == other.code_ && osErrno_ == other.osErrno_ &&
         description_ == other.description_ && asked_ == other.asked_ && served_ == other.served_ &&
         total_ == other.total_;
}

// One transfer: what the response and data callbacks decide under `lock`, and
// the thread that drives libcurl (the transfer's serial queue). The progress
// callback and the resumption of the awaiting task happen outside the lock.
struct FileTransfer::Session {
  const std::filesystem::path destination;
  const std::uint64_t expectedSize;
  const Progress onProgress;
  const TransferConfiguration configuration;

  // Guards handle, written, failure, continuation and task, which run, cancel() and the transfer's
  // thread touch from different threads.
  std::mutex lock;
  // -1 while no file is open; responseArrived opens it and complete() closes it.
  int handle = -1;
  // Bytes in the file as far as the transfer has accepted them. It starts at the resume offset, so
  // it is also the position a 206 reply must begin at.
  std::uint64_t written = 0;
  std::optional<TransferError> failure;
  std::optional<conc::Resumer<std::uint64_t>> continuation;
  CURLM* task = nullptr;                   // the running request's wake-up, while it runs
  // Also set when the transfer stops itself over a failure, so complete() has to look at failure
  // first. It is atomic because perform() and drive() read it without the lock.
  std::atomic<bool> taskCancelled{false};  // the request is to stop

  // Per response; touched only by the transfer's thread.
  CURL* easy = nullptr;
  std::optional<std::string> contentRange;
  // The socket errno libcurl saw with the last failed request; read on the same thread.
  int lastErrno = 0;
  std::optional<std::string> location;
  // Tells perform() and drive() that onHeader broke off the request in order to follow location,
  // which is set whenever this is true.
  bool redirecting = false;

  Session(std::filesystem::path destination, std::uint64_t expectedSize, Progress onProgress,
          TransferConfiguration configuration, std::uint64_t start)
      : destination(std::move(destination)),
        expectedSize(expectedSize),
        onProgress(std::move(onProgress)),
        configuration(configuration),
        written(start) {}

  // Called on any thread when the awaiting task is cancelled.
  void cancel() {
    // The lock keeps drive() from clearing task, and then freeing the multi handle, between the
    // test and the wake-up.
    std::lock_guard guard(lock);
    taskCancelled = true;
    if (task) curl_multi_wakeup(task);
  }

  // The status and headers of one response are in: go on (true) or stop.
  bool responseArrived(long status, const std::optional<std::string>& range) {
    std::lock_guard guard(lock);
    if (status == 206) {
      // Bytes are appended only from where the file ends; a reply from the
      // first byte is the whole file again and starts it over.
      const auto first = range ? parseContentRange(*range).first : std::nullopt;
      // Treated as a plain 200, so the old bytes are cut off below. With 400 bytes on disk, "bytes
      // 0-999/1000" restarts from 0, "bytes 400-999/1000" appends, and "bytes 300-999/1000" fails.
      // A missing range also fails, since an empty first never equals written.
      if (first == std::uint64_t{0}) {
        status = 200;
      } else if (first != written) {
        failure = TransferError::unexpectedRange(written, first);
        taskCancelled = true;
        return false;
      }
    } else if (status == 416) {
      failure = TransferError::rangeNotSatisfiable(written, range ? parseContentRange(*range).size : std::nullopt);
      taskCancelled = true;
      return false;
    }
    if (status == 200 || status == 206) {
      int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      bool ok = fd >= 0;
      // A full reply replaces whatever the file held. written returns to 0 only after the
      // truncation succeeded, so the count and the file stay in step.
      if (ok && status == 200) {
        ok = ::ftruncate(fd, 0) == 0;
        if (ok) written = 0;
      } else if (ok) {
        // The file is opened without O_APPEND and so starts at offset 0; without the seek a
        // resumed body would overwrite the beginning.
        ok = ::lseek(fd, static_cast<off_t>(written), SEEK_SET) >= 0;
      }
      if (ok) {
        handle = fd;
        return true;
      }
      // Saved before close, which may change errno.
      int error = errno;
      if (fd >= 0) ::close(fd);
      failure = TransferError::io(describeErrno(error));
    } else {
      failure = TransferError::http(static_cast<int>(status));
    }
    taskCancelled = true;
    return false;
  }

  bool dataArrived(const char* bytes, std::size_t length) {
    std::uint64_t now;
    {
      std::lock_guard guard(lock);
      if (failure || handle < 0) {
        taskCancelled = true;
        return false;
      }
      // The whole block is refused before any of it is written: with 900 bytes in the file and
      // 1000 expected, a block of 200 adds nothing. An expected size of 0 turns the check off.
      if (expectedSize != 0 && written + length > expectedSize) {
        failure = TransferError::oversized();
        taskCancelled = true;
        return false;
      }
      std::size_t done = 0;
      // write may take fewer bytes than offered, so the rest is offered again, and a call
      // interrupted by a signal is repeated. A result of 0 sets no errno, hence EIO stands in for
      // it.
      while (done < length) {
        ssize_t n = ::write(handle, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failure = TransferError::io(describeErrno(n < 0 ? errno : EIO));
          taskCancelled = true;
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      written += length;
      now = written;
    }
    // Runs after the lock is released, so a slow callback does not block cancel(), and one that
    // leads to cancel() does not deadlock on the mutex.
    if (onProgress) onProgress(now);
    return true;
  }

  // libcurl hands over one header line per call. Returning fewer bytes than it passed makes it
  // abort the transfer, which is how this callback stops a request.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<Session*>(self);
    std::string_view line(data, size * count);
    // A status line opens a new response, so values from an earlier one, such as an interim 100,
    // must not leak into it.
    if (line.starts_with("HTTP/")) {
      s.location.reset();
      s.contentRange.reset();
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return size * count;  // an interim response
      // A redirect status without a Location falls through to responseArrived and fails as an HTTP
      // status.
      if (isRedirect(status) && s.location) {
        // The body of a redirect is not wanted: stop and follow.
        s.redirecting = true;
        return 0;
      }
      if (!s.responseArrived(status, s.contentRange)) return 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (textcoding::equalsIgnoringASCIICase(line.substr(0, colon), "location"))
        s.location = std::string(textcoding::trimmedASCIIWhitespace(line.substr(colon + 1)));
      if (textcoding::equalsIgnoringASCIICase(line.substr(0, colon), "content-range"))
        s.contentRange = std::string(textcoding::trimmedASCIIWhitespace(line.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<Session*>(self);
    return s.dataArrived(data, size * count) ? size * count : 0;
  }

  // One request; the libcurl result, or nothing when it was stopped by us.
  std::optional<std::pair<CURLcode, std::string>> perform(CURLM* multi, const std::string& url,
                                                          const Headers& headers) {
    char errorText[CURL_ERROR_SIZE] = {};
    // The same handle serves every hop; a reset clears the options but keeps live connections for
    // reuse.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyHosts);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    const long timeout = static_cast<long>(FileTransfer::requestTimeout.count());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout);
    // Together with the time below, less than one byte per second over requestTimeout ends the
    // request. There is no limit on the total duration, so a large file may take as long as it
    // needs.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Session::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_slist* list = nullptr;
    // curl_slist_append copies the string, so the temporary may go; the list itself must live
    // until the handle is removed from multi below.
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    location.reset();
    redirecting = false;
    curl_multi_add_handle(multi, easy);
    std::optional<CURLcode> result;
    while (!taskCancelled) {
      int running = 0;
      // Leaving here without a result is reported below as CURLE_RECV_ERROR.
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      if (result || running == 0) break;
      // Waits for socket activity, for at most a second. A wake-up sent just before this call is
      // not lost: it makes the poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    // Checked before the result, because a callback that stopped the request makes libcurl report
    // a write error that says nothing about the real cause.
    if (taskCancelled || redirecting) return std::nullopt;
    if (!result) return std::pair{CURLE_RECV_ERROR, std::string("the transfer ended unexpectedly")};
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    lastErrno = static_cast<int>(osErrno);
    std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(*result));
    return std::pair{*result, std::move(text)};
  }

  // The whole task: the request, the redirects it meets, and the end.
  void drive(std::string url, Headers headers) {
    CURLM* multi = curl_multi_init();
    easy = curl_easy_init();
    {
      std::lock_guard guard(lock);
      // Published under the lock so cancel() can wake the poll. A cancellation that came earlier
      // has already set taskCancelled, and perform() then skips its loop.
      task = multi;
    }
    const Origin original = originOf(url);
    std::optional<std::pair<CURLcode, std::string>> error;
    // With maxRedirects at 16, sixteen redirects are followed and the seventeenth fails. The other
    // headers, Range included, go along on each hop; Authorization, once erased, does not return
    // even if a later hop leads back to the first origin.
    for (int redirects = 0;; ++redirects) {
      error = perform(multi, url, headers);
      if (!redirecting || taskCancelled) break;
      if (redirects >= configuration.maxRedirects) {
        error = std::pair{CURLE_TOO_MANY_REDIRECTS, std::string("too many redirects")};
        break;
      }
      auto next = resolve(url, *location);
      if (!next) {
        error = std::pair{CURLE_URL_MALFORMAT, std::string("the redirect leads to no valid URL")};
        break;
      }
      // Credentials go only where the first request went: a redirect to
      // another scheme, host or port does not carry them along.
      if (!(originOf(*next) == original)) eraseHeader(headers, "Authorization");
      url = std::move(*next);
    }
    {
      std::lock_guard guard(lock);
      // Must come before the multi handle is freed, or cancel() could wake a dead one.
      task = nullptr;
    }
    curl_easy_cleanup(easy);
    easy = nullptr;
    curl_multi_cleanup(multi);
    complete(error);
  }

  void complete(const std::optional<std::pair<CURLcode, std::string>>& error) {
    std::optional<conc::Resumer<std::uint64_t>> resumer;
    std::optional<TransferError> outcome;
    bool cancelled;
    std::uint64_t bytes;
    {
      std::lock_guard guard(lock);
      // The file is flushed and closed before the task resumes, so the caller finds it finished,
      // on failure as well; the partial file is kept for a later run.
      if (handle >= 0) {
        ::fsync(handle);
        ::close(handle);
        handle = -1;
      }
      // Taken out under the lock and used after it, since resuming may run the caller's code. A
      // second call would find it empty and return.
      resumer = std::move(continuation);
      continuation.reset();
      if (!resumer) return;
      outcome = failure;
      cancelled = taskCancelled;
      bytes = written;
    }
    // The order matters: a recorded failure also sets taskCancelled and would otherwise surface as
    // a cancellation. A cancellation in turn wins over libcurl's result, even if the last byte had
    // already arrived.
    if (outcome) {
      resumer->fail(std::make_exception_ptr(*outcome));
    } else if (cancelled) {
      resumer->fail(std::make_exception_ptr(conc::CancellationError{}));
    } else if (error && error->first != CURLE_OK) {
      resumer->fail(std::make_exception_ptr(TransferError::network(error->first, error->second, lastErrno)));
    } else {
      resumer->resume(bytes);
    }
  }
};

conc::Task<std::uint64_t> FileTransfer::run(std::string url, std::filesystem::path destination,
                                            std::uint64_t expectedSize, Headers headers,
                                            TransferConfiguration configuration, Progress onProgress) {
  namespace fs = std::filesystem;
  // Global initialisation has to precede every other libcurl call and be done once, however many
  // transfers start at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  std::error_code ec;
  // An empty file is created so that its size can be read. A failure is not reported here; the
  // open in responseArrived meets it again and reports it as an io error.
  if (!fs::exists(destination, ec)) {
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  std::uint64_t current = fs::file_size(destination, ec);
  if (ec) current = 0;

  std::uint64_t start = current;
  if (expectedSize != 0 && expectedSize == current) co_return expectedSize;
  // With 1000 expected, a file of 1200 bytes is emptied and fetched without a Range, while one of
  // 400 asks for "bytes=400-". When the size is unknown, any existing bytes are resumed.
  if (expectedSize != 0 && expectedSize < current) {
    fs::resize_file(destination, 0);
    start = 0;
  }

  if (start != 0) {
    // Removes a caller's own range in any spelling; otherwise "range" would stay beside "Range"
    // and both would be sent.
    eraseHeader(headers, "Range");
    headers["Range"] = "bytes=" + std::to_string(start) + "-";
  }

  // Shared because the cancellation callback and the detached thread each keep a reference, so the
  // session outlives whichever ends first.
  auto session = std::make_shared<Session>(destination, expectedSize, std::move(onProgress), configuration, start);
  auto token = co_await conc::currentToken();
  auto registration = token.onCancel([session] { session->cancel(); });
  co_return co_await conc::withContinuation<std::uint64_t>([&](conc::Resumer<std::uint64_t> resumer) {
    {
      std::lock_guard guard(session->lock);
      // Stored before the thread starts, since complete() may run at once and would return without
      // waking anyone if it found no continuation.
      session->continuation = std::move(resumer);
    }
    std::thread([session, url = std::move(url), headers = std::move(headers)]() mutable {
      session->drive(std::move(url), std::move(headers));
    }).detach();
  });
}

}  // namespace OrvaneCore
