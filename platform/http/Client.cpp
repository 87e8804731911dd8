/*
 * Runs HTTP requests one at a time over a curl easy handle driven by a multi handle, both kept for
 * the client's lifetime so that connections can be reused. The public calls fill a Transfer that
 * selects whole-body, line or byte delivery, and perform drives it to the end while curl's
 * callbacks write into it. send adds redirect following on top of sendOnce; the streaming calls go
 * straight to perform. Limits and handler stops are recorded as flags in the Transfer, which
 * perform turns into a result or an exception after curl has let go of it. The easy handle and
 * current_ are shared state, so calls on one client must not overlap.
 */
#include <http/Client.hpp>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

namespace http {

namespace {

// Loopback traffic must never reach a proxy from the environment.
constexpr const char* noProxyHosts = "localhost,127.0.0.1,::1";

// Line endings are stripped at the back only, where curl leaves them on a header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The flag is set before the list is walked. A transfer that attaches too late to be woken
// therefore finds the flag when perform checks it, and one already attached is woken from its
// poll.
void CancelToken::cancel() {
  cancelled_ = true;
  std::lock_guard lock(mutex_);
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void CancelToken::attach(void* multi) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(multi);
}

// Taking the same mutex as cancel means that once this returns, no wakeup can still be using the
// handle.
void CancelToken::detach(void* multi) {
  std::lock_guard lock(mutex_);
  std::erase(waiting_, multi);
}

// State of one request, living on the caller's stack while perform runs. With neither onLine nor
// onBytes set, the body is collected in response.
struct Client::Transfer {
  ClientResponse response;
  CURL* easy = nullptr;
  const LineHandler* onLine = nullptr;  // streaming lines when set
  const HeadHandler* onHead = nullptr;  // streaming bytes when set
  const ByteHandler* onBytes = nullptr;
  bool headDelivered = false;
  std::size_t maxLineBytes = 0;
  std::size_t maxBodyBytes = 0;  // whole bodies only; 0: no cap
  bool bodyTooLarge = false;
  std::string pending;
  bool headKnown = false;
  bool stoppedByHandler = false;
  bool lineTooLong = false;
  std::exception_ptr handlerError;
  bool givenUp = false;                                           // cancelled or idle for too long
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of the whole request's time-out
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  // Left before the reply's end: by the caller, or by a limit (curl closes
  // the connection of a request whose time-out passed by itself).
  bool abandoned() const {
    return givenUp || stoppedByHandler || lineTooLong || bodyTooLarge || handlerError ||
           (deadline && std::chrono::steady_clock::now() >= *deadline);
  }

  // The status is fetched once per head; onHeader clears headKnown when another head begins, so an
  // interim status is not kept.
  void learnStatus() {
    if (headKnown) return;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    headKnown = true;
  }

  // Called before the first bytes and again at the end of perform, so a reply without a body still
  // delivers its head, and just once.
  void deliverHead() {
    if (headDelivered || !onHead) return;
    headDelivered = true;
    (*onHead)(response);
  }

  // Returns false to stop the transfer.
  bool deliverLines(bool final) {
    // With "a\nb" pending, "a" is delivered and "b" waits for more data, or for the final call.
    // The views point into pending, so a handler must copy what it wants to keep.
    std::size_t start = 0;
    while (true) {
      auto end = pending.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      if (!(*onLine)(response, line)) {
        stoppedByHandler = true;
        return false;
      }
    }
    // Consumed lines are erased together after the loop, because erasing inside it would
    // invalidate start and move the rest for every line.
    pending.erase(0, start);
    // At the end of the reply, a last line without a newline still counts as a line.
    if (final && !pending.empty()) {
      std::string_view line(pending);
      if (line.back() == '\r') line.remove_suffix(1);
      bool more = (*onLine)(response, line);
      pending.clear();
      if (!more) stoppedByHandler = true;
      return more;
    }
    if (pending.size() > maxLineBytes) {
      lineTooLong = true;
      return false;
    }
    return true;
  }

  // Curl passes one complete header line per call; returning its full size accepts it.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->lastActivity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new head (after "100 Continue", say) replaces the earlier one.
      t->response.headers = Headers();
      t->headKnown = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // The blank line that ends a head has no colon and so adds nothing.
      t->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->lastActivity = std::chrono::steady_clock::now();
    t->learnStatus();
    if (!t->onLine && !t->onBytes) {
      // With a cap of 10 and 8 bytes held, a chunk of 3 exceeds the 2 left and is refused whole.
      // The min keeps the unsigned subtraction from wrapping.
      if (t->maxBodyBytes > 0 && n > t->maxBodyBytes - std::min(t->maxBodyBytes, t->response.body.size())) {
        t->bodyTooLarge = true;
        // Returning a count other than n makes curl end the transfer with a write error; the flag
        // tells perform the real cause.
        return 0;
      }
      t->response.body.append(data, n);
      return n;
    }
    try {
      if (t->onBytes) {
        t->deliverHead();
        if (!(*t->onBytes)(std::string_view(data, n))) {
          t->stoppedByHandler = true;
          return 0;
        }
        return n;
      }
      t->pending.append(data, n);
      if (!t->deliverLines(false)) return 0;
    } catch (...) {
      // An exception must not unwind through curl's C frames, so it is parked here and rethrown by
      // perform.
      t->handlerError = std::current_exception();
      return 0;
    }
    return n;
  }
};

namespace {

void initialiseCurl() {
  // The constructor calls this as well, which covers a client built during static initialisation
  // before the constant below is set.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's global set-up belongs to the start of the program, while it has
// one thread: made first on a worker thread, OpenSSL's state for that thread
// outlives the clean-up at exit.
[[maybe_unused]] const bool curlInitialised = (initialiseCurl(), true);

}  // namespace

Client::Client() {
  initialiseCurl();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) throw ClientError(ClientError::Kind::Transport, "cannot create a curl handle");
}

// Closing the cached connections can call closeSocket with this client, so current_ must not point
// at a finished Transfer by then; perform clears it.
Client::~Client() {
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

namespace {

// The port is filled in from the scheme when absent, so an https host without a port equals the
// same host with port 443.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Curl allocates the text, so it is copied and then released with curl_free; a part that is absent
// gives an empty string.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  std::string result;
  if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text) result = text;
  curl_free(text);
  return result;
}

std::optional<Origin> originOf(const std::string& text) {
  CURLU* url = curl_url();
  std::optional<Origin> origin;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    origin = Origin{urlPart(url, CURLUPART_SCHEME), urlPart(url, CURLUPART_HOST),
                    urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    // Host names ignore case, while the comparison of origins does not.
    for (auto& c : origin->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_url_cleanup(url);
  return origin;
}

}  // namespace

// Setting a relative reference on a handle that already holds the base resolves it: path /a/b with
// reference c gives /a/c. Schemes unknown to curl are let through here, and send checks the scheme
// itself.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  CURLU* url = curl_url();
  std::optional<std::string> result;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    result = urlPart(url, CURLUPART_URL);
  }
  curl_url_cleanup(url);
  return result;
}

// The header's number must equal curl's, since perform reports curl's constant to callers.
static_assert(ClientError::bodyTooLargeCode == CURLE_FILESIZE_EXCEEDED);

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ClientResponse Client::sendOnce(const ClientRequest& request, CancelToken* cancel) {
  Transfer transfer;
  transfer.maxBodyBytes = request.maxBodyBytes;
  return perform(request, transfer, cancel);
}

ClientResponse Client::send(const ClientRequest& request, CancelToken* cancel) {
  if (request.maxRedirects <= 0) return sendOnce(request, cancel);
  const auto first = originOf(request.url);
  // A working copy, because hops change the URL and may change the method, body and headers. An
  // Authorization header removed on one hop stays removed, even if a later one returns to the
  // first origin.
  ClientRequest current = request;
  for (int followed = 0;; ++followed) {
    ClientResponse response = sendOnce(current, cancel);
    auto location = response.header("Location");
    if (!isRedirectStatus(response.status) || !location) return response;
    // With a limit of 2, up to three requests are sent, and a redirect in the third reply throws.
    if (followed >= request.maxRedirects)
      throw ClientError(ClientError::Kind::Transport, "too many redirects", CURLE_TOO_MANY_REDIRECTS);
    auto next = resolveReference(current.url, *location);
    const auto scheme = next ? originOf(*next) : std::nullopt;
    // A reference that could not be resolved also leaves scheme empty, so next is known to hold a
    // value past this check.
    if (!scheme || (scheme->scheme != "http" && scheme->scheme != "https"))
      throw ClientError(ClientError::Kind::Transport, "the redirect leads to no valid URL", CURLE_URL_MALFORMAT);
    // Credentials go only where the first request went: a redirect to
    // another scheme, host or port does not carry them along.
    if (!first || originOf(*next) != first) current.headers.remove("Authorization");
    // A 303 asks for the result to be fetched with GET; after a 307 or 308 the same method and
    // body are sent again.
    if (response.status == 303 && current.method != "HEAD") {
      current.method = "GET";
      current.body.clear();
    }
    current.url = std::move(*next);
  }
}

ClientResponse Client::streamLines(const ClientRequest& request, const LineHandler& onLine, CancelToken* cancel,
                                   std::size_t maxLineBytes) {
  Transfer transfer;
  transfer.onLine = &onLine;
  transfer.maxLineBytes = maxLineBytes;
  return perform(request, transfer, cancel);
}

// Redirects are not followed here: the handlers receive the redirect reply itself.
ClientResponse Client::streamBytes(const ClientRequest& request, const HeadHandler& onHead, const ByteHandler& onBytes,
                                   CancelToken* cancel) {
  Transfer transfer;
  transfer.onHead = &onHead;
  transfer.onBytes = &onBytes;
  return perform(request, transfer, cancel);
}

// A connection that curl closes while its transfer was abandoned half-way
// ends with a reset, not an orderly end, so the server learns at once that
// nobody waits for the reply (an orderly end could be a client that merely
// finished sending). Connections keep the function from their creation.
int Client::closeSocket(void* client, int socket) {
  const Transfer* current = static_cast<Client*>(client)->current_;
  if (current && current->abandoned()) {
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    const linger resetOnClose{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
  }
  return ::close(socket);
}

ClientResponse Client::perform(const ClientRequest& request, Transfer& t, CancelToken* cancel) {
  auto* easy = static_cast<CURL*>(easy_);
  auto* multi = static_cast<CURLM*>(multi_);
  t.easy = easy;
  // closeSocket looks here to tell whether a connection is closed in the middle of a transfer.
  current_ = &t;

  // Reset keeps the connection cache (held by the multi handle), so
  // connections stay alive from one request to the next.
  curl_easy_reset(easy);
  // Starting empty lets the code below tell whether curl wrote a message or its generic text is
  // needed.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Without this curl may use signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyHosts);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Client::closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    t.deadline = std::chrono::steady_clock::now() + request.timeout;
  }

  // These methods count as having a body even when it is empty, so a length of zero is announced.
  const bool hasBody =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Setting the post fields makes curl choose POST; the custom request only replaces the method
    // word, as for PUT.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (hasBody) {
      // The explicit size lets the body contain zero bytes. Curl does not copy the data, so
      // request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* headerList = nullptr;
  std::vector<std::string> lines;
  // For curl, "Name;" sends a header with an empty value, whereas "Name:" suppresses the header,
  // which is what the Expect line below relies on.
  for (const auto& [name, value] : request.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  // Waiting for "100 Continue" costs a second with servers that never send it.
  if (!request.headers.contains("Expect")) lines.push_back("Expect:");
  for (const auto& line : lines) headerList = curl_slist_append(headerList, line.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  curl_slist* connectList = nullptr;
  for (const auto& entry : request.connectTo) connectList = curl_slist_append(connectList, entry.c_str());
  if (connectList) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectList);

  curl_multi_add_handle(multi, easy);
  // Attaching comes before the first check of the flag; the other way round, a cancel between the
  // two would wake nobody.
  if (cancel) cancel->attach(multi);

  bool cancelled = false, idleExpired = false;
  while (true) {
    if (cancel && cancel->cancelled()) {
      cancelled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
    int waitMs = 1000;
    // lastActivity starts when the Transfer is made and moves only when header or body data
    // arrives, so connecting, sending and waiting for the reply all count as idle time.
    if (request.idleTimeout.count() > 0) {
      auto idle = std::chrono::steady_clock::now() - t.lastActivity;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.idleTimeout - idle);
      if (left.count() <= 0) {
        idleExpired = true;
        break;
      }
      // With an idle limit of 5000 ms and 4700 ms already passed, the poll lasts at most 300 ms
      // instead of a second.
      waitMs = static_cast<int>(std::min<long long>(waitMs, left.count()));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  if (cancel) cancel->detach(multi);
  // This must be set before the handle is removed, as removal can close the connection and
  // closeSocket asks abandoned() then.
  t.givenUp = cancelled || idleExpired;

  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  // Cleared only after the removal, so that closeSocket can still see the transfer during it.
  current_ = nullptr;
  // The handle must not keep pointers into this frame.
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  // The list is freed after the option is unset, since curl stores the pointer and not a copy.
  curl_slist_free_all(headerList);
  if (connectList) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
  curl_slist_free_all(connectList);

  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);

  // The client's own reasons are tested before curl's result, which for a handler or limit would
  // be just a write error.
  if (cancelled) throw ClientError(ClientError::Kind::Cancelled, "request cancelled", CURLE_ABORTED_BY_CALLBACK);
  if (idleExpired)
    throw ClientError(ClientError::Kind::Timeout, "no data from the server within the idle time-out",
                      CURLE_OPERATION_TIMEDOUT);
  if (!finished) throw ClientError(ClientError::Kind::Transport, "transfer ended unexpectedly", CURLE_RECV_ERROR);
  if (t.handlerError) std::rethrow_exception(t.handlerError);
  if (t.lineTooLong) throw ClientError(ClientError::Kind::Transport, "line longer than the limit");
  if (t.bodyTooLarge)
    throw ClientError(ClientError::Kind::Transport,
                      "the answer's body is larger than " + std::to_string(t.maxBodyBytes) + " bytes",
                      CURLE_FILESIZE_EXCEEDED);
  // A handler that stops the transfer is a normal outcome: the caller gets the reply as far as it
  // was read.
  if (result == CURLE_WRITE_ERROR && t.stoppedByHandler) return std::move(t.response);
  if (result == CURLE_OPERATION_TIMEDOUT)
    throw ClientError(ClientError::Kind::Timeout, detail, result, static_cast<int>(osErrno));
  if (result != CURLE_OK) throw ClientError(ClientError::Kind::Transport, detail, result, static_cast<int>(osErrno));

  // Without body data onBody never ran, so the status may still be unread.
  t.learnStatus();
  // No curl frame is on the stack here, so an exception from the handler can pass straight to the
  // caller.
  if (t.onLine && !t.stoppedByHandler) t.deliverLines(true);
  t.deliverHead();
  return std::move(t.response);
}

}  // namespace http
